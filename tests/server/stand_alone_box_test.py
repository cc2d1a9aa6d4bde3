"""A server started by hand on a desktop shows its refusal in a message box titled "Error" with OK and Cancel,
and ends whichever button is pressed. Runs the server on a private virtual X server (Xvfb) and answers the box
with the keyboard through xdotool.

Run by ctest with ONDREL_SERVER (the server executable) and ONDREL_WINDOW_TOOL (tests/windows/window_tool.cc).
"""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import xvfb  # noqa: E402

MESSAGE = ("Error: This application runs only as an OLE server. It must be invoked from an OLE controller "
           "application such as Microsoft Excel, Access or Visual Basic.\n")


class StartedByHandOnADesktop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.xvfb, cls.display = xvfb.start()

    @classmethod
    def tearDownClass(cls):
        xvfb.stop(cls.xvfb)

    def run_server(self, display):
        env = dict(os.environ, DISPLAY=display)
        return subprocess.Popen([os.environ["ONDREL_SERVER"]], env=env, stderr=subprocess.PIPE, text=True)

    def find_box(self, server):
        env = dict(os.environ, DISPLAY=self.display)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Error$"], env=env,
                                   capture_output=True, text=True)
            if found.stdout.split():
                return found.stdout.split()[0]
            if server.poll() is not None:
                self.fail("the server ended without showing its box: " + server.stderr.read())
            time.sleep(0.05)
        self.fail("no window titled Error appeared")

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=self.display),
                              capture_output=True, text=True, check=True).stdout

    def click_cancel(self, window):
        # Cancel is the right-hand button in the bottom right corner (90 by 25 pixels, 10 from the edges).
        size = dict(line.split("=") for line in self.xdotool("getwindowgeometry", "--shell", window).split())
        self.xdotool("mousemove", "--window", window, str(int(size["WIDTH"]) - 55), str(int(size["HEIGHT"]) - 22),
                     "click", "1")

    def test_either_button_ends_the_server_without_serving(self):
        answers = [
            ("OK by Return", lambda w: self.xdotool("key", "Return")),
            ("Cancel by Escape", lambda w: self.xdotool("key", "Escape")),
            ("Cancel by a click", self.click_cancel),
        ]
        for name, answer in answers:
            with self.subTest(name):
                server = self.run_server(self.display)
                window = self.find_box(server)
                # Named to the window manager as the server's windows are, not as any program of the toolkit.
                named = subprocess.run(["xdotool", "search", "--classname", "^ondrel-server$"],
                                       env=dict(os.environ, DISPLAY=self.display), capture_output=True, text=True)
                self.assertIn(window, named.stdout.split())
                # The box waits for an answer: it goes on handling its events (a message through its display
                # is answered) and the process is still there until a button is pressed.
                ping = subprocess.run([os.environ["ONDREL_WINDOW_TOOL"], "ping", window],
                                      env=dict(os.environ, DISPLAY=self.display))
                self.assertEqual(ping.returncode, 0, "the box answered no message")
                self.assertIsNone(server.poll())
                self.xdotool("windowfocus", "--sync", window)
                answer(window)
                _, err = server.communicate(timeout=20)
                self.assertNotEqual(server.returncode, 0)
                self.assertEqual(err, "")  # said in the box, not on the console

    def test_a_display_that_cannot_be_opened_falls_back_to_standard_error(self):
        server = self.run_server(":65000")
        _, err = server.communicate(timeout=20)
        self.assertNotEqual(server.returncode, 0)
        self.assertEqual(err, MESSAGE)


if __name__ == "__main__":
    unittest.main()
