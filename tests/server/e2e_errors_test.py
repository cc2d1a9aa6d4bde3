"""The errors a client meets when the far side fails: a peer that stops answering on the cable, and modems that
refuse, find the line busy, get no carrier, no dial tone or no answer. Server processes driven by Python clients,
over the null-modem tool or through Hayes modem emulators.

Run by ctest with ONDREL_REGISTRY (the build tree's), ONDREL_NULLMODEM and ONDREL_MODEM (the tools) and PYTHONPATH
(python/).
"""

import os
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import ondrel
from e2e_link_test import BASE, SOURCE, NullModemCase

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from awaiting import process_gone  # noqa: E402

CLOSED = "Can't perform function. Port closed."


class APeerThatStopsAnswering(NullModemCase):
    def test_a_full_window_waits_30_seconds_then_drops_the_link(self):
        a, b = self.make(1), self.make(2)
        self.connect_both(a, b)
        a.SendPacket(b"heard")
        self.assertEqual(self.receive(b), b"heard")
        # The far program ends without a word; the cable stays, so our port stays healthy and only the
        # acknowledgements are missing.
        pid = b._server_pid
        b.Release()
        self.assertTrue(process_gone(pid, timeout=0))
        with self.assertRaises(ondrel.AutomationError) as caught:
            for i in range(5):  # the window has four slots, and "heard" may hold one of them unacknowledged
                a.SendPacket(bytes([i]) * 100)
        self.assertEqual((caught.exception.number, caught.exception.source, caught.exception.description),
                         (BASE + 702, SOURCE, "Remote computer not responding."))
        self.assertRaisesAutomation(BASE + 701, CLOSED, a.SendPacket, b"after")


