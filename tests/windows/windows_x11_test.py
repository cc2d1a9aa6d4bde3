"""The server's windows on a desktop: a real server process on a private virtual X server (Xvfb), driven by a
client through the Python client library and by real input through the X server (xdotool).

The settings dialog that ConfigureModem opens, and the status window during a ConnectDirect that nobody answers:
found by title, their client areas and a few controls checked against the layout (15 twips to the pixel), text
typed and buttons clicked, the window manager's close request, and the results read back through the client.
Screenshots of both windows are saved in $ONDREL_ARTIFACTS.

Run by ctest with ONDREL_REGISTRY, PYTHONPATH (the client), ONDREL_WINDOW_TOOL and ONDREL_ARTIFACTS.
"""

import os
import pty
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

import ondrel

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import xvfb  # noqa: E402

TOOL = os.environ["ONDREL_WINDOW_TOOL"]
ARTIFACTS = os.environ["ONDREL_ARTIFACTS"]
USER_CANCEL = -2147220794


def px(twips):
    return (twips + 7) // 15


def read_png(path):
    """The pixels of a PNG that window-tool wrote (8-bit RGB, rows unfiltered): rows of (r, g, b)."""
    with open(path, "rb") as f:
        data = f.read()
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height = struct.unpack(">II", body[:8])
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = 1 + 3 * width
    rows = []
    for y in range(height):
        row = raw[y * stride:(y + 1) * stride]
        assert row[0] == 0, "filtered row"
        rows.append([tuple(row[1 + 3 * x:4 + 3 * x]) for x in range(width)])
    return rows


def dark(pixel):
    return sum(pixel) < 150


def white(pixel):
    return min(pixel) > 230


