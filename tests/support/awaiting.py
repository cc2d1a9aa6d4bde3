"""Awaiting what the processes of a test do, each wait bounded: a state that is not seen in time is a failure,
not a hang and not a guess made by sleeping."""

import fcntl
import os
import signal
import sys
import termios
import time


def wait_for(condition, what="the condition", timeout=30.0):
    """Polls condition() until it holds; an AssertionError naming what after timeout seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() >= deadline:
            raise AssertionError("%s: not seen in %g s" % (what, timeout))
        time.sleep(0.002)


def parent_of(pid):
    """The parent of process pid, or None when it is gone."""
    try:
        return int(process_stat(pid)[1])
    except OSError:
        return None


def family(pid):
    """Process pid and the processes it started, and theirs."""
    parents = {int(p): parent_of(int(p)) for p in os.listdir("/proc") if p.isdigit()}
    members = {pid}
    grown = True
    while grown:
        grown = False
        for child, parent in parents.items():
            if parent in members and child not in members:
                members.add(child)
                grown = True
    return members


def has_open(pid, path):
    """Whether process pid, or one it started, has the file at path (after symbolic links) open."""
    target = os.path.realpath(path)
    for member in family(pid):
        fds = "/proc/%d/fd" % member
        try:
            names = os.listdir(fds)
        except OSError:
            continue  # gone
        for fd in names:
            try:
                if os.readlink(os.path.join(fds, fd)) == target:
                    return True
            except OSError:
                pass  # a descriptor closed while we looked
    return False


def wait_open(pid, path, timeout=10.0):
    """Waits until process pid (or one it started, such as its server) has path open: the call that opens a
    port is under way."""
    wait_for(lambda: has_open(pid, path), "process %d opening %s" % (pid, path), timeout)


def process_gone(pid, timeout=10.0):
    """Whether process pid has ended within timeout seconds (0: already)."""
    def gone():
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        return False

    try:
        wait_for(gone, timeout=timeout)
    except AssertionError:
        return False
    return True


def process_stat(pid):
    """The fields of /proc/pid/stat after the command name: state, parent, ..."""
    with open("/proc/%d/stat" % pid) as stat:
        return stat.read().rsplit(")", 1)[1].split()


def process_state(pid):
    """The state letter of process pid (R, S, T, ...)."""
    return process_stat(pid)[0]


def unread_bytes(sock):
    """Bytes written on sock that its peer has not read yet."""
    return int.from_bytes(fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, bytes(4)), sys.byteorder, signed=True)


def start_in_server(server, sock, start, timeout=10.0):
    """Starts a call whose request goes on sock to process server, and returns once the server has read it:
    the call is then under way in the server, which serves a request in the pass that reads it. start()
    begins the call on a thread of its own and returns; nothing else may write on sock meanwhile. The server
    is stopped while the request is written, so that the request is seen written and then read."""
    os.kill(server, signal.SIGSTOP)
    try:
        wait_for(lambda: process_state(server) == "T", "server %d stopped" % server, timeout)
        start()
        wait_for(lambda: unread_bytes(sock) > 0, "the request written", timeout)
    finally:
        os.kill(server, signal.SIGCONT)
    wait_for(lambda: unread_bytes(sock) == 0, "the request read by server %d" % server, timeout)
