"""Two server processes joined by the null-modem tool, driven by Python clients: connecting, packets both ways,
the errors a client can provoke, disconnecting, and the lifetime of objects and their server processes.

Run by ctest with ONDREL_REGISTRY (the build tree's), ONDREL_NULLMODEM (the tool) and PYTHONPATH (python/).
"""

import os
import pathlib
import pty
import re
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time
import tty
import unittest

import ondrel

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import awaiting  # noqa: E402

BASE = -2147221504
SOURCE = "Ondrel.frmOnd"


def wait_port_open(pid, port):
    """Waits until process pid has port N of the port directory open (its connect is under way)."""
    awaiting.wait_open(pid, os.path.join(os.environ["ONDREL_PORT_DIR"], "COM%d" % port))


def wait_in_thread(link):
    """Starts a thread in wait_packet on link and returns once the wait is under way in the server; the
    outcome list gets the packet or the error number."""
    outcome = []

    def wait():
        try:
            outcome.append(link.wait_packet())
        except ondrel.AutomationError as e:
            outcome.append(e.number)

    t = threading.Thread(target=wait)
    awaiting.start_in_server(link._server_pid, link._channel.sock, t.start)
    return t, outcome


class NullModemCase(unittest.TestCase):
    """Ports 1 and 2 are the two ends of an unpaced null-modem cable."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        os.environ["ONDREL_PORT_DIR"] = self.dir.name
        self.cable = subprocess.Popen(
            [os.environ["ONDREL_NULLMODEM"], "--link-a", self.dir.name + "/COM1", "--link-b", self.dir.name + "/COM2"],
            stdout=subprocess.PIPE, text=True)
        self.assertTrue(self.cable.stdout.readline().startswith("ready"))
        self.objects = []

    def tearDown(self):
        for o in self.objects:
            o.Release()
        self.cable.send_signal(signal.SIGTERM)
        self.cable.communicate()
        self.dir.cleanup()

    def make(self, port, trace=None):
        """An object on port; with trace, its server writes a line trace to that file."""
        if trace:
            os.environ["ONDREL_TRACE"] = trace
        try:
            link = ondrel.Dispatch("Ondrel.clsOnd")
        finally:
            if trace:
                del os.environ["ONDREL_TRACE"]
        self.objects.append(link)
        link.Port = port
        return link

    def assertRaisesAutomation(self, number, description, call, *args, source=SOURCE):
        with self.assertRaises(ondrel.AutomationError) as caught:
            call(*args)
        self.assertEqual((caught.exception.number, caught.exception.source, caught.exception.description),
                         (number, source, description))

    def connect_both(self, a, b):
        errors = []

        def connect(link):
            try:
                link.ConnectDirect()
            except ondrel.AutomationError as e:
                errors.append(e)

        t = threading.Thread(target=connect, args=(b,))
        t.start()
        connect(a)
        t.join()
        self.assertEqual(errors, [])

    def receive(self, link, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            p = link.GetPacket()
            if p:
                return p
            time.sleep(0.005)
        self.fail("no packet arrived")


class LinkThroughTheCable(NullModemCase):
    def test_connect_exchange_errors_and_disconnect(self):
        a, b = self.make(1), self.make(2)
        self.connect_both(a, b)

        a.SendPacket(b"abc")
        self.assertEqual(self.receive(b), b"abc")
        b.SendPacket("x\x10y\xff")  # a str of characters below 256 is the same bytes
        self.assertEqual(self.receive(a), b"x\x10y\xff")
        big = bytes(range(256)) * 4
        a.SendPacket(big)
        self.assertEqual(self.receive(b), big)
        self.assertEqual(a.GetPacket(), b"")

        # Refused input leaves the link open.
        self.assertRaisesAutomation(BASE + 711, "Packet too long. Maximum length is 1024", a.SendPacket, big + b"!")
        self.assertRaisesAutomation(BASE + 602, "Invalid property value.", setattr, a, "Port", 0)
        self.assertRaisesAutomation(BASE + 602, "Invalid property value.", setattr, a, "TimeOut", 0)
        self.assertRaisesAutomation(BASE + 700, "Can't perform function. Port already open.", a.ConnectDirect)
        with self.assertRaises(ValueError):
            a.SendPacket("\u0100")
        # None is no packet: a type mismatch, and nothing is sent.
        self.assertRaisesAutomation(ondrel.DISP_E_TYPEMISMATCH, "Type mismatch.", a.SendPacket, None,
                                    source=ondrel.HOST_SOURCE)
        self.assertRaisesAutomation(ondrel.DISP_E_TYPEMISMATCH, "Type mismatch.", lambda: a.SendPacket(p=None),
                                    source=ondrel.HOST_SOURCE)
        b.SendPacket(b"still open")
        self.assertEqual(self.receive(a), b"still open")
        self.assertEqual(b.GetPacket(), b"")  # the refused None sent nothing

        a.Disconnect()
        closed = "Can't perform function. Port closed."
        self.assertRaisesAutomation(BASE + 701, closed, a.SendPacket, b"x" * 2000)  # the port test comes first
        self.assertRaisesAutomation(BASE + 701, closed, a.GetPacket)
        b.Disconnect()

    def test_connect_failures(self):
        a = self.make(1)  # nobody on port 2
        a.TimeOut = 1
        self.assertRaisesAutomation(BASE + 708, "Timed out.", a.ConnectDirect)
        self.assertRaisesAutomation(BASE + 701, "Can't perform function. Port closed.", a.GetPacket)
        a.Port = 9  # names no device
        self.assertRaisesAutomation(BASE + 601, "Serial port error. (8002)", a.ConnectDirect)
        # Why it did not open travels beside the fixed text: the device, where the entry leads, the reason.
        os.symlink("/nonexistent/ttyUSB3", self.dir.name + "/COM7")
        a.Port = 7
        with self.assertRaises(ondrel.AutomationError) as caught:
            a.ConnectDirect()
        detail = self.dir.name + "/COM7 -> /nonexistent/ttyUSB3: No such file or directory"
        self.assertEqual((caught.exception.description, caught.exception.detail),
                         ("Serial port error. (8002)", detail))
        self.assertEqual(str(caught.exception),
                         "Serial port error. (8002) (%d, Ondrel.frmOnd): %s" % (BASE + 601, detail))
        with self.assertRaises(ondrel.AutomationError) as caught:
            a.Port = 0
        self.assertEqual(caught.exception.detail, "")

    def test_wait_packet(self):
        trace = pathlib.Path(self.dir.name, "b.trace")  # what b's server has read off the line
        a, b = self.make(1), self.make(2, trace=str(trace))
        self.connect_both(a, b)
        # Nothing comes: None once the time has passed (a wait that ignored its time would run on for ever).
        start = time.monotonic()
        self.assertIsNone(b.wait_packet(0.2))
        self.assertGreaterEqual(time.monotonic() - start, 0.2)
        self.assertIsNone(b.wait_packet(0))
        # A packet sent while the client waits is returned, and so is one already waiting.
        threading.Timer(0.3, a.SendPacket, (b"late",)).start()
        self.assertEqual(b.wait_packet(10), b"late")
        a.SendPacket(b"queued")
        awaiting.wait_for(lambda: re.search(r"< DATA seq \d ack \d len 6 check good", trace.read_text()),
                          "the packet read by b", timeout=10)
        self.assertEqual(b.wait_packet(10), b"queued")
        # A dropped link is raised as GetPacket raises it.
        b.Disconnect()
        self.assertRaisesAutomation(BASE + 701, "Can't perform function. Port closed.", b.wait_packet, 1)

    def test_wait_packet_waits_in_the_server_while_other_threads_call(self):
        a, b = self.make(1), self.make(2)
        self.connect_both(a, b)
        # Each object: a thread receives with wait_packet while this thread sends on the same object and
        # reads its properties.
        count = 60
        received = {a: [], b: []}
        errors = []

        def receive(link):
            try:
                while len(received[link]) < count:
                    p = link.wait_packet(20)
                    if p is None:
                        errors.append("nothing came")
                        return
                    received[link].append(p)
            except ondrel.AutomationError as e:
                errors.append(e)

        threads = [threading.Thread(target=receive, args=(link,)) for link in (a, b)]
        for t in threads:
            t.start()
        for i in range(count):
            a.SendPacket(b"a%d" % i)
            b.SendPacket(b"b%d" % i)
            self.assertEqual((a.Port, b.Port), (1, 2))
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        self.assertEqual(received[a], [b"b%d" % i for i in range(count)])
        self.assertEqual(received[b], [b"a%d" % i for i in range(count)])

        # Waiting for ever is made of bounded waits in the server: two end empty, and the packet is sent as the
        # third begins.
        calls = []
        original = ondrel.Dispatch._call
        # A client that waited in one call for ever would get its packet only from this, and fail below.
        fallback = threading.Timer(20, a.SendPacket, (b"after a while",))

        def counting(link, m, args, kwargs):
            if link is b:
                calls.append((m.name, args))
                if len(calls) == 3:
                    fallback.cancel()
                    threading.Thread(target=a.SendPacket, args=(b"after a while",)).start()
            return original(link, m, args, kwargs)

        slice_ms = ondrel._WAIT_SLICE_MS
        try:
            ondrel._WAIT_SLICE_MS = 100
            ondrel.Dispatch._call = counting
            fallback.start()
            self.assertEqual(b.wait_packet(), b"after a while")
        finally:
            fallback.cancel()
            ondrel.Dispatch._call = original
            ondrel._WAIT_SLICE_MS = slice_ms
        self.assertGreaterEqual(len(calls), 3)
        self.assertTrue(all(call == ("WaitPacket", (100,)) for call in calls), calls)

        # Refused time-outs.
        self.assertRaisesAutomation(BASE + 602, "Invalid property value.", b.WaitPacket, -1)
        self.assertRaisesAutomation(BASE + 602, "Invalid property value.", b.WaitPacket, 3600 * 1000 + 1)

        # The link dropping while a thread waits fails the wait at once.
        t, outcome = wait_in_thread(b)
        b.Disconnect()
        t.join(10)
        self.assertEqual(outcome, [BASE + 701])

    def test_release_or_a_killed_client_ends_a_wait_for_a_packet(self):
        a, b = self.make(1), self.make(2)
        self.connect_both(a, b)
        pid = b._server_pid
        t, outcome = wait_in_thread(b)
        b.Release()
        t.join(10)
        self.assertTrue(awaiting.process_gone(pid, timeout=0))  # gone when Release returned
        self.assertIn(outcome[0], (BASE + 701, ondrel.RPC_E_DISCONNECTED))

        # A client process killed while it waits: its server ends.
        client = subprocess.Popen(
            [sys.executable, "-c",
             "import sys\n"
             "sys.path.insert(0, sys.argv[1])\n"
             "import ondrel, e2e_link_test\n"
             "link = ondrel.Dispatch('Ondrel.clsOnd')\n"
             "link.Port = 2\n"
             "link.ConnectDirect()\n"
             "e2e_link_test.wait_in_thread(link)\n"
             "print(link._server_pid, flush=True)\n",
             os.path.dirname(os.path.abspath(__file__))],
            stdout=subprocess.PIPE, text=True)
        a.Disconnect()
        a.ConnectDirect()
        pid = int(client.stdout.readline())
        client.kill()
        client.communicate()
        self.assertTrue(awaiting.process_gone(pid))

    def test_properties_are_str_and_objects_independent(self):
        a, b = self.make(1), self.make(2)
        self.assertNotEqual(a._server_pid, b._server_pid)
        a.TitleBar = "Caf\xe9"
        a.phonenumber = "555 0100"  # names resolve without regard to case
        self.assertEqual((a.TitleBar, a.PhoneNumber), ("Caf\xe9", "555 0100"))
        self.assertEqual((b.Port, b.TitleBar, b.PhoneNumber), (2, "Ondrel Protocol", ""))
        self.assertIsInstance(b.Dial, str)
        with self.assertRaises(ondrel.UnknownNameError) as caught:
            a.Connect()
        self.assertEqual(caught.exception.number, ondrel.DISP_E_UNKNOWNNAME)
        self.assertFalse(hasattr(a, "NoSuchMember"))
        self.assertEqual(a._get_ids_of_names("SENDPACKET", "P"), [0x600300B0, 0])
        with self.assertRaises(ondrel.AutomationError) as caught:
            a._invoke(0, ondrel.PROPERTYGET | ondrel.METHOD)
        self.assertEqual(caught.exception.number, ondrel.DISP_E_MEMBERNOTFOUND)

    def test_release_during_a_wait_ends_the_process_and_frees_the_port(self):
        a = ondrel.Dispatch("Ondrel.clsOnd")
        a.Port = 1
        pid = a._server_pid
        outcome = []

        def wait():
            try:
                a.ConnectDirect()
            except ondrel.AutomationError as e:
                outcome.append(e.number)

        t = threading.Thread(target=wait)
        t.start()
        wait_port_open(pid, 1)
        a.Release()
        t.join()
        self.assertTrue(awaiting.process_gone(pid, timeout=0))  # gone when Release returned
        self.assertIn(outcome[0], (BASE + 701, ondrel.RPC_E_DISCONNECTED))
        # The next object takes the same port at once.
        c, b = self.make(1), self.make(2)
        self.connect_both(c, b)
        c.SendPacket(b"again")
        self.assertEqual(self.receive(b), b"again")

    def test_with_block_and_a_killed_server(self):
        with ondrel.Dispatch("Ondrel.clsOnd") as link:
            pid = link._server_pid
            self.assertEqual(link.Port, 1)
        self.assertTrue(awaiting.process_gone(pid, timeout=0))
        self.assertRaisesAutomation(ondrel.RPC_E_DISCONNECTED, "The object invoked has disconnected from its clients.",
                                    getattr, link, "Port", source=ondrel.HOST_SOURCE)

        link = self.make(1)
        os.kill(link._server_pid, signal.SIGKILL)
        self.assertRaisesAutomation(ondrel.RPC_E_DISCONNECTED, "The object invoked has disconnected from its clients.",
                                    link.ConnectDirect, source=ondrel.HOST_SOURCE)

    def test_ctrl_c_at_the_clients_terminal_does_not_reach_the_server(self):
        # The client runs in a process group of its own (as at a terminal) and catches SIGINT; the signal goes to
        # its whole group while ConnectDirect waits. The server, in a session of its own, keeps serving.
        client = subprocess.Popen(
            [sys.executable, "-c",
             "import ondrel, signal, sys\n"
             "seen = []\n"
             "signal.signal(signal.SIGINT, lambda *a: seen.append(1))\n"
             "link = ondrel.Dispatch('Ondrel.clsOnd')\n"
             "link.Port = 1\n"
             "link.TimeOut = 2\n"
             "print('waiting', link._server_pid, flush=True)\n"
             "try:\n"
             "    link.ConnectDirect()\n"
             "except ondrel.AutomationError as e:\n"
             "    print(e.description)\n"
             "print(link.Port, len(seen))\n"
             "link.Release()\n"],
            stdout=subprocess.PIPE, text=True, start_new_session=True)
        said, server_pid = client.stdout.readline().split()
        self.assertEqual(said, "waiting")
        wait_port_open(int(server_pid), 1)
        os.killpg(client.pid, signal.SIGINT)
        out, _ = client.communicate(timeout=30)
        self.assertEqual(out, "Timed out.\n1 1\n")
        self.assertEqual(client.returncode, 0)

    def test_a_killed_client_ends_its_server(self):
        client = subprocess.Popen(
            [sys.executable, "-c",
             "import ondrel, sys, time\n"
             "link = ondrel.Dispatch('Ondrel.clsOnd')\n"
             "link.Port = 1\n"
             "print(link._server_pid, flush=True)\n"
             "link.ConnectDirect()\n"],
            stdout=subprocess.PIPE, text=True)
        pid = int(client.stdout.readline())
        client.kill()
        client.communicate()
        self.assertTrue(awaiting.process_gone(pid))


class SlowPacedCable(NullModemCase):
    """A cable of pseudo-terminals paced at 1200 bit/s: each end's pseudo-terminal takes a frame at once and
    reports it gone, while the cable needs 17 s to carry a full frame of DLE bytes (each one doubled)."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        os.environ["ONDREL_PORT_DIR"] = self.dir.name
        self.cable = subprocess.Popen(
            [os.environ["ONDREL_NULLMODEM"], "--link-a", self.dir.name + "/COM1", "--link-b", self.dir.name + "/COM2",
             "--baud", "1200"], stdout=subprocess.PIPE, text=True)
        self.assertTrue(self.cable.stdout.readline().startswith("ready"))
        self.objects = []

    def test_full_frames_are_sent_once(self):
        traces = {name: os.path.join(self.dir.name, name + ".trace") for name in ("a", "b")}
        a, b = self.make(1, trace=traces["a"]), self.make(2, trace=traces["b"])
        for link in (a, b):
            link.Speed = 1200
            link.TimeOut = 30
        self.connect_both(a, b)
        packets = [b"\x10" * 1024, b"\x10" * 1023 + b"!"]
        for p in packets:
            a.SendPacket(p)  # the second waits until the first can have left
        for p in packets:
            self.assertEqual(self.receive(b, timeout=60), p)
        a.Release()
        self.objects.remove(a)
        with open(traces["a"]) as f:
            text = f.read()
        fields = text.split("counters ", 1)[1].split()
        values = dict(zip(fields[::2], (int(v) for v in fields[1::2])))
        with open(traces["b"]) as f:
            both = "a's line trace:\n%sb's line trace so far:\n%s" % (text, f.read())
        self.assertEqual(values["data-sent"], 2, both)
        self.assertEqual(values["retransmit-timeout"], 0, both)