def box_faults(pixels, rect):
    """What is missing of a text box drawn whole at rect (left, top, width, height in twips of the client area):
    its sunken border (a dark inner line along the top and the left edge), its white inside right of the text,
    its text (dark in several columns: the caret alone is one)."""
    left, top, width, height = rect
    x, y, w, h = px(left), px(top), px(width), px(height)
    faults = []
    if not (all(dark(pixels[y + 1][i]) for i in range(x + 2, x + w - 2))
            and all(dark(pixels[j][x + 1]) for j in range(y + 2, y + h - 2))):
        faults.append("border")
    if not all(white(pixels[j][x + w * 2 // 3]) for j in range(y + 2, y + h - 2)):
        faults.append("background")
    columns = {i for i in range(x + 2, x + w // 2) for j in range(y + 2, y + h - 2) if dark(pixels[j][i])}
    if len(columns) < 4:
        faults.append("text")
    return faults


def region(pixels, rect):
    left, top, width, height = rect
    return [row[px(left):px(left) + px(width)] for row in pixels[px(top):px(top) + px(height)]]


class WindowsOnADesktop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.xvfb, cls.display = xvfb.start()
        cls.saved_env = dict(os.environ)
        os.environ["DISPLAY"] = cls.display
        # Port 1 is a pseudo-terminal whose far end nobody answers: a ConnectDirect waits there until cancelled.
        cls.ports = tempfile.mkdtemp()
        cls.master, slave = pty.openpty()
        os.symlink(os.ttyname(slave), os.path.join(cls.ports, "COM1"))
        os.close(slave)
        os.environ["ONDREL_PORT_DIR"] = cls.ports
        os.makedirs(ARTIFACTS, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        os.environ.clear()
        os.environ.update(cls.saved_env)
        os.close(cls.master)
        shutil.rmtree(cls.ports)
        xvfb.stop(cls.xvfb)

    def setUp(self):
        self.link = ondrel.Dispatch("Ondrel.clsOnd")

    def tearDown(self):
        self.link.Release()

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], capture_output=True, text=True, check=True).stdout

    def find(self, title, present=True):
        """The id of the visible window with this title (or None once none is left, with present=False)."""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"],
                                   capture_output=True, text=True).stdout.split()
            if present and found:
                return found[0]
            if not present and not found:
                return None
            time.sleep(0.05)
        self.fail("window %r %s" % (title, "never appeared" if present else "did not go"))

    def geometry(self, window):
        shell = dict(line.split("=") for line in self.xdotool("getwindowgeometry", "--shell", window).split())
        return int(shell["X"]), int(shell["Y"]), int(shell["WIDTH"]), int(shell["HEIGHT"])

    def click(self, window, rect):
        """A click in the middle of a control at rect (left, top, width, height in twips of the client area)."""
        left, top, width, height = rect
        self.xdotool("mousemove", "--window", window, str(px(left + width // 2)), str(px(top + height // 2)),
                     "click", "1")

    def shot(self, window, name):
        path = os.path.join(ARTIFACTS, name)
        subprocess.run([TOOL, "shot", window, path], check=True)
        return read_png(path)

    def call(self, method, *args):
        """Calls a method on a thread of its own (it returns only when the window closes)."""
        result = {}

        def run():
            try:
                result["value"] = getattr(self.link, method)(*args)
            except ondrel.AutomationError as e:
                result["error"] = e

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        return thread, result

    def until(self, ready, what, seconds=20):
        """Polls ready() until it returns something true (returned) or the time is up (a failure)."""
        deadline = time.monotonic() + seconds
        while True:
            value = ready()
            if value:
                return value
            if time.monotonic() > deadline:
                self.fail(what)
            time.sleep(0.05)

    def drawn(self, window, name, ready):
        """A screenshot of the window once ready(pixels) holds: it has been drawn (the last shot at the limit,
        for the assertions to report)."""
        deadline = time.monotonic() + 20
        while True:
            pixels = self.shot(window, name)
            if ready(pixels) or time.monotonic() > deadline:
                return pixels
            time.sleep(0.05)

    def steady(self, window, name):
        """A screenshot once two in a row are the same: whatever was typed has been drawn."""
        last = self.shot(window, name)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            time.sleep(0.05)
            pixels = self.shot(window, name)
            if pixels == last:
                return pixels
            last = pixels
        return last

    def props(self, window):
        """What a window manager reads of the window (see window-tool props)."""
        out = subprocess.run([TOOL, "props", str(window)], capture_output=True, text=True, check=True).stdout
        return dict(line.split("=", 1) for line in out.split())

    def changed(self, window, name, rect, before):
        """A screenshot once what the window shows at rect differs from before and then holds still: the input
        that changes it has been handled and drawn."""
        pixels = self.drawn(window, name, lambda p: region(p, rect) != before)
        self.assertNotEqual(region(pixels, rect), before, "nothing changed at %r in %s" % (rect, name))
        return self.steady(window, name)

    def visible_windows(self):
        return set(subprocess.run(["xdotool", "search", "--onlyvisible", "--class", ""],
                                  capture_output=True, text=True).stdout.split())

    def stays(self, title, window, seconds=0.5):
        """The window keeps its title for a while: a refusal has nothing to await but time."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.assertEqual(self.find(title), window)
            time.sleep(0.05)

    def test_settings_dialog(self):
        self.link.Speed = 9600
        self.link.Escape = "~~~"
        self.link.AdditionalCommands = "M1"
        thread, result = self.call("ConfigureModem")
        window = self.find("Modem")
        # The client area: 6000 x 4650 twips at 2655, 1920 on the screen.
        self.assertEqual(self.geometry(window), (177, 128, 400, 310))
        # Text boxes (white inside, a grey border around) where the layout puts them: rows 1, 7, 8 and 14 of
        # the command frame (at 120, 1080) and the drop-down lists in the serial port frame (at 120, 105).
        boxes = {"txtPrefix": (1320, 1440, 1215, 285), "txtAutoAnswer": (1320, 3600, 1215, 285),
                 "txtEnableResponse": (4560, 1440, 1215, 285), "txtAdditionalCommands": (4560, 3600, 1245, 285),
                 "cmbPort": (840, 465, 1800, 315)}
        pixels = self.drawn(window, "modem-dialog.png", lambda p: all(
            white(p[px(top) + px(height) // 2][px(left) + px(width) // 3])
            for left, top, width, height in boxes.values()))
        for name, (left, top, width, height) in boxes.items():
            with self.subTest(name):
                x, y, w, h = px(left), px(top), px(width), px(height)
                self.assertTrue(white(pixels[y + h // 2][x + w // 3]), name + " inside")
                self.assertFalse(white(pixels[y + h // 2][x - 2]), name + " left of it")
                self.assertFalse(white(pixels[y - 2][x + w // 3]), name + " above it")

        # Clear All, then OK: the message box names the last empty row and the dialog stays open.
        self.click(window, (120, 4200, 1470, 375))
        self.click(window, (3360, 4200, 1245, 375))
        box = self.find("Error")
        self.xdotool("windowfocus", "--sync", box)
        self.xdotool("key", "Return")
        self.find("Error", present=False)
        self.assertTrue(thread.is_alive())
        self.assertEqual(self.link.Escape, "~~~")  # a client call served while the dialog is open

        # Set Defaults; the speed list opened and its first entry chosen; Additional Commands typed into
        # (upper-cased as typed); then OK.
        self.click(window, (1680, 4200, 1575, 375))
        before = self.visible_windows()
        self.click(window, (3840, 465, 1800, 315))
        self.until(lambda: self.visible_windows() - before, "the speed list did not open")
        self.xdotool("mousemove", "--window", window, str(px(3840) + 20), str(px(465) + px(315) + 8), "click", "1")
        self.until(lambda: self.visible_windows() <= before, "the speed list did not close")
        self.click(window, boxes["txtAdditionalCommands"])
        # Backspace goes through the key filter; Home and Delete are the text box's own editing.
        self.xdotool("type", "--delay", "30", "matzq")
        self.xdotool("key", "--delay", "30", "BackSpace", "Home", "Delete")
        self.steady(window, "modem-dialog-edited.png")
        self.click(window, (3360, 4200, 1245, 375))
        thread.join(20)
        self.assertFalse(thread.is_alive(), "ConfigureModem did not return")
        self.assertNotIn("error", result)
        self.find("Modem", present=False)
        self.assertEqual((self.link.Port, self.link.Speed), (1, 2400))
        self.assertEqual(self.link.Escape, "+++")
        self.assertEqual(self.link.AdditionalCommands, "ATZ")

        # Tab moves through the command rows in row order (Hang Up, Auto-Answer, Enable Response), selecting
        # each box's text, which the typing replaces; Auto-Answer keeps its letters as typed. Alt+O is OK.
        thread, result = self.call("ConfigureModem")
        window = self.find("Modem")
        self.click(window, (1320, 3240, 1215, 285))
        self.xdotool("key", "Tab")
        self.xdotool("type", "--delay", "30", "s0=2")
        self.xdotool("key", "Tab")
        self.xdotool("type", "--delay", "30", "q1")
        self.xdotool("key", "alt+o")
        thread.join(20)
        self.assertFalse(thread.is_alive())
        self.assertEqual((self.link.HangUp, self.link.AutoAnswer, self.link.EnableResponse), ("H0", "s0=2", "Q1"))

        # Cancel writes nothing.
        thread, result = self.call("ConfigureModem")
        window = self.find("Modem")
        self.click(window, (120, 4200, 1470, 375))
        self.click(window, (4680, 4200, 1215, 375))
        thread.join(20)
        self.assertFalse(thread.is_alive())
        self.assertEqual(self.link.AdditionalCommands, "ATZ")

        # The window manager's close request ends the dialog as Cancel does.
        thread, result = self.call("ConfigureModem")
        window = self.find("Modem")
        self.click(window, (120, 4200, 1470, 375))
        subprocess.run([TOOL, "close", window], check=True)
        thread.join(20)
        self.assertFalse(thread.is_alive())
        self.assertNotIn("error", result)
        self.assertEqual(self.link.AdditionalCommands, "ATZ")

    def test_the_keyboard_reaches_every_box_and_types_no_control_characters(self):
        # From the speed list Tab enters the command frame (its first box, Prefix, its text selected) instead of
        # jumping over both frames to Clear All. Ctrl+M, I, J and L would insert CR, TAB, LF and FF past the key
        # filter: a CR in the prefix would split every modem command.
        thread, result = self.call("ConfigureModem")
        window = self.find("Modem")
        self.steady(window, "modem-dialog-keys.png")
        self.xdotool("windowfocus", "--sync", window)
        self.xdotool("key", "--delay", "30", "Tab", "Tab")  # the port list has the focus first, then speed
        self.xdotool("type", "--delay", "30", "at")
        self.xdotool("key", "--delay", "30", "ctrl+m", "ctrl+i", "ctrl+j", "ctrl+l")
        self.xdotool("type", "--delay", "30", "&f")
        self.xdotool("key", "alt+o")
        thread.join(20)
        self.assertFalse(thread.is_alive(), "ConfigureModem did not return")
        self.assertNotIn("error", result)
        self.assertEqual(self.link.Prefix, "AT&F")

    def test_text_boxes_stay_whole_when_the_focus_moves(self):
        # A box taking the focus repaints only part of itself: its frame must not paint over the rest, which left a
        # clicked box blank but for the caret and a box reached by Tab without its border.
        prefix, dial = (1320, 1440, 1215, 285), (1320, 1800, 1215, 285)
        thread, result = self.call("ConfigureModem")
        window = self.find("Modem")
        pixels = self.drawn(window, "modem-dialog-focus.png",
                            lambda p: not box_faults(p, prefix) and not box_faults(p, dial))
        self.click(window, prefix)
        clicked = self.changed(window, "modem-dialog-clicked.png", prefix, region(pixels, prefix))
        self.xdotool("key", "Tab")
        tabbed = self.changed(window, "modem-dialog-tabbed.png", dial, region(clicked, dial))
        for name, shot, rect in [("Prefix clicked", clicked, prefix), ("Dial while Prefix is clicked", clicked, dial),
                                 ("Prefix left by Tab", tabbed, prefix), ("Dial reached by Tab", tabbed, dial)]:
            with self.subTest(name):
                self.assertEqual(box_faults(shot, rect), [])
        self.click(window, (4680, 4200, 1215, 375))
        thread.join(20)
        self.assertFalse(thread.is_alive(), "ConfigureModem did not return")
        self.assertNotIn("error", result)

    def test_the_windows_name_the_program_and_the_dialog_its_owner(self):
        ours = {"instance": "ondrel-server", "class": "Ondrel-server"}
        # With the status window not on screen the dialog belongs to the server's own window, which is never
        # mapped and leads the group of the server's windows.
        thread, _ = self.call("ConfigureModem")
        window = self.find("Modem")
        dialog = self.props(window)
        owner = int(dialog["transient_for"])
        self.assertNotEqual(owner, 0, "the dialog names no owner")
        self.assertEqual(self.props(owner), dict(ours, transient_for="0", group="0", modal="0", mapped="0"))
        self.assertEqual(dialog, dict(ours, transient_for=str(owner), group=str(owner), modal="1", mapped="1"))
        # The status window shown meanwhile is transient for nothing (not for the dialog shown before it).
        connect, _ = self.call("ConnectDirect")
        self.assertEqual(self.props(self.find("Ondrel Protocol")),
                         dict(ours, transient_for="0", group=str(owner), modal="0", mapped="1"))
        self.link.Disconnect()
        connect.join(20)
        self.assertFalse(connect.is_alive(), "ConnectDirect did not return")
        self.click(window, (4680, 4200, 1215, 375))
        thread.join(20)
        self.assertFalse(thread.is_alive(), "ConfigureModem did not return")

        # While a connect shows the status window, the dialog opened then belongs to it.
        connect, connected = self.call("ConnectDirect")
        status = self.find("Ondrel Protocol")
        thread, _ = self.call("ConfigureModem")
        window = self.find("Modem")
        self.assertEqual(self.props(status), dict(ours, transient_for="0", group=str(owner), modal="0", mapped="1"))
        self.assertEqual(self.props(window), dict(ours, transient_for=status, group=str(owner), modal="1",
                                                  mapped="1"))
        self.click(window, (4680, 4200, 1215, 375))
        thread.join(20)
        self.assertFalse(thread.is_alive(), "ConfigureModem did not return")
        self.click(status, (1440, 720, 1095, 375))
        connect.join(20)
        self.assertFalse(connect.is_alive(), "ConnectDirect did not return")
        self.assertEqual(connected["error"].number, USER_CANCEL)

    def test_releasing_the_object_closes_an_open_dialog(self):
        # Nobody is left to answer the dialog: the server takes it down and ends instead of waiting for ever.
        thread, result = self.call("ConfigureModem")
        self.find("Modem")
        self.link.Release()
        # Ended by itself (status 0), not killed by the client library after waiting for it in vain.
        self.assertEqual(self.link._channel.proc.returncode, 0)
        self.find("Modem", present=False)
        thread.join(20)
        self.assertFalse(thread.is_alive())

    def test_status_window_during_a_connect(self):
        thread, result = self.call("ConnectDirect")
        window = self.find("Ondrel Protocol")
        # The client area: 3900 x 1650 twips at 3465, 2610 on the screen.
        self.assertEqual(self.geometry(window), (231, 174, 260, 110))

        # TitleBar set while the window shows changes its caption at once.
        self.link.TitleBar = "Calling the office"
        self.assertEqual(self.find("Calling the office"), window)

        # The window manager's close request is refused: the window stays and the connect goes on.
        subprocess.run([TOOL, "close", window], check=True)
        self.stays("Calling the office", window)
        self.assertTrue(thread.is_alive())

        # lblStatus (840, 240, 2895, 255): a thin dark border around a light inside.
        x, y, w, h = px(840), px(240), px(2895), px(255)
        pixels = self.drawn(window, "status-window.png", lambda p: dark(p[y][x + w // 2]) and sum(
            dark(p[j][i]) for j in range(px(120), px(600)) for i in range(px(120), px(600))) > 40)
        self.assertTrue(dark(pixels[y][x + w // 2]) and dark(pixels[y + h - 1][x + w // 2]))
        self.assertTrue(dark(pixels[y + h // 2][x]) and dark(pixels[y + h // 2][x + w - 1]))
        self.assertFalse(dark(pixels[y + h // 2][x + 3]))
        self.assertFalse(dark(pixels[y - 2][x + w // 2]))
        # imgOnd (120, 120, 480, 480): the handset is drawn in dark strokes inside its box, nothing left of it.
        icon = [pixels[j][i] for j in range(px(120), px(600)) for i in range(px(120), px(600))]
        self.assertGreater(sum(dark(p) for p in icon), 40)
        self.assertFalse(any(dark(pixels[j][px(120) - 3]) for j in range(px(120), px(600))))

        # Cancel (1440, 720, 1095, 375) fails the connect with "User cancel." and the window goes.
        self.click(window, (1440, 720, 1095, 375))
        thread.join(20)
        self.assertFalse(thread.is_alive(), "ConnectDirect did not return")
        self.assertEqual(result["error"].number, USER_CANCEL)
        self.assertEqual(result["error"].description, "User cancel.")
        self.find("Calling the office", present=False)
        self.assertEqual(self.link.TitleBar, "Calling the office")

        # Alt+C, the Cancel button's access key, does the same.
        thread, result = self.call("ConnectDirect")
        window = self.find("Calling the office")
        self.xdotool("windowfocus", "--sync", window)
        self.xdotool("key", "alt+c")
        thread.join(20)
        self.assertFalse(thread.is_alive())
        self.assertEqual(result["error"].number, USER_CANCEL)


class ADisplayThatGoes(unittest.TestCase):
    """The X server ends while the server shows its status window: the server goes on without windows."""

    def test_the_server_and_its_link_outlive_the_display(self):
        read, write = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-screen", "0", "800x600x24"],
                                pass_fds=[write], stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            display = ":" + f.readline().strip()
        saved = dict(os.environ)
        ports = tempfile.mkdtemp()
        master, slave = pty.openpty()
        os.symlink(os.ttyname(slave), os.path.join(ports, "COM1"))
        os.close(slave)
        os.environ.update(DISPLAY=display, ONDREL_PORT_DIR=ports)
        link = ondrel.Dispatch("Ondrel.clsOnd")
        try:
            result = {}

            def connect():
                try:
                    link.ConnectDirect()
                except ondrel.AutomationError as e:
                    result["error"] = e

            thread = threading.Thread(target=connect, daemon=True)
            thread.start()
            deadline = time.monotonic() + 20
            while not subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Ondrel Protocol$"],
                                     capture_output=True, text=True).stdout.split():
                self.assertLess(time.monotonic(), deadline, "the status window never appeared")
                time.sleep(0.05)
            xvfb.kill()
            xvfb.wait()
            # The server is still there: the window's state is kept and the connect goes on, until cancelled.
            link.TitleBar = "Calling the office"
            self.assertEqual(link.TitleBar, "Calling the office")
            self.assertTrue(thread.is_alive())
            link.Disconnect()
            thread.join(20)
            self.assertFalse(thread.is_alive())
            # ConfigureModem returns at once, changing nothing, as without a display.
            link.Prefix = "AT"
            link.ConfigureModem()
            self.assertEqual(link.Prefix, "AT")
        finally:
            link.Release()
            os.environ.clear()
            os.environ.update(saved)
            os.close(master)
            shutil.rmtree(ports)
            if xvfb.poll() is None:
                xvfb.kill()
                xvfb.wait()


if __name__ == "__main__":
    unittest.main()
