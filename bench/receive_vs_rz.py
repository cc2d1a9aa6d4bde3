"""The receiving side's CPU per MB: `ondrel receive` with its server next to ZMODEM's `rz` (lrzsz), the same
file over the same paced null-modem cable, both measured in one run.

For each rate, a fresh ondrel-nullmodem cable paced at that rate carries the file once with `sz`/`rz` and once
with `ondrel send`/`ondrel receive` (tuned ends: ONDREL_TUNED=1). The receiving side's CPU is what wait4()
reports for the receiving process: `rz` alone; `ondrel receive` together with its server, which it reaps
before it exits. The file is random bytes (nothing to gain from compression), 60 KB by default.

    ONDREL_REGISTRY=build/default/ondrel-registry \\
        python3 bench/receive_vs_rz.py build/default/tools/ondrel-nullmodem build/default/tools/ondrel \\
        [--rates 19200,115200] [--size BYTES] [--fifo N] [--runs N]

Needs lrzsz (`apt-get install lrzsz`); without `rz` only the ondrel side is measured.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time


RZ_AT_SENDER_END = []


def cable(nullmodem, ports, rate, fifo):
    args = [nullmodem, "--link-a", ports + "/COM1", "--link-b", ports + "/COM2", "--baud", str(rate)]
    if fifo > 1:
        args += ["--fifo", str(fifo)]
    c = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
    assert c.stdout.readline().startswith("ready")
    return c


def cpu_of(process):
    """Waits for the process and returns (exit status, user + system CPU s of it and the children it reaped)."""
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    return process.returncode, usage.ru_utime + usage.ru_stime


def run_rz(nullmodem, rate, fifo, source):
    with tempfile.TemporaryDirectory() as work:
        ports, into = work + "/ports", work + "/into"
        os.mkdir(ports)
        os.mkdir(into)
        c = cable(nullmodem, ports, rate, fifo)
        a = os.open(ports + "/COM1", os.O_RDWR | os.O_NOCTTY)
        b = os.open(ports + "/COM2", os.O_RDWR | os.O_NOCTTY)
        start = time.monotonic()
        receiver = subprocess.Popen(["rz", "-q", "-y"], stdin=b, stdout=b, stderr=subprocess.DEVNULL, cwd=into)
        sender = subprocess.Popen(["sz", "-q", source], stdin=a, stdout=a, stderr=subprocess.DEVNULL)
        sender.wait()
        # rz often waits on for about 30 s after the last ZMODEM exchange (its wait for the sender's "OO"):
        # its CPU is taken when sz has ended as well as when it exits.
        try:
            with open("/proc/%d/schedstat" % receiver.pid) as f:
                at_sender_end = int(f.read().split()[0]) / 1e9
            sender_end = time.monotonic() - start
        except OSError:
            at_sender_end = sender_end = None
        status, cpu = cpu_of(receiver)
        wall = time.monotonic() - start
        if at_sender_end is not None:
            RZ_AT_SENDER_END.append((at_sender_end, sender_end))
        os.close(a)
        os.close(b)
        c.terminate()
        c.wait()
        ok = status == 0 and filecmp(source, os.path.join(into, os.path.basename(source)))
    return ok, wall, cpu


def run_ondrel(nullmodem, cli, rate, fifo, source, extra=()):
    with tempfile.TemporaryDirectory() as work:
        ports, into = work + "/ports", work + "/into"
        os.mkdir(ports)
        os.mkdir(into)
        c = cable(nullmodem, ports, rate, fifo)
        env = dict(os.environ, ONDREL_PORT_DIR=ports, ONDREL_TUNED="1")
        common = ["--speed", str(rate), "--quiet", *extra]
        start = time.monotonic()
        receiver = subprocess.Popen([cli, "receive", "--port", "2"] + common + [into], env=env)
        sender = subprocess.Popen([cli, "send", "--port", "1"] + common + [source], env=env)
        status, cpu = cpu_of(receiver)
        wall = time.monotonic() - start
        sender.wait()
        c.terminate()
        c.wait()
        ok = status == 0 and filecmp(source, os.path.join(into, os.path.basename(source)))
    return ok, wall, cpu


def filecmp(a, b):
    try:
        with open(a, "rb") as x, open(b, "rb") as y:
            return x.read() == y.read()
    except OSError:
        return False


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("nullmodem")
    parser.add_argument("cli")
    parser.add_argument("--rates", default="19200,115200")
    parser.add_argument("--size", type=int, default=60 * 1024)
    parser.add_argument("--fifo", type=int, default=1, help="receive FIFO of the paced ends (default 1)")
    parser.add_argument("--runs", type=int, default=1, help="runs of each, alternating; the figures are means")
    parser.add_argument("--no-layer-too", action="store_true",
                        help="measure `ondrel --no-layer` (the tuned policies without the link layer) as well")
    a = parser.parse_args()
    have_rz = shutil.which("rz") and shutil.which("sz")
    with tempfile.TemporaryDirectory() as d:
        source = os.path.join(d, "payload.bin")
        with open(source, "wb") as f:
            f.write(os.urandom(a.size))
        mb = a.size / 1e6
        print("%d bytes of random data, paced null-modem cable (FIFO %d), tuned ondrel ends; CPU of the receiving"
              " side" % (a.size, a.fifo))
        for rate in (int(r) for r in a.rates.split(",")):
            results = {"rz": [], "ondrel": [], "no-layer": []}
            for _ in range(a.runs):
                if have_rz:
                    results["rz"].append(run_rz(a.nullmodem, rate, a.fifo, source))
                results["ondrel"].append(run_ondrel(a.nullmodem, a.cli, rate, a.fifo, source))
                if a.no_layer_too:
                    results["no-layer"].append(
                        run_ondrel(a.nullmodem, a.cli, rate, a.fifo, source, ["--no-layer"]))
            line = "%6d bit/s" % rate
            for name, label in (("rz", "rz"), ("ondrel", "ondrel receive + server"),
                                ("no-layer", "the same --no-layer")):
                runs = results[name]
                if name == "no-layer" and not a.no_layer_too:
                    continue
                if not runs:
                    line += "   %s: not measured (no lrzsz)" % label
                    continue
                ok = all(r[0] for r in runs)
                wall = sum(r[1] for r in runs) / len(runs)
                cpu = sum(r[2] for r in runs) / len(runs)
                line += "   %s: %6.2f CPU s per MB (%.3f CPU s, %.1f s%s)" % (
                    label, cpu / mb, cpu, wall, "" if ok else ", FAILED")
                if len(runs) > 1:
                    line += " [%s]" % ", ".join("%.2f in %.1f s" % (r[2] / mb, r[1]) for r in runs)
            if RZ_AT_SENDER_END:
                line += "\n             rz when sz had ended: %6.2f CPU s per MB (%.1f s) [%s]" % (
                    sum(c for c, _ in RZ_AT_SENDER_END) / len(RZ_AT_SENDER_END) / mb,
                    sum(w for _, w in RZ_AT_SENDER_END) / len(RZ_AT_SENDER_END),
                    ", ".join("%.2f in %.1f s" % (c / mb, w) for c, w in RZ_AT_SENDER_END))
                RZ_AT_SENDER_END.clear()
            print(line, flush=True)


if __name__ == "__main__":
    sys.exit(main())
