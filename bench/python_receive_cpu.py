"""The receiving Python client's cost and delay: two server processes joined by ondrel-nullmodem, run with the
tuned policies (ONDREL_TUNED=1), and three figures for each way of waiting for a packet:

  - CPU per MB: 1 MB (1024 packets of 1024 bytes) over the cable paced at --baud (default 115200 bit/s); the
    receiving client's CPU (user + system, its channel reader thread included) from its first packet to its
    last, per MB.
  - idle: the receiving client's CPU while it waits 10 s for a packet that does not come.
  - delay: 64-byte packets sent one at a time over an unpaced cable by a client in the same process as the
    receiver; the time from the SendPacket call to the receiving client having the packet, so it holds the
    sending server, the cable and the receiving server as well as the delivery itself (an upper bound of the
    delay from the packet's arrival at the receiving server to the client having it).

The ways of waiting: "wait" is wait_packet (WaitPacket in the server); "poll" is the client-side wait that
wait_packet was before, GetPacket again after pauses growing from 0.1 ms to 4 ms; "busy" (--busy, it costs a
core) is a loop around GetPacket.

    ONDREL_REGISTRY=build/default/ondrel-registry PYTHONPATH=python \\
        python3 bench/python_receive_cpu.py build/default/tools/ondrel-nullmodem [--baud N] [--packets N]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile

COMMON = r"""
import ondrel, resource, sys, threading, time

def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime

def poll(link, timeout):
    # The client-side wait of old: GetPacket at once, then after pauses growing from 0.1 ms to 4 ms.
    deadline, pause = time.monotonic() + timeout, 0.0001
    while True:
        p = link.GetPacket()
        if p:
            return p
        now = time.monotonic()
        if now >= deadline:
            return None
        time.sleep(min(pause, deadline - now))
        pause = min(pause * 2, 0.004)

def busy(link, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        p = link.GetPacket()
        if p:
            return p
    return None

def waiter(mode):
    if mode == "wait":
        return lambda link, timeout: link.wait_packet(timeout)
    return {"poll": poll, "busy": busy}[mode]
"""

RECEIVER = COMMON + r"""
mode, packets = sys.argv[1], int(sys.argv[2])
wait = waiter(mode)
with ondrel.Dispatch("Ondrel.clsOnd") as link:
    link.Port = 2
    link.ConnectDirect()
    print("connected", flush=True)
    sys.stdin.readline()
    before = cpu()
    assert wait(link, 10) is None
    idle = cpu() - before
    print("idle", flush=True)
    got, start = 0, None
    while got < packets:
        p = wait(link, 60)
        assert p is not None, "nothing came for 60 s"
        if start is None:
            start, before = time.monotonic(), cpu()
        got += 1
    used = cpu() - before
    print("%.3f %.2f %.3f" % (idle, time.monotonic() - start, used), flush=True)
    sys.stdin.readline()
    link.Disconnect()
"""

SENDER = r"""
import ondrel, sys
packets = int(sys.argv[1])
with ondrel.Dispatch("Ondrel.clsOnd") as link:
    link.Port = 1
    link.ConnectDirect()
    sys.stdin.readline()  # the receiver's idle wait is over
    data = bytes(range(256)) * 4
    for _ in range(packets):
        link.SendPacket(data)
    sys.stdin.readline()  # stay connected until the receiver has everything
    link.Disconnect()
"""

DELAY = COMMON + r"""
mode, count = sys.argv[1], int(sys.argv[2])
wait = waiter(mode)
sender, receiver = ondrel.Dispatch("Ondrel.clsOnd"), ondrel.Dispatch("Ondrel.clsOnd")
sender.Port, receiver.Port = 1, 2
t = threading.Thread(target=receiver.ConnectDirect)
t.start()
sender.ConnectDirect()
t.join()
sent = [0.0]
delays = []
ready = threading.Event()
def receive():
    for _ in range(count):
        ready.set()
        p = wait(receiver, 10)
        delays.append(time.monotonic() - sent[0])
        assert p is not None
t = threading.Thread(target=receive)
t.start()
for i in range(count):
    ready.wait()
    ready.clear()
    time.sleep(0.02)  # the receiver is waiting, the line idle
    sent[0] = time.monotonic()
    sender.SendPacket(bytes([i % 256]) * 64)
t.join()
print(" ".join("%.6f" % d for d in delays), flush=True)
sender.Disconnect(); receiver.Disconnect()
sender.Release(); receiver.Release()
"""


def cable(nullmodem, ports, baud):
    args = [nullmodem, "--link-a", ports + "/COM1", "--link-b", ports + "/COM2"]
    if baud:
        args += ["--baud", str(baud)]
    c = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
    assert c.stdout.readline().startswith("ready")
    return c


def throughput(nullmodem, mode, packets, baud):
    with tempfile.TemporaryDirectory() as ports:
        env = dict(os.environ, ONDREL_PORT_DIR=ports, ONDREL_TUNED="1")
        c = cable(nullmodem, ports, baud)
        receiver = subprocess.Popen([sys.executable, "-c", RECEIVER, mode, str(packets)], env=env,
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        sender = subprocess.Popen([sys.executable, "-c", SENDER, str(packets)], env=env, stdin=subprocess.PIPE,
                                  text=True)
        assert receiver.stdout.readline().strip() == "connected"
        receiver.stdin.write("\n")
        receiver.stdin.flush()
        assert receiver.stdout.readline().strip() == "idle"
        sender.stdin.write("\n")
        sender.stdin.flush()
        idle, wall, used = (float(x) for x in receiver.stdout.readline().split())
        sender.communicate("\n")
        receiver.communicate("\n")
        c.terminate()
        c.wait()
    return idle, wall, used / (packets * 1024 / 1e6)


def delay(nullmodem, mode, count):
    with tempfile.TemporaryDirectory() as ports:
        env = dict(os.environ, ONDREL_PORT_DIR=ports, ONDREL_TUNED="1")
        c = cable(nullmodem, ports, 0)
        out = subprocess.run([sys.executable, "-c", DELAY, mode, str(count)], env=env, capture_output=True,
                             text=True, check=True).stdout
        c.terminate()
        c.wait()
    return [float(x) * 1000 for x in out.split()]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("nullmodem")
    parser.add_argument("--baud", type=int, default=115200, help="pace of the cable for the CPU per MB")
    parser.add_argument("--packets", type=int, default=1024, help="1024-byte packets for the CPU per MB")
    parser.add_argument("--delays", type=int, default=200, help="64-byte packets for the delay")
    parser.add_argument("--busy", action="store_true", help="measure the busy loop as well")
    parser.add_argument("--modes", default="", help="comma-separated modes (default: poll,wait[,busy])")
    a = parser.parse_args()
    modes = a.modes.split(",") if a.modes else ["poll", "wait"] + (["busy"] if a.busy else [])
    print("tuned ends; %d packets of 1024 bytes at %d bit/s; %d packets of 64 bytes on an unpaced cable"
          % (a.packets, a.baud, a.delays))
    for mode in modes:
        idle, wall, per_mb = throughput(a.nullmodem, mode, a.packets, a.baud)
        d = sorted(delay(a.nullmodem, mode, a.delays))
        print("%-4s  %7.3f CPU s per MB (%.1f s)  idle 10 s wait %6.3f CPU s  delay median %.3f ms, 90%% %.3f ms,"
              " max %.3f ms" % (mode, per_mb, wall, idle, statistics.median(d), d[int(len(d) * 0.9)], d[-1]))


if __name__ == "__main__":
    main()