class ModemFailures(unittest.TestCase):
    """Each case dials from its own port through its own emulator; all cases wait at once."""

    # name, emulator options, properties of the dialling object, number, message
    CASES = [
        ("command the modem refuses", [], {"AdditionalCommands": "Y"}, 704, "Modem error."),
        ("modem silent to its set-up", [], {"Prefix": "XY"}, 704, "Modem error."),  # no "AT": not a command
        ("called modem off hook", [], {"PhoneNumber": "2002"}, 706, "Line is busy."),
        ("nobody has the number", [], {"PhoneNumber": "2999", "AdditionalCommands": "S7=1"}, 703, "No carrier."),
        ("no connection within TimeOut", [], {"PhoneNumber": "2999", "TimeOut": 1}, 703, "No carrier."),
        ("no dial tone", ["--dial-result", "NO DIALTONE"], {"PhoneNumber": "2002"}, 705, "No dial tone."),
        ("no answer", ["--dial-result", "NO ANSWER"], {"PhoneNumber": "2002"}, 707, "No answer."),
    ]

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        os.environ["ONDREL_PORT_DIR"] = self.dir.name
        self.exchange = self.dir.name + "/exchange"
        self.modems = []
        self.objects = []
        self.held = []

    def tearDown(self):
        for o in self.objects:
            o.Release()
        for fd in self.held:
            os.close(fd)
        for m in self.modems:
            m.send_signal(signal.SIGTERM)
            m.communicate()
        self.dir.cleanup()

    def modem(self, path, *options):
        m = subprocess.Popen([os.environ["ONDREL_MODEM"], "--link", path, "--exchange", self.exchange, *options],
                             stdout=subprocess.PIPE, text=True)
        self.modems.append(m)
        self.assertTrue(m.stdout.readline().startswith("ready"))
        return path

    def take_off_hook(self, path):
        """Dials from the emulator's own pty and keeps it open (DTR up), so the modem stays off hook."""
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        self.held.append(fd)
        os.write(fd, b"ATDT9\r")
        echo = b""
        deadline = time.monotonic() + 10
        while not echo.endswith(b"ATDT9\r") and time.monotonic() < deadline:
            if select.select([fd], [], [], 0.1)[0]:
                echo += os.read(fd, 64)
        self.assertTrue(echo.endswith(b"ATDT9\r"))

    def test_dial_failures_arrive_with_number_source_and_message_and_close_the_port(self):
        self.take_off_hook(self.modem(self.dir.name + "/busy", "--number", "2002"))
        links = []
        for port, (_, options, properties, _, _) in enumerate(self.CASES, start=1):
            self.modem(f"{self.dir.name}/COM{port}", *options)
            link = ondrel.Dispatch("Ondrel.clsOnd")
            self.objects.append(link)
            link.Port = port
            for name, value in properties.items():
                setattr(link, name, value)
            links.append(link)

        outcomes = [None] * len(links)

        def dial(i):
            try:
                outcomes[i] = links[i].ConnectDialUp(0)
            except ondrel.AutomationError as e:
                outcomes[i] = (e.number, e.source, e.description)

        threads = [threading.Thread(target=dial, args=(i,)) for i in range(len(links))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

        for (name, _, _, offset, message), link, outcome in zip(self.CASES, links, outcomes):
            with self.subTest(name):
                self.assertEqual(outcome, (BASE + offset, SOURCE, message))
                with self.assertRaises(ondrel.AutomationError) as caught:
                    link.GetPacket()
                self.assertEqual(caught.exception.description, CLOSED)


class WhatARegistryMayStart(unittest.TestCase):
    """A registry others could have written is refused; a relative server path is below the registry's folder,
    never the working directory or PATH."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.saved = os.environ.get("ONDREL_REGISTRY"), os.getcwd()
        with open(self.saved[0], encoding="utf-8") as f:
            self.text = f.read()
        self.conf = os.path.join(self.dir.name, "conf")
        os.mkdir(self.conf, 0o700)

    def tearDown(self):
        os.environ["ONDREL_REGISTRY"] = self.saved[0]
        os.chdir(self.saved[1])
        os.chmod(self.conf, 0o700)
        self.dir.cleanup()

    def registry(self, text, mode=0o644):
        path = os.path.join(self.conf, "registry")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(path, mode)
        os.environ["ONDREL_REGISTRY"] = path
        return path

    def test_a_registry_others_could_write_is_refused(self):
        for what, mode, folder_mode, refusal in [
            ("the user's own", 0o644, 0o700, None),
            ("a file anyone may write", 0o666, 0o700, "it can be written by other users."),
            ("a folder anyone may write", 0o644, 0o777, "the folder %s can be written by other users."),
        ]:
            with self.subTest(what):
                path = self.registry(self.text, mode)
                os.chmod(self.conf, folder_mode)
                if refusal is None:
                    with ondrel.Dispatch("Ondrel.clsOnd") as link:
                        self.assertEqual(link.Port, 1)
                    continue
                with self.assertRaises(ondrel.AutomationError) as caught:
                    ondrel.Dispatch("Ondrel.clsOnd")
                e = caught.exception
                self.assertEqual((e.number, e.description), (ondrel.E_ACCESSDENIED, "Access is denied."))
                self.assertEqual(e.detail, "The registry %s is not used: %s" % (path, refusal.replace("%s", self.conf)))

    def test_neither_path_nor_the_working_directory_chooses_the_server(self):
        bin_dir = os.path.join(self.dir.name, "bin")
        os.mkdir(bin_dir)
        marker = os.path.join(self.dir.name, "ran")
        fake = os.path.join(bin_dir, "ondrel-server")
        with open(fake, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\ntouch %s\n" % marker)
        os.chmod(fake, 0o755)
        server_line = [line for line in self.text.splitlines() if "LocalServer32" in line][0]
        self.registry(self.text.replace(server_line, server_line.split("=")[0] + "= ondrel-server"))
        # A registry named relative to the working directory, a server named relative to the registry, and a
        # program of that name on PATH (and in the working directory): none of them may be run.
        os.chdir(self.conf)
        os.symlink(fake, os.path.join(self.dir.name, "ondrel-server"))
        os.environ["ONDREL_REGISTRY"] = "registry"
        old_path = os.environ.get("PATH", "")
        os.environ["PATH"] = bin_dir + os.pathsep + old_path
        try:
            with self.assertRaises(ondrel.AutomationError) as caught:
                ondrel.Dispatch("Ondrel.clsOnd")
        finally:
            os.environ["PATH"] = old_path
        self.assertEqual(caught.exception.number, ondrel.CO_E_SERVER_EXEC_FAILURE)
        self.assertFalse(os.path.exists(marker), "a program found on PATH ran")


if __name__ == "__main__":
    unittest.main()
