"""The `ondrel` command end to end: two ondrel processes over the null-modem tool and through two modem emulators
moving files whole (contents, permissions, modification time), a hostile sender that speaks the file protocol
through the Python client, a sender cut off in the middle, usage and local errors with their exit statuses, chat,
the port list, and the line trace.

Run by ctest with ONDREL_CLI (the ondrel program), ONDREL_NULLMODEM and ONDREL_MODEM (the tools), ONDREL_REGISTRY
(the build tree's) and PYTHONPATH (python/).
"""

import fcntl
import hashlib
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import ondrel

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from awaiting import wait_for, wait_open  # noqa: E402

CLI = os.environ.get("ONDREL_CLI", "ondrel")
TIMEOUT = 300

OK, NOT_DELIVERED, USAGE, LINK, LOCAL = 0, 1, 2, 3, 4


def run(args, **kwargs):
    return subprocess.run([CLI, *args], capture_output=True, text=True, timeout=TIMEOUT, **kwargs)


def start(args, **kwargs):
    return subprocess.Popen([CLI, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


def finish(proc):
    out, err = proc.communicate(timeout=TIMEOUT)
    return proc.returncode, out, err


def readline(stream, timeout=30):
    """The next line of a child's output; a failure, not a hang, when none comes within timeout seconds."""
    line = []
    reader = threading.Thread(target=lambda: line.append(stream.readline()), daemon=True)
    reader.start()
    reader.join(timeout)
    if reader.is_alive():
        raise AssertionError("no line in %d s" % timeout)
    return line[0]


def trace_text(path):
    """What a line trace holds so far; "" before it exists."""
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def leftovers(folder):
    """Names in a folder that are temporary files of a transfer."""
    return [n for n in os.listdir(folder) if n.endswith(".partial")]


class Cable(unittest.TestCase):
    """A null-modem cable between two pseudo-terminals, links a and b in a private folder."""

    CABLE = []  # more options of the null-modem tool

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        self.a, self.b = self.root + "/a", self.root + "/b"
        self.cable = subprocess.Popen([os.environ["ONDREL_NULLMODEM"], "--link-a", self.a, "--link-b", self.b,
                                       *self.CABLE], stdout=subprocess.PIPE, text=True)
        self.assertTrue(readline(self.cable.stdout).startswith("ready"))
        self.src = self.folder("src")
        self.dst = self.folder("dst")

    def tearDown(self):
        self.cable.send_signal(signal.SIGTERM)
        self.cable.communicate()
        self.cable.stdout.close()
        self.dir.cleanup()

    def folder(self, name):
        path = os.path.join(self.root, name)
        os.mkdir(path)
        return path

    def write(self, name, data, **kwargs):
        return write_file(self.src, name, data, **kwargs)

    def transfer(self, files, send_options=(), receive_options=(), dst=None):
        receiver = start(["receive", "--device", self.b, "-t", "20", *receive_options, dst or self.dst])
        sender = start(["send", "--device", self.a, "-t", "20", *send_options, *files])
        return finish(sender), finish(receiver)

    def assertSameFile(self, src, dst):
        assert_same_file(self, src, dst)


def keep_traces(test, *traces):
    """A transfer that failed leaves both ends' line traces in the artifacts folder: every frame each end sent and
    took, to tell a frame lost on the line from one acknowledged and never delivered."""
    folder = os.environ.get("ONDREL_ARTIFACTS")
    if not folder:
        return
    os.makedirs(folder, exist_ok=True)
    for trace in traces:
        if os.path.exists(trace):
            shutil.copy(trace, os.path.join(folder, test.rpartition(".")[2] + "." + os.path.basename(trace)))


def write_file(folder, name, data, mode=0o644, mtime_ns=None):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    if mtime_ns is not None:
        os.utime(path, ns=(mtime_ns, mtime_ns))
    return path


def assert_same_file(case, src, dst):
    with open(src, "rb") as f, open(dst, "rb") as g:
        case.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(g.read()).digest(), dst)
    s, d = os.stat(src), os.stat(dst)
    case.assertEqual(s.st_mode & 0o777, d.st_mode & 0o777, dst)
    case.assertEqual(s.st_mtime_ns, d.st_mtime_ns, dst)


def sample_files(folder):
    """An empty file, small ones with unusual modes, times and names, and 2 MB of random bytes."""
    return [
        write_file(folder, "empty", b""),
        write_file(folder, "notes.txt", b"line one\nline two\n", mode=0o600, mtime_ns=1577934245123456789),
        write_file(folder, "with space & \u00e9.bin", bytes(range(256)) * 5, mode=0o755,
                   mtime_ns=946684800000000000),
        write_file(folder, "random.bin", os.urandom(2 * 1024 * 1024 + 17), mode=0o640),
    ]


class FilesOverTheCable(Cable):
    def test_several_files_arrive_whole_with_mode_and_time(self):
        files = sample_files(self.src)
        trace = os.path.join(self.root, "send.trace")
        receive_trace = os.path.join(self.root, "receive.trace")
        # The cable is not paced, but the ends count the time each byte needs at the speed they are set to.
        speed = ["--speed", "4000000"]
        (ss, sout, serr), (rs, rout, rerr) = self.transfer(files, send_options=[*speed, "--trace", trace],
                                                           receive_options=[*speed, "--trace", receive_trace])
        if (ss, rs) != (OK, OK):
            keep_traces(self.id(), trace, receive_trace)
        self.assertEqual((ss, rs), (OK, OK), serr + rerr)
        for path in files:
            self.assertSameFile(path, os.path.join(self.dst, os.path.basename(path)))
        self.assertEqual(leftovers(self.dst), [])
        self.assertIn("4 of 4 files delivered", serr)
        self.assertIn("4 of 4 files received", rerr)
        for path in files:
            name = os.path.basename(path)
            self.assertEqual([l for l in serr.splitlines() if name in l],
                             ["ondrel: sent %s (%d bytes)" % (name, os.path.getsize(path))])
        # Not a terminal: no progress line, only the summary; the counters at the end on both sides.
        self.assertNotIn("\r", serr + rerr)
        self.assertRegex(serr, r"of the line's 4000000 bit/s")
        self.assertRegex(serr, r"link: \d+ frames sent, \d+ received, 0 damaged")
        self.assertRegex(rerr, r"link: \d+ frames sent")
        # The trace shows every frame the sender wrote; its counters line agrees with the summary.
        with open(trace) as f:
            lines = f.read().splitlines()
        # Both ends offer the link layer: the data goes in its frames, and the exact ones carry the handshake.
        data = [l for l in lines if " > DATA " in l]
        layer = [l for l in lines if " > LDATA " in l]
        self.assertGreater(len(layer), 2 * 1024 * 1024 // 4096)
        counters = dict(re.findall(r"(\S+) (\d+)", lines[-1].partition("counters ")[2]))
        self.assertEqual(int(counters["data-sent"]), len([l for l in data if "retransmit" not in l]))
        self.assertEqual(int(counters["layer-data-sent"]), len(layer))
        self.assertIn("link layer on", serr)
        sent = re.search(r"link: (\d+) frames sent", serr).group(1)
        self.assertEqual(counters["frames-sent"], sent)

    def test_names_as_long_as_a_folder_takes(self):
        # The file waits under a temporary name nine bytes longer than its own until it is whole; for these
        # names that one would be too long for the folder.
        names = ["a" * 246, "b" * 247, "c" * 255, "\u00e9" * 127 + "d"]
        files = [self.write(name, name.encode() * 3) for name in names]
        (ss, _, serr), (rs, _, rerr) = self.transfer(files)
        self.assertEqual((ss, rs), (OK, OK), serr + rerr)
        for path in files:
            self.assertSameFile(path, os.path.join(self.dst, os.path.basename(path)))
        self.assertEqual(sorted(os.listdir(self.dst)), sorted(names))

    def test_an_existing_file_is_kept_unless_overwrite(self):
        path = self.write("report.txt", b"new contents")
        with open(os.path.join(self.dst, "report.txt"), "wb") as f:
            f.write(b"old contents")
        (ss, _, serr), (rs, _, rerr) = self.transfer([path])
        self.assertEqual((ss, rs), (NOT_DELIVERED, NOT_DELIVERED))
        self.assertIn("refused by the receiver", serr)
        self.assertIn("exists", rerr)
        with open(os.path.join(self.dst, "report.txt"), "rb") as f:
            self.assertEqual(f.read(), b"old contents")
        (ss, _, serr), (rs, _, rerr) = self.transfer([path], receive_options=["--overwrite"])
        self.assertEqual((ss, rs), (OK, OK), serr + rerr)
        self.assertSameFile(path, os.path.join(self.dst, "report.txt"))
        self.assertEqual(leftovers(self.dst), [])


class AReceiverThatFellBehind(Cable):
    # Paced, so that the file takes seconds: on an unpaced cable it could be whole before the receiver stops.
    CABLE = ["--baud", "115200"]

    def test_catches_up_without_waiting_for_delayed_acknowledgements(self):
        # The receiving ondrel stops once the file has begun; the sender's packets wait in its server's queue
        # (a server that acknowledges at once takes them at the line's pace) and the sender, its data all sent,
        # waits for the verdict with nothing more to send. The receiver then works through the queue: a receipt
        # for each of those packets filled its send window every four, and each window waited for the sender's
        # one-second delayed acknowledgement (a 100 kB backlog took 25 s to clear). The sender's summary counts
        # the ACKs it sent on their own.
        path = self.write("backlog.bin", os.urandom(100 * 1024))
        trace = os.path.join(self.root, "send.trace")
        receive_trace = os.path.join(self.root, "receive.trace")
        # The sender keeps the protocol's own timing: its acknowledgements wait a second unless a frame carries them.
        # An unpaced cable: the ends count each byte's time at the speed they are set to.
        speed = ["--speed", "1000000"]
        receiver = start(["receive", "--device", self.b, "-t", "20", *speed, "--trace", receive_trace, self.dst])
        sender = start(["send", "--device", self.a, "-t", "20", *speed, "--exact", "--trace", trace, path])
        try:
            # Stopped once the receiver's answer to the header has reached the sender (a data frame the sender
            # took): stopped earlier, before it had sent that answer, the receiver would hold the file back
            # instead of falling behind it.
            # The bounds are far beyond the 9 s the file takes on this line: with the machine loaded, every
            # packet waits for four processes to be scheduled in turn.
            wait_for(lambda: re.search(r"^\S+ < DATA ", trace_text(trace), re.M), "the receiver's answer", 120)
            receiver.send_signal(signal.SIGSTOP)
            # Until the sender has written the end of the file (the check value: a packet of 33 bytes).
            wait_for(lambda: " len 33 " in trace_text(trace), "the end of the file", 120)
        except AssertionError as e:
            # Both ends' frames so far: what the receiving server did while its client was stopped.
            keep_traces(self.id(), trace, receive_trace)
            raise AssertionError("%s; the sender's trace ends:\n%s" % (e, trace_text(trace)[-3000:])) from None
        finally:
            receiver.send_signal(signal.SIGCONT)
        (ss, _, serr), (rs, _, rerr) = finish(sender), finish(receiver)
        if (ss, rs) != (OK, OK):
            keep_traces(self.id(), trace, receive_trace)
        self.assertEqual((ss, rs), (OK, OK), serr + rerr)
        self.assertSameFile(path, os.path.join(self.dst, "backlog.bin"))
        acks = int(re.search(r"sent \d+ NAK, (\d+) ACK", serr).group(1))
        self.assertLess(acks, 10, serr)


class PacedCable(Cable):
    CABLE = ["--baud", "115200"]

    def test_an_exact_end_and_a_tuned_end_work_together(self):
        # The command runs the faster policies unless told --exact (or ONDREL_TUNED=0): an older ondrel, which
        # keeps the protocol's own timing, is such an end. A faster receiver acknowledges each packet it takes at
        # once; an exact one lets its receipts carry its acknowledgements.
        path = self.write("mixed.bin", os.urandom(20 * 1024))
        for send_options, receive_options, receive_env, receiver_exact in [
            ([], ["--exact"], None, True),
            (["--exact"], [], None, False),
            ([], [], dict(os.environ, ONDREL_TUNED="0"), True),
        ]:
            with self.subTest(send_options=send_options, receive_options=receive_options, env=bool(receive_env)):
                dst = tempfile.mkdtemp(dir=self.root)
                receiver = start(["receive", "--device", self.b, "-t", "20", "--speed", "115200",
                                  *receive_options, dst], env=receive_env)
                sender = start(["send", "--device", self.a, "-t", "20", "--speed", "115200", *send_options, path])
                (ss, _, serr), (rs, _, rerr) = finish(sender), finish(receiver)
                self.assertEqual((ss, rs), (OK, OK), serr + rerr)
                self.assertSameFile(path, os.path.join(dst, "mixed.bin"))
                acks = int(re.search(r"sent \d+ NAK, (\d+) ACK", rerr).group(1))
                if receiver_exact:
                    self.assertLessEqual(acks, 3, rerr)
                else:
                    self.assertGreaterEqual(acks, 10, rerr)

    def test_a_file_rewritten_while_it_is_sent_is_not_kept(self):
        # The same size, new contents from the start while the middle is on its way: what was read is a mix of
        # the two, which never stood on the disk, and would have been stored under the old modification time.
        path = self.write("moving.bin", os.urandom(100 * 1024))
        options = ["--speed", "115200"]
        receiver = start(["receive", "--device", self.b, "-t", "20", *options, self.dst])
        sender = start(["send", "--device", self.a, "-t", "20", *options, path])
        partial = os.path.join(self.dst, ".moving.bin.partial")
        wait_for(lambda: os.path.exists(partial) and os.path.getsize(partial) > 20 * 1024)
        with open(path, "r+b") as f:
            f.write(bytes(100 * 1024))
        (ss, _, serr), (rs, _, rerr) = finish(sender), finish(receiver)
        self.assertEqual((ss, rs), (LOCAL, NOT_DELIVERED), serr + rerr)
        self.assertIn(path + " changed while it was sent; the receiver kept nothing", serr)
        self.assertIn("checksum mismatch", rerr)
        self.assertEqual(os.listdir(self.dst), [])


class Resume(Cable):
    """A transfer cut off leaves what came as .NAME.partial; the next transfer of the file goes on from there once
    the sender has checked that its file begins with those bytes."""

    CABLE = ["--baud", "460800"]
    SPEED = ["--speed", "460800"]

    def new_cable(self):
        """A fresh cable in place of one killed, with links of new names."""
        self.a, self.b = self.a + "x", self.b + "x"
        self.cable = subprocess.Popen([os.environ["ONDREL_NULLMODEM"], "--link-a", self.a, "--link-b", self.b,
                                       *self.CABLE], stdout=subprocess.PIPE, text=True)
        self.assertTrue(readline(self.cable.stdout).startswith("ready"))

    def test_a_transfer_cut_at_a_random_point_goes_on_from_there(self):
        import random
        size = 400 * 1024
        path = self.write("cut.bin", os.urandom(size), mtime_ns=1234567890123456789)
        partial = os.path.join(self.dst, ".cut.bin.partial")
        cut_at = random.randrange(size // 10, size * 7 // 10)
        print("cut at %d bytes or later" % cut_at, file=sys.stderr)
        receiver = start(["receive", "--device", self.b, "-t", "5", *self.SPEED, self.dst])
        sender = start(["send", "--device", self.a, "-t", "5", *self.SPEED, path])
        wait_for(lambda: os.path.exists(partial) and os.path.getsize(partial) >= cut_at, "the cut point", 120)
        self.cable.kill()
        self.cable.communicate()
        (ss, _, serr), (rs, _, rerr) = finish(sender), finish(receiver)
        self.assertEqual((ss, rs), (LINK, LINK), serr + rerr)
        self.assertIn("kept as \".cut.bin.partial\" to resume", rerr)
        kept = os.path.getsize(partial)
        self.assertGreaterEqual(kept, cut_at)
        self.assertLess(kept, size)
        self.assertEqual(os.stat(partial).st_mtime_ns, 1234567890123456789)

        self.new_cable()
        (ss, _, serr), (rs, _, rerr) = self.transfer([path], send_options=self.SPEED, receive_options=self.SPEED)
        self.assertEqual((ss, rs), (OK, OK), serr + rerr)
        self.assertIn("resuming cut.bin at %d of %d bytes" % (kept, size), serr)
        self.assertIn("resuming cut.bin at %d of %d bytes" % (kept, size), rerr)
        # Only the rest crossed the line.
        self.assertIn("%d bytes in" % (size - kept), serr)
        self.assertSameFile(path, os.path.join(self.dst, "cut.bin"))
        self.assertEqual(leftovers(self.dst), [])

    def test_a_partial_file_is_used_only_when_it_is_the_files_start(self):
        data = os.urandom(50 * 1024)
        path = self.write("part.bin", data, mtime_ns=1500000000000000000)
        damaged = bytearray(data[:20000])
        damaged[12345] ^= 1
        # the partial file's bytes and time, options of each end, what the sender says
        for partial_data, mtime_ns, send_options, receive_options, said in [
            (data[:20000], 1500000000000000000, [], [], "resuming part.bin at 20000 of 51200 bytes"),
            (bytes(damaged), 1500000000000000000, [], [], "starting part.bin over"),
            # Another version of the file (another modification time): not offered.
            (data[:20000], 1500000000000000001, [], [], None),
            (data[:20000], 1500000000000000000, ["--no-resume"], [], None),
            (data[:20000], 1500000000000000000, [], ["--no-resume"], None),
            # Longer than the file: not offered.
            (data + b"x", 1500000000000000000, [], [], None),
        ]:
            with self.subTest(damaged=partial_data != data[:20000], mtime_ns=mtime_ns, send=send_options,
                              receive=receive_options):
                dst = tempfile.mkdtemp(dir=self.root)
                write_file(dst, ".part.bin.partial", partial_data, mode=0o600, mtime_ns=mtime_ns)
                (ss, _, serr), (rs, _, rerr) = self.transfer([path], send_options=send_options,
                                                             receive_options=receive_options, dst=dst)
                self.assertEqual((ss, rs), (OK, OK), serr + rerr)
                self.assertSameFile(path, os.path.join(dst, "part.bin"))
                self.assertEqual(leftovers(dst), [])
                if said:
                    self.assertIn(said, serr)
                else:
                    self.assertNotIn("resuming", serr)
                    self.assertNotIn("over", serr)


class ServeFolder(Cable):
    """`ondrel serve` on one end of the cable, callers (ondrel get, put, ls, rm, or a hostile client) on the other."""

    CABLE = ["--baud", "460800"]
    SPEED = ["--speed", "460800"]

    def serve(self, *options, folder=None):
        self.log = os.path.join(self.root, "serve.log")
        server = start(["serve", "--device", self.b, "-t", "5", *self.SPEED, "--log", self.log, *options,
                        folder or self.src])
        self.addCleanup(lambda: server.poll() is None and (server.kill(), server.communicate()))
        wait_open(server.pid, self.b)
        return server

    def stop(self, server):
        server.send_signal(signal.SIGTERM)
        status, _, _ = finish(server)
        self.assertEqual(status, OK, self.log_text())
        self.assertIn(" stopped", self.log_text())

    def log_text(self):
        return trace_text(self.log)

    def call(self, *args, cwd=None):
        done = run([args[0], "--device", self.a, "-t", "20", *self.SPEED, *args[1:]], cwd=cwd or self.dst)
        return done.returncode, done.stdout, done.stderr

    @staticmethod
    def listed(out):
        """The names of an `ondrel ls` listing."""
        return [re.match(r"^ *\d+  \S+ \S+  (.*)$", line).group(1) for line in out.splitlines()]

    def test_callers_one_after_another_get_list_put_and_remove(self):
        files = sample_files(self.src)[:3]
        upload = write_file(self.root, "upload.txt", b"from the caller\n", mtime_ns=1600000000000000000)
        server = self.serve("--allow-put", "--allow-delete")
        status, out, err = self.call("ls")
        self.assertEqual(status, OK, err)
        self.assertEqual(self.listed(out), ["empty", "notes.txt", "random.bin", "with space & \u00e9.bin"])
        names = [os.path.basename(f) for f in files]
        status, _, err = self.call("get", *names)
        self.assertEqual(status, OK, err)
        for path in files:
            self.assertSameFile(path, os.path.join(self.dst, os.path.basename(path)))
        status, _, err = self.call("put", upload)
        self.assertEqual(status, OK, err)
        self.assertSameFile(upload, os.path.join(self.src, "upload.txt"))
        status, out, err = self.call("ls", "*.txt")
        self.assertEqual((status, self.listed(out)), (OK, ["notes.txt", "upload.txt"]), err)
        status, _, err = self.call("rm", "upload.txt")
        self.assertEqual(status, OK, err)
        self.assertFalse(os.path.exists(os.path.join(self.src, "upload.txt")))
        self.stop(server)
        log = self.log_text()
        self.assertEqual(len(re.findall(r"session \d+ ended: the caller said goodbye", log)), 5, log)
        self.assertIn('get "notes.txt"', log)
        self.assertIn("sent notes.txt (18 bytes)", log)
        self.assertIn("received upload.txt (16 bytes)", log)
        self.assertIn('rm "upload.txt": removed', log)

    def test_the_shell_takes_requests_until_quit(self):
        self.write("a b.txt", b"spaced name")
        self.write("data.csv", b"1,2,3\n")
        upload = write_file(self.root, "up.txt", b"up")
        server = self.serve("--allow-put")
        shell = subprocess.run([CLI, "shell", "--device", self.a, "-t", "20", *self.SPEED], cwd=self.dst,
                               input="ls\nget 'a b.txt' data.csv\nput %s\nrm data.csv\nfly away\nget \"open\nquit\n" % upload,
                               capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(shell.returncode, OK, shell.stderr)
        self.assertIn("a b.txt", shell.stdout)
        for name in ("a b.txt", "data.csv"):
            self.assertSameFile(os.path.join(self.src, name), os.path.join(self.dst, name))
        self.assertSameFile(upload, os.path.join(self.src, "up.txt"))
        self.assertIn("sent up.txt (2 bytes)", shell.stderr)
        self.assertIn('rm "data.csv" refused by the server', shell.stderr)
        self.assertIn('unknown command or wrong arguments: "fly"', shell.stderr)
        self.assertIn("unclosed \"", shell.stderr)
        self.stop(server)
        self.assertEqual(len(re.findall(r"session \d+ ended: the caller said goodbye", self.log_text())), 1)

    def test_a_read_only_server_refuses_puts_and_removals(self):
        path = self.write("keep.txt", b"stays")
        upload = write_file(self.root, "new.txt", b"new")
        server = self.serve()
        for args, said in [(["put", upload], "new.txt refused by the receiver: this server takes no files"),
                           (["rm", "keep.txt"], 'rm "keep.txt" refused by the server: this server removes no files')]:
            with self.subTest(args=args):
                status, _, err = self.call(*args)
                self.assertEqual(status, NOT_DELIVERED, err)
                self.assertIn(said, err)
        self.assertEqual(sorted(os.listdir(self.src)), ["keep.txt"])
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"stays")
        self.stop(server)

    def hostile_caller(self):
        ports = os.path.join(self.root, "ports")
        os.makedirs(ports, exist_ok=True)
        if not os.path.lexists(ports + "/COM1"):
            os.symlink(self.a, ports + "/COM1")
        os.environ["ONDREL_PORT_DIR"] = ports
        link = ondrel.Dispatch("Ondrel.clsOnd")
        link.Port = 1
        link.TimeOut = 20
        link.ConnectDirect()
        return link

    def test_names_that_leave_the_folder_are_refused(self):
        outside = self.folder("outside")
        write_file(outside, "secret", b"secret")
        os.symlink(os.path.join(outside, "secret"), os.path.join(self.src, "link-out"))
        os.symlink("../outside/secret", os.path.join(self.src, "relative-out"))
        self.write("inside", b"inside")
        os.symlink("inside", os.path.join(self.src, "link-in"))
        server = self.serve("--allow-put", "--allow-delete")
        link = self.hostile_caller()
        try:
            for request in [b"G../outside/secret", b"G/etc/passwd", b"Glink-out", b"Grelative-out", b"G..",
                            b"G", b"Gin\x1b[2Jside", b"K../outside/secret", b"K/etc/passwd", b"K..",
                            HostileSender.header(b"../outside/evil", 1), HostileSender.header(b"/tmp/evil", 1)]:
                with self.subTest(request=request):
                    link.SendPacket(request)
                    answer = HostileSender.answer(self, link)
                    self.assertEqual(answer[:2], b"X\x01", answer)
            # A link within the folder is followed; the session went on through every refusal.
            link.SendPacket(b"Glink-in")
            self.assertEqual(HostileSender.answer(self, link)[:1], b"F")
        finally:
            link.Release()
        self.assertEqual(sorted(os.listdir(outside)), ["secret"])
        self.assertFalse(os.path.exists("/tmp/evil"))
        self.assertNotIn("\x1b", self.log_text())
        # The caller that vanished mid-file (its server gone with it) did not stop the serving end.
        wait_for(lambda: "session 1 ended" in self.log_text(), "the end of the vanished caller's session", 60)
        status, out, err = self.call("ls")
        self.assertEqual(status, OK, err)
        self.assertIn("inside", out)
        self.stop(server)

    def test_a_caller_that_vanishes_or_talks_nonsense_leaves_the_server_serving(self):
        self.write("big.bin", os.urandom(300 * 1024))
        server = self.serve()
        # A caller killed mid-transfer, with its link's server.
        caller = subprocess.Popen([CLI, "get", "--device", self.a, "-t", "20", *self.SPEED, "big.bin"], cwd=self.dst,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        partial = os.path.join(self.dst, ".big.bin.partial")
        wait_for(lambda: os.path.exists(partial) and os.path.getsize(partial) > 20 * 1024, "the get under way", 60)
        os.killpg(caller.pid, signal.SIGKILL)
        caller.communicate()
        # The next caller comes once the serving end has given up on this one: a caller that comes sooner takes
        # over the link the serving end still holds.
        wait_for(lambda: "session 1 ended" in self.log_text(), "the end of the vanished caller's session", 60)
        # A caller that sends what is no request: that ends its own session only.
        link = self.hostile_caller()
        try:
            wait_for(lambda: "session 2:" in self.log_text(), "the second caller", 60)
            link.SendPacket(b"hello")
            wait_for(lambda: "session 2 ended" in self.log_text(), "the nonsense refused", 30)
        finally:
            link.Release()
        status, _, err = self.call("get", "--overwrite", "big.bin")
        self.assertEqual(status, OK, err)
        self.assertSameFile(os.path.join(self.src, "big.bin"), os.path.join(self.dst, "big.bin"))
        self.stop(server)
        log = self.log_text()
        self.assertRegex(log, r"session 1 ended: (the other end took no packet|no answer from the receiver) for 5 s")
        self.assertIn("session 2 ended: the caller sent a packet of kind \"h\", which is not a request", log)
        self.assertIn("session 3 ended: the caller said goodbye", log)

    def test_a_get_cut_off_goes_on_from_where_it_was(self):
        self.write("long.bin", os.urandom(300 * 1024), mtime_ns=1700000000000000000)
        server = self.serve()
        caller = start(["get", "--device", self.a, "-t", "5", *self.SPEED, "long.bin"], cwd=self.dst)
        partial = os.path.join(self.dst, ".long.bin.partial")
        wait_for(lambda: os.path.exists(partial) and os.path.getsize(partial) > 30 * 1024, "the get under way", 60)
        self.cable.kill()
        self.cable.communicate()
        status, _, err = finish(caller)
        self.assertEqual(status, LINK, err)
        kept = os.path.getsize(partial)
        self.stop(server)
        Resume.new_cable(self)
        server = self.serve()
        status, _, err = self.call("get", "long.bin")
        self.assertEqual(status, OK, err)
        self.assertIn("resuming long.bin at %d of %d bytes" % (kept, 300 * 1024), err)
        self.assertSameFile(os.path.join(self.src, "long.bin"), os.path.join(self.dst, "long.bin"))
        self.assertEqual(leftovers(self.dst), [])
        self.stop(server)


class NoisyCable(Cable):
    CABLE = ["--baud", "115200", "--corrupt", "0.0003", "--drop", "0.00003", "--seed", "7"]

    def test_the_trace_shows_the_repairs_and_repeats_the_summary_counts(self):
        # The link layer: its parity repairs damage where it arrives, and only lost frames go again.
        path = self.write("noisy.bin", os.urandom(150 * 1024))
        trace = os.path.join(self.root, "send.trace")
        (ss, _, serr), (rs, _, rerr) = self.transfer([path], send_options=["--speed", "115200", "--trace", trace],
                                                     receive_options=["--speed", "115200"])
        self.assertEqual((ss, rs), (OK, OK), serr + rerr)
        self.assertSameFile(path, os.path.join(self.dst, "noisy.bin"))
        with open(trace) as f:
            lines = f.read().splitlines()
        sent = len([l for l in lines if " > LDATA " in l])
        again = len([l for l in lines if " > LDATA " in l and l.endswith(" resend")])
        repaired = sum(int(m) for m in re.findall(r" < LACK .* repaired (\d+)$", "\n".join(lines), re.M))
        m = re.search(r"link layer on: (\d+) frames sent, (\d+) again, (\d+) bytes repaired", serr)
        self.assertIsNotNone(m, serr)
        self.assertEqual((sent, again), (int(m.group(1)), int(m.group(2))))
        # The noise is enough to be seen: the receiver's parity repaired bytes of our frames.
        self.assertGreater(int(m.group(3)), 0, serr)
        self.assertGreaterEqual(int(m.group(3)), repaired)

    def test_the_trace_shows_the_retransmissions_the_summary_counts(self):
        path = self.write("noisy.bin", os.urandom(150 * 1024))
        trace = os.path.join(self.root, "send.trace")
        (ss, _, serr), (rs, _, rerr) = self.transfer([path],
                                                     send_options=["--speed", "115200", "--no-layer", "--trace", trace],
                                                     receive_options=["--speed", "115200", "--no-layer"])
        self.assertEqual((ss, rs), (OK, OK), serr + rerr)
        self.assertSameFile(path, os.path.join(self.dst, "noisy.bin"))
        with open(trace) as f:
            lines = f.read().splitlines()
        by_timeout = len([l for l in lines if l.endswith("retransmit timeout")])
        by_nak = len([l for l in lines if l.endswith("retransmit nak")])
        bad = len([l for l in lines if " < " in l and l.endswith("check bad")])
        m = re.search(r"link: \d+ frames sent, \d+ received, (\d+) damaged; "
                      r"retransmitted (\d+) after a time-out, (\d+) after a NAK", serr)
        self.assertIsNotNone(m, serr)
        self.assertEqual((bad, by_timeout, by_nak), tuple(int(g) for g in m.groups()))
        # The noise is enough to be seen: the sender resent frames the receiver asked for again.
        self.assertGreater(by_nak, 0, serr)


class HostileSender(Cable):
    """The sender is a Python client speaking the file protocol, and lies."""

    def sender(self):
        ports = os.path.join(self.root, "ports")
        os.makedirs(ports, exist_ok=True)
        if not os.path.lexists(ports + "/COM1"):
            os.symlink(self.a, ports + "/COM1")
        os.environ["ONDREL_PORT_DIR"] = ports
        link = ondrel.Dispatch("Ondrel.clsOnd")
        link.Port = 1
        link.TimeOut = 20
        link.ConnectDirect()
        return link

    def answer(self, link):
        deadline = time.time() + 20
        while time.time() < deadline:
            p = link.GetPacket()
            if p and p != b"P":
                return p
            time.sleep(0.01)
        self.fail("no answer from the receiver")

    @staticmethod
    def header(name, size, mode=0o644, mtime=1000000000):
        return b"F\x01" + struct.pack(">QIqI", size, mode, mtime, 0) + name

    def test_lies_leave_nothing_under_a_final_name(self):
        # name, announced size, data, checksum given (None: the data's own), refusal code expected
        cases = [
            (b"../evil", 4, b"evil", None, 1),
            (b"/tmp/evil-absolute", 4, b"evil", None, 1),
            (b"sub/evil", 4, b"evil", None, 1),
            (b"..", 4, b"evil", None, 1),
            (b"bell\x07name", 4, b"evil", None, 1),
            (b"csi\xc2\x9b2J", 4, b"evil", None, 1),  # U+009B, a terminal's CSI, in UTF-8
            (b"raw\x9b2J", 4, b"evil", None, 1),  # the same as one raw byte
            (b"", 4, b"evil", None, 1),
            (b"short", 10, b"only5", None, 4),  # fewer bytes than announced
            (b"long", 2, b"more than two", None, 4),  # more bytes than announced
            (b"wrongsum", 4, b"data", hashlib.sha256(b"other").digest(), 5),
        ]
        receiver = start(["receive", "--device", self.b, "-t", "20", self.dst])
        link = self.sender()
        try:
            for name, size, data, digest, code in cases:
                with self.subTest(name=name):
                    link.SendPacket(self.header(name, size))
                    reply = self.answer(link)
                    if code == 1:
                        self.assertEqual(reply[:2], b"X\x01")
                        continue
                    self.assertEqual(reply, b"R")
                    link.SendPacket(b"D" + data)
                    link.SendPacket(b"E" + (digest or hashlib.sha256(data).digest()))
                    reply = self.answer(link)
                    self.assertEqual(reply[:2], b"X" + bytes([code]), reply)
            link.SendPacket(b"Z")
            self.assertEqual(self.answer(link), b"Z")
        finally:
            link.Release()
        status, _, err = finish(receiver)
        self.assertEqual(status, NOT_DELIVERED, err)
        self.assertIn("0 of 11 files received, 8 refused, 3 not stored", err)
        self.assertIn('refused "../evil": name holds a path', err)
        self.assertIn('refused "/tmp/evil-absolute": absolute path', err)
        self.assertIn('refused "bell\\x07name": name holds control characters', err)
        self.assertIn('refused "csi\\xC2\\x9B2J": name holds control characters', err)
        self.assertIn('refused "raw\\x9B2J": name holds control characters', err)
        self.assertNotIn("\x9b", err)
        self.assertIn("size mismatch: announced 10 bytes, received 5", err)
        self.assertIn("checksum mismatch", err)
        self.assertEqual(os.listdir(self.dst), [])
        self.assertFalse(os.path.exists("/tmp/evil-absolute"))
        self.assertEqual(sorted(os.listdir(self.root)), ["a", "b", "dst", "ports", "src"])

    def test_the_receiving_users_umask_applies_and_odd_times_are_told(self):
        # The sender asks for world-writable files; the receiver's umask (027 here) takes its bits off, as cp
        # and scp do. A time beyond the file system's range is stored as the nearest it holds, with a word.
        probe = os.path.join(self.root, "probe")
        open(probe, "w").close()
        far = 1 << 40
        os.utime(probe, (far, far))
        clamps = os.stat(probe).st_mtime != far
        receiver = start(["receive", "--device", self.b, "-t", "20", self.dst], preexec_fn=lambda: os.umask(0o027))
        link = self.sender()
        try:
            for name, mode, mtime in [(b"open.txt", 0o666, 1000000000), (b"all.sh", 0o7777, 1000000000),
                                      (b"future.txt", 0o644, far)]:
                link.SendPacket(self.header(name, 2, mode=mode, mtime=mtime))
                self.assertEqual(self.answer(link), b"R")
                link.SendPacket(b"Dok")
                link.SendPacket(b"E" + hashlib.sha256(b"ok").digest())
                self.assertEqual(self.answer(link), b"A")
            link.SendPacket(b"Z")
            self.assertEqual(self.answer(link), b"Z")
        finally:
            link.Release()
        status, _, err = finish(receiver)
        self.assertEqual(status, OK, err)
        self.assertEqual(os.stat(os.path.join(self.dst, "open.txt")).st_mode & 0o7777, 0o640)
        self.assertEqual(os.stat(os.path.join(self.dst, "all.sh")).st_mode & 0o7777, 0o750)
        if clamps:
            self.assertIn('"future.txt": its modification time is beyond what the file system holds; stored as '
                          + str(int(os.stat(os.path.join(self.dst, "future.txt")).st_mtime)), err)

    def test_a_malformed_header_is_a_protocol_break(self):
        receiver = start(["receive", "--device", self.b, "-t", "20", self.dst])
        link = self.sender()
        try:
            link.SendPacket(b"F\x02" + self.header(b"v2.txt", 2)[2:])  # a version this receiver does not know
            self.assertEqual(self.answer(link)[:2], b"X\x06")
            status, _, err = finish(receiver)
        finally:
            link.Release()
        self.assertEqual(status, LINK, err)
        self.assertIn("the sender sent a malformed file header", err)
        self.assertEqual(os.listdir(self.dst), [])

    def test_a_stream_cut_off_in_the_middle_keeps_what_came_apart(self):
        # The first enquiry goes out 3 s after a connect begins: the time-out must be longer.
        receiver = start(["receive", "--device", self.b, "-t", "8", self.dst])
        link = self.sender()
        link.SendPacket(self.header(b"cut.bin", 100000))
        self.assertEqual(self.answer(link), b"R")
        for _ in range(5):
            link.SendPacket(b"D" + os.urandom(1000))
        partial = os.path.join(self.dst, ".cut.bin.partial")
        wait_for(lambda: os.path.exists(partial) and os.path.getsize(partial) == 5000)
        self.assertEqual(leftovers(self.dst), [".cut.bin.partial"])
        link.Release()  # the sender's server ends; the receiver hears nothing more
        status, _, err = finish(receiver)
        self.assertEqual(status, LINK, err)
        # What came is kept for a later transfer to go on from, never under the file's name.
        self.assertIn('"cut.bin" incomplete (5000 of 100000 bytes), kept as ".cut.bin.partial" to resume', err)
        self.assertIn("no packet from the sender for 8 s", err)
        self.assertEqual(os.listdir(self.dst), [".cut.bin.partial"])
        self.assertEqual(os.path.getsize(partial), 5000)

    def test_packets_out_of_turn_end_the_session(self):
        whole = [self.header(b"whole.bin", 105), b"D" + b"w" * 105]
        for packets, messages in [
            ([b"D" + b"x" * 10], ["the sender sent data outside a file"]),
            ([b"E" + bytes(32)], ["the sender ended a file it had not begun"]),
            ([b"hello"], ["not part of the file protocol"]),
            # Every byte came, but what ends the file is no check value: nothing was missing, it was unverifiable.
            (whole + [b"E" + bytes(10)], ['"whole.bin" not kept: the end of the file was malformed, so its 105 bytes '
                                          'could not be verified', 'the sender sent a malformed end of "whole.bin"']),
            (whole + [b"Z"], ['"whole.bin" not kept: 105 of 105 bytes came but not the end that verifies them',
                              'the sender ended the session inside "whole.bin"']),
        ]:
            with self.subTest(message=messages[0]):
                receiver = start(["receive", "--device", self.b, "-t", "20", self.dst])
                link = self.sender()
                try:
                    for p in packets:
                        link.SendPacket(p)
                    status, _, err = finish(receiver)
                finally:
                    link.Release()
                self.assertEqual(status, LINK, err)
                for message in messages:
                    self.assertIn(message, err)
                self.assertNotIn("incomplete", err)
                self.assertEqual(os.listdir(self.dst), [])


class HostileReceiver(Cable):
    """The receiver is a Python client speaking the file protocol, and lies."""

    def receiver(self):
        """The receiver's object on port 1 (the cable's end b), not yet connected."""
        ports = os.path.join(self.root, "ports")
        os.makedirs(ports, exist_ok=True)
        if not os.path.lexists(ports + "/COM1"):
            os.symlink(self.b, ports + "/COM1")
        os.environ["ONDREL_PORT_DIR"] = ports
        link = ondrel.Dispatch("Ondrel.clsOnd")
        link.Port = 1
        link.TimeOut = 20
        return link

    def packet(self, link, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            p = link.GetPacket()
            if p:
                return p
            time.sleep(0.01)
        self.fail("no packet from the sender")

    def until_end(self, link, sender):
        """Reads the data of a file up to its end, or until the sender has given up."""
        while sender.poll() is None:
            p = link.GetPacket()
            if p and p[:1] == b"E":
                return
            time.sleep(0.01)

    def connected(self, args):
        """ondrel send with args, linked to the Python receiver: the receiver waits for the call first, so that
        a short --timeout is not spent on the receiver's start."""
        link = self.receiver()
        errors = []

        def connect():
            try:
                link.ConnectDirect()
            except ondrel.AutomationError as e:
                errors.append(e)

        waiting = threading.Thread(target=connect)
        waiting.start()
        try:
            wait_open(link._server_pid, self.b)
            sender = start(["send", "--device", self.a, *args])
        finally:
            waiting.join()
        if errors:
            sender.kill()
            finish(sender)
            link.Release()
            raise errors[0]
        return sender, link

    def session(self, files, script):
        """Runs ondrel send on files against script(link, sender): the sender's status and its error output."""
        sender, link = self.connected(["-t", "20", *files])
        try:
            script(link, sender)
            status, _, err = finish(sender)
            return status, err
        finally:
            link.Release()

    def test_the_sender_answers_the_farewell_so_the_receiver_can_go_at_once(self):
        path = self.write("one", b"x")

        def script(link, sender):
            self.assertEqual(self.packet(link)[:1], b"F")
            link.SendPacket(b"R")
            self.assertEqual(self.packet(link), b"Dx")
            self.assertEqual(self.packet(link), b"E" + hashlib.sha256(b"x").digest())
            link.SendPacket(b"A")
            self.assertEqual(self.packet(link), b"Z")
            link.SendPacket(b"Z")
            # The sender's last word: the farewell has come, nothing needs to be sent again.
            self.assertEqual(self.packet(link), b"Z")

        status, err = self.session([path], script)
        self.assertEqual(status, OK, err)
        self.assertNotIn("did not say goodbye", err)

    def test_texts_from_the_receiver_reach_the_terminal_escaped(self):
        escapes = b"\x1b]0;owned\x07\x1b[2J\xc2\x9b" + b"31m"
        files = [self.write("one.txt", b"one"), self.write("two.txt", b"two")]

        def script(link, sender):
            self.packet(link)
            link.SendPacket(b"X\x02" + escapes)  # refuses the first at its header
            self.packet(link)
            link.SendPacket(b"R")
            self.until_end(link, sender)
            link.SendPacket(b"X\x05" + escapes)  # and the second's data
            self.assertEqual(self.packet(link), b"Z")
            link.SendPacket(b"Z")

        status, err = self.session(files, script)
        self.assertEqual(status, NOT_DELIVERED, err)
        self.assertNotIn("\x1b", err)
        self.assertNotIn("\x07", err)
        self.assertNotIn("\u009b", err)
        shown = "\\x1B]0;owned\\x07\\x1B[2J\\xC2\\x9B31m"
        self.assertIn("one.txt refused by the receiver: " + shown, err)
        self.assertIn("two.txt not stored by the receiver: " + shown, err)

    def test_an_early_acceptance_is_not_a_delivery(self):
        # "A" before the data, the real verdict (a refusal) after the end: both orders in which the sender may
        # see them end the session as broken, with nothing counted as delivered.
        path = self.write("f.txt", b"x" * 33)
        for pause in (0, 1):
            with self.subTest(pause=pause):
                def script(link, sender):
                    self.packet(link)
                    link.SendPacket(b"R")
                    if pause:
                        time.sleep(pause)  # the data and the end are on their way: "A" comes after them
                    link.SendPacket(b"A")
                    self.until_end(link, sender)
                    link.SendPacket(b"X\x05checksum mismatch")

                status, err = self.session([path], script)
                self.assertEqual(status, LINK, err)
                self.assertIn("0 of 1 files delivered", err)

    def test_each_file_gets_one_line_once_its_fate_is_known(self):
        # A script reads the sender's lines as each file's fate: a file the receiver said it stored is told as
        # sent only once the receiver's next answer is in step, and a line is never taken back by a second one.
        files = [self.write(name, b"xy") for name in ("a.txt", "b.txt", "c.txt")]

        def accept(link, data=b"xy", before_ready=lambda: None):
            self.assertEqual(self.packet(link)[:1], b"F")
            before_ready()
            link.SendPacket(b"R")
            self.assertEqual(self.packet(link), b"D" + data)
            self.assertEqual(self.packet(link)[:1], b"E")
            link.SendPacket(b"A")

        def late_refusal(link, sender):
            accept(link)
            self.packet(link)
            link.SendPacket(b"X\x02exists")
            accept(link)
            self.assertEqual(self.packet(link), b"Z")
            link.SendPacket(b"X\x05checksum mismatch")  # the verdict of c.txt, after its acceptance

        def out_of_step_at_a_header(link, sender):
            accept(link)
            self.packet(link)
            link.SendPacket(b"hello")

        def silent_at_a_header(link, sender):
            accept(link)
            self.packet(link)
            sender.wait(timeout=60)

        def keeps_a_changed_file(link, sender):
            # a.txt is rewritten after its header went, so its end cannot match; the receiver keeps it anyway.
            # Its modification time is set apart: a rewrite within the same clock tick could leave it as it was.
            accept(link, b"zz", lambda: write_file(self.src, "a.txt", b"zz", mtime_ns=10 ** 18))
            accept(link)
            accept(link)
            self.assertEqual(self.packet(link), b"Z")
            link.SendPacket(b"Z")

        for script, status_expected, lines in [
            (late_refusal, LINK, ["sent a.txt (2 bytes)", "b.txt refused by the receiver: exists",
                                  "c.txt not confirmed: the receiver's answers are out of step"]),
            (out_of_step_at_a_header, LINK,
             ["a.txt not confirmed: the receiver's answers are out of step",
              'b.txt not delivered: the receiver answered a file with a packet of kind "h"',
              "c.txt not sent: the session ended before its turn"]),
            # Silence is no sign of an answer out of step: the acceptance before it stands.
            (silent_at_a_header, LINK, ["sent a.txt (2 bytes)",
                                        "b.txt not delivered: no answer from the receiver for 4 s",
                                        "c.txt not sent: the session ended before its turn"]),
            (keeps_a_changed_file, LOCAL, [files[0] + " changed while it was sent, yet the receiver says it kept it",
                                           "sent b.txt (2 bytes)", "sent c.txt (2 bytes)"]),
        ]:
            with self.subTest(script=script.__name__):
                sender, link = self.connected(["-t", "4", *files])
                try:
                    script(link, sender)
                    status, _, err = finish(sender)
                finally:
                    link.Release()
                self.assertEqual(status, status_expected, err)
                for path, line in zip(files, lines):
                    name = os.path.basename(path)
                    self.assertEqual([l for l in err.splitlines() if name in l], ["ondrel: " + line], err)

    def test_receipts_after_the_end_do_not_hold_the_sender(self):
        path = self.write("f.txt", b"x" * 33)
        sender, link = self.connected(["-t", "4", path])
        try:
            self.packet(link)
            link.SendPacket(b"R")
            self.until_end(link, sender)
            started = time.monotonic()
            while sender.poll() is None and time.monotonic() - started < 40:
                link.SendPacket(b"P")
                time.sleep(2)
            status, _, err = finish(sender)
            elapsed = time.monotonic() - started
        finally:
            link.Release()
        self.assertEqual(status, LINK, err)
        self.assertIn("no answer from the receiver for 4 s", err)
        # 4 s and the time a full send window takes at 19200 bit/s (4.3 s), not 40 s of receipts.
        self.assertLess(elapsed, 20, err)

    def test_a_receiver_silent_on_the_link_ends_the_sender_after_its_timeout(self):
        # The receiver's server stops: no acknowledgement comes, the sender's window fills, and SendPacket
        # would wait the link's own 30 s.
        path = self.write("big.bin", os.urandom(64 * 1024))
        sender, link = self.connected(["-t", "4", path])
        try:
            self.packet(link)
            link.SendPacket(b"R")
            self.packet(link)
            os.kill(link._server_pid, signal.SIGSTOP)
            started = time.monotonic()
            status, _, err = finish(sender)
            elapsed = time.monotonic() - started
        finally:
            os.kill(link._server_pid, signal.SIGCONT)
            link.Release()
        self.assertEqual(status, LINK, err)
        self.assertIn("the other end took no packet for 4 s", err)
        self.assertLess(elapsed, 20, err)


class Modems(unittest.TestCase):
    def test_files_through_two_modem_emulators(self):
        with tempfile.TemporaryDirectory() as root:
            modems = []
            try:
                for name, number in (("ma", "3001"), ("mb", "3002")):
                    m = subprocess.Popen([os.environ["ONDREL_MODEM"], "--link", root + "/" + name, "--number", number,
                                          "--exchange", root + "/exchange", "--connect-speed", "921600"],
                                         stdout=subprocess.PIPE, text=True)
                    modems.append(m)
                    self.assertTrue(readline(m.stdout).startswith("ready"))
                src = os.path.join(root, "src")
                os.mkdir(src)
                files = sample_files(src)
                dst = os.path.join(root, "dst")
                os.mkdir(dst)
                # The ports run as fast as the modems' line: the ends count each byte's time at the port's speed.
                speed = ["--speed", "921600"]
                receiver = start(["receive", "--device", root + "/mb", "--answer", "-t", "60", *speed, dst])
                wait_open(receiver.pid, root + "/mb")
                sender = start(["send", "--device", root + "/ma", "--dial", "3002", "-t", "60", *speed, *files])
                (ss, _, serr), (rs, _, rerr) = finish(sender), finish(receiver)
                self.assertEqual((ss, rs), (OK, OK), serr + rerr)
                self.assertIn("at 921600 bit/s", serr)
                for path in files:
                    assert_same_file(self, path, os.path.join(dst, os.path.basename(path)))
                self.assertEqual(leftovers(dst), [])
            finally:
                for m in modems:
                    m.send_signal(signal.SIGTERM)
                    m.communicate()


    def test_a_serving_end_answers_two_calls_in_a_row(self):
        with tempfile.TemporaryDirectory() as root:
            modems = []
            server = None
            try:
                for name, number in (("ma", "3001"), ("mb", "3002")):
                    m = subprocess.Popen([os.environ["ONDREL_MODEM"], "--link", root + "/" + name, "--number", number,
                                          "--exchange", root + "/exchange", "--connect-speed", "921600"],
                                         stdout=subprocess.PIPE, text=True)
                    modems.append(m)
                    self.assertTrue(readline(m.stdout).startswith("ready"))
                served = os.path.join(root, "served")
                os.mkdir(served)
                files = [write_file(served, "first.csv", os.urandom(30000)),
                         write_file(served, "second.csv", os.urandom(20000))]
                here = os.path.join(root, "here")
                os.mkdir(here)
                log = os.path.join(root, "serve.log")
                speed = ["--speed", "921600"]
                server = start(["serve", "--device", root + "/mb", "--answer", "-t", "20", *speed, "--log", log,
                                served])
                for path in files:
                    wait_open(server.pid, root + "/mb")
                    caller = run(["get", "--device", root + "/ma", "--dial", "3002", "-t", "60", *speed,
                                  os.path.basename(path)], cwd=here)
                    self.assertEqual(caller.returncode, OK, caller.stderr + trace_text(log))
                    assert_same_file(self, path, os.path.join(here, os.path.basename(path)))
                server.send_signal(signal.SIGTERM)
                status, _, _ = finish(server)
                text = trace_text(log)
                self.assertEqual(status, OK, text)
                self.assertEqual(len(re.findall(r"session \d+ ended: the caller said goodbye", text)), 2, text)
                self.assertIn("at 921600 bit/s", text)
            finally:
                if server and server.poll() is None:
                    server.kill()
                    server.communicate()
                for m in modems:
                    m.send_signal(signal.SIGTERM)
                    m.communicate()


    def test_a_get_cut_off_by_a_lost_call_goes_on_in_the_next_call(self):
        with tempfile.TemporaryDirectory() as root:
            modems = {}
            server = None

            def modem(name, number):
                m = subprocess.Popen([os.environ["ONDREL_MODEM"], "--link", root + "/" + name, "--number", number,
                                      "--exchange", root + "/exchange", "--connect-speed", "115200"],
                                     stdout=subprocess.PIPE, text=True)
                modems[name] = m
                self.assertTrue(readline(m.stdout).startswith("ready"))

            try:
                modem("mb", "3002")
                modem("ma", "3001")
                served = os.path.join(root, "served")
                os.mkdir(served)
                path = write_file(served, "day.bin", os.urandom(300 * 1024), mtime_ns=1650000000000000000)
                here = os.path.join(root, "here")
                os.mkdir(here)
                log = os.path.join(root, "serve.log")
                speed = ["--speed", "115200"]
                server = start(["serve", "--device", root + "/mb", "--answer", "-t", "8", *speed, "--log", log,
                                served])
                wait_open(server.pid, root + "/mb")
                caller = start(["get", "--device", root + "/ma", "--dial", "3002", "-t", "8", *speed, "day.bin"],
                               cwd=here)
                partial = os.path.join(here, ".day.bin.partial")
                wait_for(lambda: os.path.exists(partial) and os.path.getsize(partial) > 50 * 1024, "the get", 120)
                # The caller's modem is gone: the call is lost in the middle of the file.
                lost = modems.pop("ma")
                lost.kill()
                lost.communicate()
                status, _, err = finish(caller)
                self.assertEqual(status, LINK, err)
                kept = os.path.getsize(partial)
                self.assertLess(kept, 300 * 1024)
                modem("mc", "3003")
                wait_for(lambda: "session 1 ended" in trace_text(log), "the end of the lost call", 120)
                wait_open(server.pid, root + "/mb")
                caller = run(["get", "--device", root + "/mc", "--dial", "3002", "-t", "60", *speed, "day.bin"],
                             cwd=here)
                self.assertEqual(caller.returncode, OK, caller.stderr + trace_text(log))
                self.assertIn("resuming day.bin at %d of %d bytes" % (kept, 300 * 1024), caller.stderr)
                assert_same_file(self, path, os.path.join(here, "day.bin"))
                self.assertEqual(leftovers(here), [])
            finally:
                if server and server.poll() is None:
                    server.send_signal(signal.SIGTERM)
                    server.communicate()
                for m in modems.values():
                    m.send_signal(signal.SIGTERM)
                    m.communicate()


class CommandLine(unittest.TestCase):
    def test_help_for_every_command(self):
        for args in (["--help"], ["send", "--help"], ["receive", "--help"], ["chat", "--help"], ["ports", "--help"],
                     ["help", "receive"], ["serve", "--help"], ["get", "--help"], ["put", "--help"], ["ls", "--help"],
                     ["rm", "--help"], ["shell", "--help"]):
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.returncode, OK)
                self.assertTrue(r.stdout.startswith("Usage: ondrel"), r.stdout)
                self.assertIn("Exit status:", r.stdout)
        self.assertIn("--overwrite", run(["receive", "--help"]).stdout)
        self.assertNotIn("--overwrite", run(["send", "--help"]).stdout)
        self.assertIn("--allow-put", run(["serve", "--help"]).stdout)
        self.assertNotIn("--allow-put", run(["get", "--help"]).stdout)
        self.assertIn("--no-resume", run(["get", "--help"]).stdout)

    def test_usage_errors_say_what_is_wrong(self):
        for args, message in [
            ([], "no command given"),
            (["fly"], "unknown command 'fly'"),
            # A mistyped command asked for its help is still a mistake, not the general help and success.
            (["fly", "--help"], "unknown command 'fly'"),
            (["--help", "fly"], "unknown command 'fly'"),
            (["help", "fly"], "unknown command 'fly'"),
            (["send"], "needs at least one FILE"),
            (["send", "--bogus", "x"], "unknown option '--bogus'"),
            (["send", "--port"], "needs a value"),
            (["send", "--port", "0", "x"], "invalid port '0'"),
            (["send", "--speed", "fast", "x"], "invalid speed 'fast'"),
            (["send", "--port", "2", "--device", "/dev/null", "x"], "either --port or --device"),
            (["send", "--dial", "1", "--answer", "x"], "only one of --direct, --dial and --answer"),
            (["send", "--overwrite", "x"], "--overwrite belongs to 'ondrel receive'"),
            (["receive", "a", "b"], "one folder at most"),
            (["ports", "extra"], "takes no arguments"),
        ]:
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.returncode, USAGE, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(r.stdout, "")

    def test_local_file_errors_stop_before_any_link(self):
        with tempfile.TemporaryDirectory() as root:
            # A FIFO with no writer: opening it to read waited for one, for ever.
            os.mkfifo(root + "/fifo")
            for args, message in [
                (["send", "-t", "1", root + "/missing"], "cannot read " + root + "/missing"),
                (["send", "-t", "1", root], "is not a regular file"),
                (["send", "-t", "1", root + "/fifo"], "is not a regular file"),
                (["put", "-t", "1", root + "/fifo"], "is not a regular file"),
                (["receive", "-t", "1", root + "/missing"], "cannot use the folder"),
                (["serve", "-t", "1", root + "/missing"], "cannot use the folder"),
                (["get", "-t", "1", "../up"], 'cannot get "../up": name holds a path'),
            ]:
                with self.subTest(args=args):
                    r = run(args)
                    self.assertEqual(r.returncode, LOCAL, r.stderr)
                    self.assertIn(message, r.stderr)

    def test_no_peer_is_a_link_failure(self):
        """Nobody at the cable's other end, nobody calling the modem: --timeout ends each wait."""
        with tempfile.TemporaryDirectory() as root:
            cable = subprocess.Popen([os.environ["ONDREL_NULLMODEM"], "--link-a", root + "/a", "--link-b",
                                      root + "/b"], stdout=subprocess.PIPE, text=True)
            modem = subprocess.Popen([os.environ["ONDREL_MODEM"], "--link", root + "/m", "--number", "3001",
                                      "--exchange", root + "/exchange"], stdout=subprocess.PIPE, text=True)
            try:
                readline(cable.stdout)
                readline(modem.stdout)
                for mode, device, message in [
                    ("--direct", root + "/a", "Timed out."),
                    ("--answer", root + "/m", "no call came within 2 s"),
                ]:
                    with self.subTest(mode=mode):
                        # Well beyond the 2 s asked for: a wait that --timeout does not end runs into it.
                        r = subprocess.run([CLI, "receive", "--device", device, mode, "-t", "2", root],
                                           capture_output=True, text=True, timeout=60)
                        self.assertEqual(r.returncode, LINK, r.stderr)
                        self.assertIn("no link on port 1 (" + device + ")", r.stderr)
                        self.assertIn(message, r.stderr)
                        self.assertIn("0 of 0 files received; 0 bytes in 0.0 s", r.stderr)
            finally:
                for tool in (cable, modem):
                    tool.send_signal(signal.SIGTERM)
                    tool.communicate()


class Chat(Cable):
    def test_lines_cross_and_end_of_input_disconnects(self):
        b = subprocess.Popen([CLI, "chat", "--device", self.b, "-t", "20"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        a = subprocess.Popen([CLI, "chat", "--device", self.a, "-t", "20"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        a.stdin.write("hello from a\n\nsecond line\n")
        a.stdin.flush()
        line = readline(b.stdout)
        self.assertEqual(line, "hello from a\n")
        self.assertEqual(readline(b.stdout), " \n")
        self.assertEqual(readline(b.stdout), "second line\n")
        b.stdin.write("reply from b\n")
        b.stdin.flush()
        self.assertEqual(readline(a.stdout), "reply from b\n")
        a.stdin.close()
        self.assertEqual(a.wait(timeout=30), OK)
        b.send_signal(signal.SIGINT)  # Ctrl-C ends a chat cleanly too
        self.assertEqual(b.wait(timeout=30), OK)
        self.assertIn("disconnected", a.stderr.read())
        self.assertIn("disconnected", b.stderr.read())
        for p in (a, b):
            p.stdout.close()
            p.stderr.close()
            if not p.stdin.closed:
                p.stdin.close()


class Ports(Cable):
    def test_port_directory_entries_with_their_state(self):
        ports = os.path.join(self.root, "ports")
        os.mkdir(ports)
        os.symlink(self.a, ports + "/COM3")
        os.symlink(self.root + "/nothing", ports + "/COM7")
        env = dict(os.environ, ONDREL_PORT_DIR=ports)
        r = run(["ports"], env=env)
        self.assertEqual(r.returncode, OK, r.stderr)
        rows = {l.split()[0]: l for l in r.stdout.splitlines()[1:]}
        self.assertIn(self.a, rows["3"])
        self.assertIn("free", rows["3"])
        self.assertIn("cannot open: No such file or directory", rows["7"])
        # A port another program holds shows as in use.
        fd = os.open(self.a, os.O_RDWR | os.O_NOCTTY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            rows = {l.split()[0]: l for l in run(["ports"], env=env).stdout.splitlines()[1:]}
            self.assertIn("in use", rows["3"])
        finally:
            os.close(fd)


if __name__ == "__main__":
    unittest.main(verbosity=2)