class DialUpThroughAScriptedModem(unittest.TestCase):
    """Port 5 is a pseudo-terminal whose far end answers like a modem."""

    # The far end's answer to the engine's enquiry (SYN SYN, ack 7, ENQ / ACK, check value).
    ENQ_HEADER = b"\x16\x16\x07\x05"
    ACK_FRAME = b"\x16\x16\x07\x06\x2b\x2a"

    def test_speed_comes_back_by_reference(self):
        with tempfile.TemporaryDirectory() as d:
            master, slave = pty.openpty()
            tty.setraw(slave)
            os.symlink(os.ttyname(slave), d + "/COM5")
            os.environ["ONDREL_PORT_DIR"] = d
            stop = threading.Event()

            def modem():
                line = b""
                online = b""  # after CONNECT: the bytes read, searched for enquiries to answer
                while not stop.is_set():
                    if not select.select([master], [], [], 0.02)[0]:
                        continue
                    data = os.read(master, 4096)
                    if online:
                        online = (online + data)[-4096:]
                        while self.ENQ_HEADER in online:
                            os.write(master, self.ACK_FRAME)
                            online = online[online.index(self.ENQ_HEADER) + 4:] or b"-"
                        continue
                    for c in data:
                        if c != 13:
                            line += bytes([c])
                            continue
                        if line.startswith(b"ATD"):
                            os.write(master, b"\r\nCONNECT 28800\r\n")
                            online = b"-"  # the engine's enquiries follow
                        elif line.startswith(b"AT"):
                            os.write(master, b"\r\nOK\r\n")
                        line = b""

            t = threading.Thread(target=modem)
            t.start()
            try:
                with ondrel.Dispatch("Ondrel.clsOnd") as link:
                    link.Port = 5
                    link.PhoneNumber = "5550100"
                    self.assertEqual(link.ConnectDialUp(0), 28800)
            finally:
                stop.set()
                t.join()
                os.close(master)
                os.close(slave)


if __name__ == "__main__":
    unittest.main()
