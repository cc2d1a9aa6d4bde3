"""The receiving Python client's CPU per MB: 1 MB (1024 packets of 1024 bytes) sent through two server
processes joined by ondrel-nullmodem, received once with wait_packet and once with a busy loop around
GetPacket. Each receiver is a process of its own, so its CPU time (user + system, its channel reader thread
included) is its own.

    ONDREL_REGISTRY=build/default/ondrel-registry PYTHONPATH=python \\
        python3 bench/python_receive_cpu.py build/default/tools/ondrel-nullmodem [--baud N] [--packets N]
"""

import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time

RECEIVER = r"""
import ondrel, resource, sys, time
mode, packets = sys.argv[1], int(sys.argv[2])
calls = [0]
original = ondrel.Dispatch._call
def counting(self, m, args, kwargs):
    if m.name == "GetPacket":
        calls[0] += 1
    return original(self, m, args, kwargs)
ondrel.Dispatch._call = counting
with ondrel.Dispatch("Ondrel.clsOnd") as link:
    link.Port = 2
    link.ConnectDirect()
    print("connected", flush=True)
    got, start, before = 0, None, resource.getrusage(resource.RUSAGE_SELF)
    while got < packets:
        if mode == "wait":
            p = link.wait_packet(60)
        else:
            p = link.GetPacket()
        if p:
            if start is None:
                start, before = time.monotonic(), resource.getrusage(resource.RUSAGE_SELF)
            got += 1
    after = resource.getrusage(resource.RUSAGE_SELF)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    print("%s %d %.2f %.3f %d" % (mode, got, time.monotonic() - start, cpu, calls[0]), flush=True)
    link.Disconnect()
"""

SENDER = r"""
import ondrel, sys
packets = int(sys.argv[1])
with ondrel.Dispatch("Ondrel.clsOnd") as link:
    link.Port = 1
    link.ConnectDirect()
    data = bytes(range(256)) * 4
    for _ in range(packets):
        link.SendPacket(data)
    sys.stdin.readline()  # stay connected until the receiver has everything
    link.Disconnect()
"""


def run(nullmodem, mode, packets, baud):
    with tempfile.TemporaryDirectory() as ports:
        env = dict(os.environ, ONDREL_PORT_DIR=ports)
        args = [nullmodem, "--link-a", ports + "/COM1", "--link-b", ports + "/COM2"]
        if baud:
            args += ["--baud", str(baud)]
        cable = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        assert cable.stdout.readline().startswith("ready")
        receiver = subprocess.Popen([sys.executable, "-c", RECEIVER, mode, str(packets)], env=env,
                                    stdout=subprocess.PIPE, text=True)
        sender = subprocess.Popen([sys.executable, "-c", SENDER, str(packets)], env=env, stdin=subprocess.PIPE,
                                  text=True)
        assert receiver.stdout.readline().strip() == "connected"
        result = receiver.stdout.readline().split()
        sender.communicate("\n")
        receiver.wait()
        cable.terminate()
        cable.wait()
    _, got, wall, cpu, calls = result
    mb = int(got) * 1024 / 1e6
    return float(wall), float(cpu), float(cpu) / mb, int(calls)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("nullmodem")
    parser.add_argument("--baud", type=int, default=0, help="pace the cable (default: unpaced)")
    parser.add_argument("--packets", type=int, default=1024)
    a = parser.parse_args()
    print("cable %s, %d packets of 1024 bytes" % ("at %d bit/s" % a.baud if a.baud else "unpaced", a.packets))
    figures = {}
    for mode in ("wait", "busy"):
        wall, cpu, per_mb, calls = run(a.nullmodem, mode, a.packets, a.baud)
        figures[mode] = per_mb
        print("%-5s wall %7.2f s  receiver CPU %7.3f s  = %7.3f CPU s per MB  GetPacket calls %d"
              % ("wait_packet" if mode == "wait" else "busy loop", wall, cpu, per_mb, calls))
    print("busy loop / wait_packet CPU per MB: %.1f" % (figures["busy"] / figures["wait"]))


if __name__ == "__main__":
    main()
