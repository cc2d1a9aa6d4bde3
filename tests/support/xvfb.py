"""A private virtual X server for the tests that show windows: started on a free display, which it reports
itself (-displayfd), and stopped with the test."""

import os
import subprocess


def start():
    """Starts Xvfb; returns the process and its display name (":N")."""
    # -noreset: the server must not reset (and refuse connections meanwhile) whenever its last client goes.
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-noreset", "-screen", "0",
                             "800x600x24"], pass_fds=[write], stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        number = f.readline().strip()
    if not number:
        xvfb.kill()
        xvfb.wait()
        raise RuntimeError("Xvfb did not start")
    return xvfb, ":" + number


def stop(xvfb):
    xvfb.terminate()
    xvfb.wait()
