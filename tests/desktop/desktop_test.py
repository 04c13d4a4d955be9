#!/usr/bin/python3
"""The real kelvane on a private X server, read from outside as a person's tools read it.

desktop_test.py KELVANE

A private Xvfb with openbox as window manager and a private session bus with the
accessibility bus on it. The window manager's view comes from xprop and xwininfo, key
presses go through XTEST (xdotool), and what a screen reader hears comes over AT-SPI
(pyatspi). The steps run in order on one running program, as one person's session.
"""

import os
import re
import shutil
import subprocess
import sys
import time
import unittest

from session import Session, app_of, start, wait_for, walk

session = {}
# Set once the private session bus is in the environment: it connects to that bus.
pyatspi = None


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, check=False).stdout


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", *args], check=True)


# --- the X server's view ---------------------------------------------------------------

def visible_windows():
    """The program's mapped top-level windows."""
    out = run("xdotool", "search", "--onlyvisible", "--pid", str(session["app"].pid))
    return [int(w) for w in out.split()]


def prop(window, name):
    out = run("xprop", "-id", str(window), "-notype", name)
    m = re.match(r"^\S+ = (.*)$", out.strip())
    return m.group(1) if m else None


def caption(window):
    value = prop(window, "_NET_WM_NAME")
    return None if value is None else value.strip('"')


def active_titled(title):
    """The active window if it is the program's and has that caption."""
    w = active_window()
    return w if w in visible_windows() and caption(w) == title else None


def new_window(before):
    """The window that has come up in front: active, and not one of before."""
    def appeared():
        w = active_window()
        return w if w not in before and w in visible_windows() else None
    return wait_for("a new active window", appeared)


def active_window():
    out = run("xdotool", "getactivewindow").strip()
    return int(out) if out else None


def geometry(window):
    out = run("xwininfo", "-id", str(window))
    field = lambda label: int(re.search(label + r":\s+(-?\d+)", out).group(1))
    return (field("Absolute upper-left X"), field("Absolute upper-left Y"),
            field("Width"), field("Height"))


def screenshot(window, path):
    """The window in its frame, with a margin of the desktop around it."""
    x, y, width, height = geometry(window)
    left, right, top, bottom = map(int, prop(window, "_NET_FRAME_EXTENTS").split(", "))
    margin = 12
    area = "%dx%d+%d+%d" % (width + left + right + 2 * margin, height + top + bottom + 2 * margin,
                            x - left - margin, y - top - margin)
    subprocess.run(["import", "-window", "root", "-crop", area, "+repage", path], check=True)


def keys(*names):
    subprocess.run(["xdotool", "key", "--clearmodifiers", *names], check=True)


def type_text(text):
    subprocess.run(["xdotool", "type", "--clearmodifiers", "--delay", "5", text], check=True)


# --- the screen reader's view ----------------------------------------------------------

def atspi_app():
    return app_of(pyatspi, session["app"].pid)


def focused():
    """(role, name) of the control that has the keyboard focus."""
    app = atspi_app()
    if app is None:
        return None
    for node in walk(app):
        if node.getState().contains(pyatspi.STATE_FOCUSED):
            return (node.getRoleName(), node.name)
    return None


def find(role, name=None, description=None):
    app = atspi_app()
    for node in walk(app) if app else ():
        if node.getRoleName() == role and (name is None or name(node.name)) and (
                description is None or node.description == description):
            return node
    return None


def wait_focus(role, name):
    wait_for(lambda: "the focus on %s %r (it is on %r; active window %r %r, X focus %r)" % (
        role, name, focused(), active_window(), caption(active_window() or 0),
        run("xdotool", "getwindowfocus").strip()), lambda: focused() == (role, name))


def named(window_title, role):
    """The names of the controls of that role in the newest top-level of that caption."""
    app = atspi_app()
    tops = [t for t in app if t is not None and t.name == window_title] if app else []
    if not tops:
        return None
    return [n.name for n in walk(tops[-1]) if n.getRoleName() == role and n.name]


def label_texts(window_title):
    return named(window_title, "label")


SOURCE_BROWSE = ("push button", "Browse for the audio source")
OUTPUT_BROWSE = ("push button", "Browse for the audio output")
CONVERT = ("push button", "Convert")
# The layout's Tab column, from Convert round to Convert.
TAB_CYCLE = [
    SOURCE_BROWSE,
    ("text", "Audio Source"),
    ("combo box", "AC3"),
    ("combo box", "192"),
    ("combo box", "48000"),
    ("combo box", "2"),
    ("text", "Audio output"),
    OUTPUT_BROWSE,
    ("text", "ffmpeg status"),
    CONVERT,
]


def choose_in_file_dialog(path):
    """Types path into the focused "File name:" field of the dialog just opened, then Enter."""
    wait_for("the file name field to take the focus",
             lambda: (focused() or ("", ""))[0] == "text")
    keys("ctrl+a")
    type_text(path)
    keys("Return")


class Desktop(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.main = session["main"]

    def test_1_start_up(self):
        main = self.main
        self.assertEqual(caption(main), "Kelvane Beta Build 3")
        self.assertEqual(prop(main, "WM_NAME"), '"Kelvane Beta Build 3"')
        self.assertEqual(prop(main, "WM_CLASS"), '"kelvane", "Kelvane"')

        # A fixed size, drawn for 323 x 361 inside the frame and scaled with the font.
        hints = run("xprop", "-id", str(main), "WM_NORMAL_HINTS")
        x, y, width, height = geometry(main)
        self.assertIn("program specified minimum size: %d by %d" % (width, height), hints)
        self.assertIn("program specified maximum size: %d by %d" % (width, height), hints)
        self.assertGreaterEqual(width, 323)
        self.assertGreater(height, 361 * width / 323)

        # Centred on the screen, frame and all; a window manager places the frame where the
        # window asked to be, so the client may sit lower by up to half the title bar.
        screen = run("xdpyinfo")
        sw, sh = map(int, re.search(r"dimensions:\s+(\d+)x(\d+)", screen).groups())
        left, right, top, bottom = map(int, prop(main, "_NET_FRAME_EXTENTS").split(", "))
        frame_x, frame_y = x - left, y - top
        frame_w, frame_h = width + left + right, height + top + bottom
        self.assertLessEqual(abs(frame_x + frame_w / 2 - sw / 2), (left + right) / 2 + 1)
        self.assertLessEqual(abs(frame_y + frame_h / 2 - sh / 2), (top + bottom) / 2 + 1)

        self.assertEqual(active_window(), main)
        wait_focus(*CONVERT)

    def test_2_keyboard(self):
        wait_focus(*CONVERT)
        for expected in TAB_CYCLE:
            keys("Tab")
            wait_focus(*expected)
        backwards = list(reversed(TAB_CYCLE[:-1])) + [CONVERT]
        for expected in backwards:
            keys("shift+Tab")
            wait_focus(*expected)

        # Space on Convert with nothing chosen: the message box, its caption, text and OK.
        before = visible_windows()
        keys("space")
        box = new_window(before)
        self.assertEqual(caption(box), "Kelvane Message")
        self.assertEqual(wait_for("the message's text", lambda: label_texts("Kelvane Message")),
                         ["Please select an audio source"])
        self.assertEqual(named("Kelvane Message", "push button"), ["OK"])
        keys("Return")
        wait_for("the message box to close", lambda: box not in visible_windows())
        wait_focus(*CONVERT)
        keys("Tab")
        wait_focus(*SOURCE_BROWSE)

    def test_3_probe_through_the_open_dialog(self):
        wait_focus(*SOURCE_BROWSE)
        before = visible_windows()
        keys("space")
        dialog = new_window(before)
        self.assertNotIn("Kelvane", caption(dialog))  # Qt's own title, nothing appended
        choose_in_file_dialog(session["tone"])
        wait_for("the open dialog to close", lambda: dialog not in visible_windows())

        # A screen reader hears what the labels show, and what they are for.
        summary = wait_for("the summary", lambda: find(
            "label", name=lambda n: n.startswith("PCM "), description="Source summary"))
        self.assertEqual(summary.name, "PCM 48000rate 2channels 1536000bitrate 2sec")
        estimate = find("label", description="Estimated output size")
        self.assertEqual(estimate.name, "Output filesize: 48 KB")
        shown = find("text", name=lambda n: n == "Audio Source").queryText()
        self.assertEqual(shown.getText(0, -1), session["tone"])
        wait_focus(*SOURCE_BROWSE)

    def test_4_conversion_through_the_save_dialog(self):
        wait_focus(*SOURCE_BROWSE)
        for _ in range(TAB_CYCLE.index(OUTPUT_BROWSE) - TAB_CYCLE.index(SOURCE_BROWSE)):
            keys("Tab")
        wait_focus(*OUTPUT_BROWSE)
        before = visible_windows()
        keys("space")
        dialog = new_window(before)
        self.assertNotIn("Kelvane", caption(dialog))
        choose_in_file_dialog(session["existing"])

        # The file is there: the dialog asks first, and the answer is Yes.
        question = new_window(before + [dialog])
        self.assertNotIn("Kelvane", caption(question))
        texts = wait_for("the question's text", lambda: label_texts(caption(question)))
        self.assertIn("already exists", " ".join(texts))
        keys("alt+y")
        wait_for("the save dialog to close", lambda: dialog not in visible_windows())
        wait_focus(*OUTPUT_BROWSE)
        shown = find("text", name=lambda n: n == "Audio output").queryText()
        self.assertEqual(shown.getText(0, -1), session["existing"])

        keys("Tab", "Tab")
        wait_focus(*CONVERT)
        keys("space")
        box = wait_for("the notice", lambda: active_titled("Kelvane Message"), timeout=60)
        self.assertEqual(wait_for("the notice's text", lambda: label_texts("Kelvane Message")),
                         ["Finished"])
        self.assertEqual(named("Kelvane Message", "push button"), ["OK"])
        keys("Return")
        wait_for("the notice to close", lambda: box not in visible_windows())
        codec = run("ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                    "stream=codec_name", "-of", "csv=p=0", session["existing"]).strip()
        self.assertEqual(codec, "ac3")
        wait_focus(*CONVERT)
        # KELVANE_DESKTOP_SHOT=docs/x.png: the picture of the window after the job, for docs/.
        if os.environ.get("KELVANE_DESKTOP_SHOT"):
            screenshot(self.main, os.environ["KELVANE_DESKTOP_SHOT"])
        # The log as a screen reader reads it: the encoder's output, row by row as the screen
        # shows it, the caret at its end, and a selection made with the keyboard.
        node = find("text", name=lambda n: n == "ffmpeg status")
        log = node.queryText()
        text = log.getText(0, -1)
        self.assertEqual(log.characterCount, len(text))
        self.assertIn("Output #0, ac3", text)
        self.assertNotIn('-acodec ac3 -y "', text)  # the command line is replaced
        # ffmpeg's configuration line is far wider than the box: a line is the row on screen.
        at = text.index("configuration:")
        whole = text[text.rindex("\n", 0, at) + 1:text.index("\n", at)]
        row, start, end = log.getTextAtOffset(at + 3, pyatspi.TEXT_BOUNDARY_LINE_START)
        self.assertEqual(text[start:end], row)
        self.assertEqual(start, text.rindex("\n", 0, at) + 1)
        self.assertTrue(10 < len(row) < len(whole) // 4, (row, len(whole)))
        following, start2, _ = log.getTextAtOffset(end, pyatspi.TEXT_BOUNDARY_LINE_START)
        self.assertEqual(start2, end)
        self.assertTrue(whole[len(row):].startswith(following.rstrip("\n")), following)

        keys("shift+Tab")
        wait_focus("text", "ffmpeg status")
        # The caret waits at the end; Up takes it to the row above, among ffmpeg's last lines.
        self.assertEqual(log.caretOffset, len(text))
        keys("Up")
        wait_for("the caret to move up", lambda: log.caretOffset < len(text))
        row, start, end = log.getTextAtOffset(log.caretOffset, pyatspi.TEXT_BOUNDARY_LINE_START)
        self.assertEqual(text[start:end], row)
        self.assertGreater(start, len(text) - 400)
        keys("ctrl+a")
        wait_for("the selection", lambda: log.getNSelections() == 1)
        self.assertEqual(log.getSelection(0), (0, len(text)))
        keys("Tab")
        wait_focus(*CONVERT)
        keys("Tab")
        wait_focus(*SOURCE_BROWSE)

    def test_4b_notice_behind_another_program(self):
        # The person works in another program when the job ends: the notice comes up without
        # taking the keyboard from it.
        wait_focus(*SOURCE_BROWSE)
        keys("shift+Tab")
        wait_focus(*CONVERT)
        open(session["hold"], "w").close()  # ffmpeg waits until this goes
        keys("space")
        wait_focus("push button", "Stop")
        other = start(["xmessage", "-title", "another program", "the person's work"])
        try:
            mine = visible_windows()
            theirs = wait_for("the other program's window to be active", lambda: (
                active_window() if active_window() not in mine + [None] else None))
            # The program has heard that it is no longer the active one (toolkits wait a moment
            # for the focus to come back before they believe it has gone).
            wait_for("the program to know it is not active", lambda: not any(
                t is not None and t.getState().contains(pyatspi.STATE_ACTIVE)
                for t in atspi_app()))
            os.remove(session["hold"])
            box = wait_for("the notice", lambda: next(
                (w for w in visible_windows() if caption(w) == "Kelvane Message"), None),
                timeout=60)
            # The box is mapped and drawn; the window manager has had its say once it framed it.
            wait_for("the notice to be framed", lambda: prop(box, "_NET_FRAME_EXTENTS"))
            deadline = time.monotonic() + 1.0
            while time.monotonic() < deadline:
                self.assertEqual(active_window(), theirs)
                time.sleep(0.05)
            focus = int(run("xdotool", "getwindowfocus").strip())
            self.assertNotIn(focus, visible_windows())
            # The person comes back to it.
            subprocess.run(["xdotool", "windowactivate", str(box)], check=False)
            wait_for("the notice to be active", lambda: active_window() == box)
            self.assertEqual(wait_for("the notice's text",
                                      lambda: label_texts("Kelvane Message")), ["Finished"])
            keys("Return")
            wait_for("the notice to close", lambda: box not in visible_windows())
        finally:
            other.terminate()
            other.wait()
        wait_for("the window to be active", lambda: active_window() == self.main)
        wait_focus(*CONVERT)
        keys("Tab")
        wait_focus(*SOURCE_BROWSE)

    def test_4c_stop_keeps_the_focus(self):
        # Space on Stop, then Space again while ffmpeg ends: the focus stays on the button and
        # the second Space does nothing; after the notice the button is Convert, still focused.
        wait_focus(*SOURCE_BROWSE)
        keys("shift+Tab")
        wait_focus(*CONVERT)
        open(session["hold"], "w").close()
        keys("space")
        wait_focus("push button", "Stop")
        before = visible_windows()
        keys("space", "space")
        os.remove(session["hold"])
        box = wait_for("the notice", lambda: active_titled("Kelvane Message"), timeout=60)
        self.assertEqual([w for w in visible_windows() if w not in before], [box])
        self.assertEqual(wait_for("the notice's text", lambda: label_texts("Kelvane Message")),
                         ["The conversion was stopped. The log shows the details."])
        keys("Return")
        wait_for("the notice to close", lambda: box not in visible_windows())
        wait_focus(*CONVERT)
        keys("Tab")
        wait_focus(*SOURCE_BROWSE)

    def test_4d_output_in_a_read_only_folder_is_refused(self):
        # An earlier output in a folder that takes no new file: it cannot be replaced in one
        # step, so the job is refused before anything runs, and the file stays as it was.
        if os.geteuid() != 0:
            self.skipTest("a read-only mount needs root")
        folder = session["work"] + "/read-only"
        os.mkdir(folder)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", folder], check=True)
        try:
            earlier = folder + "/earlier.ac3"
            with open(earlier, "w") as f:
                f.write("an earlier take\n")
            subprocess.run(["mount", "-o", "remount,ro", folder], check=True)
            wait_focus(*SOURCE_BROWSE)
            for _ in range(TAB_CYCLE.index(OUTPUT_BROWSE) - TAB_CYCLE.index(SOURCE_BROWSE)):
                keys("Tab")
            wait_focus(*OUTPUT_BROWSE)
            before = visible_windows()
            keys("space")
            dialog = new_window(before)
            choose_in_file_dialog(earlier)
            new_window(before + [dialog])  # the dialog asks whether to replace it: Yes
            keys("alt+y")
            wait_for("the save dialog to close", lambda: dialog not in visible_windows())
            wait_focus(*OUTPUT_BROWSE)
            keys("Tab", "Tab")
            wait_focus(*CONVERT)
            keys("space")
            box = wait_for("the refusal", lambda: active_titled("Kelvane Message"), timeout=60)
            self.assertEqual(
                wait_for("the refusal's text", lambda: label_texts("Kelvane Message")),
                ['The folder "%s" does not let Kelvane create a new file beside the output '
                 "(Read-only file system), so the output cannot be replaced safely. Choose an "
                 "output in a folder you can write to." % folder])
            keys("Return")
            wait_for("the refusal to close", lambda: box not in visible_windows())
            with open(earlier) as f:
                self.assertEqual(f.read(), "an earlier take\n")
            self.assertEqual(os.listdir(folder), ["earlier.ac3"])
            wait_focus(*CONVERT)
            keys("Tab")
            wait_focus(*SOURCE_BROWSE)
        finally:
            subprocess.run(["umount", "-l", folder], check=False)

    def test_5_failing_probe_shows_the_error_box(self):
        # A file that crashes the library: the helper dies, and the window says so.
        wait_focus(*SOURCE_BROWSE)
        before = visible_windows()
        keys("space")
        dialog = new_window(before)
        choose_in_file_dialog(session["stream"])
        box = wait_for("the error box", lambda: active_titled("Kelvane"))
        self.assertEqual(wait_for("the error's text", lambda: label_texts("Kelvane")),
                         ["The MediaInfo library crashed while reading '%s'" % session["stream"]])
        self.assertEqual(named("Kelvane", "push button"), ["OK"])
        keys("Return")
        wait_for("the error box to close", lambda: box not in visible_windows())
        self.assertNotIn(dialog, visible_windows())
        # The path shows; the summary and the estimate stay those of the last good file.
        shown = find("text", name=lambda n: n == "Audio Source").queryText()
        self.assertEqual(shown.getText(0, -1), session["stream"])
        self.assertIsNotNone(find("label", name=lambda n: n.startswith("PCM 48000rate"),
                                  description="Source summary"))
        self.assertIsNotNone(find("label", name=lambda n: n == "Output filesize: 48 KB"))

    def test_6_file_exit(self):
        wait_for("the window to be active", lambda: active_window() == self.main)
        before = visible_windows()
        keys("alt+f")
        wait_for("the File menu", lambda: [w for w in visible_windows() if w not in before])
        wait_for("Exit to show", lambda: any(
            n.getRoleName() == "menu item" and n.name == "Exit"
            and n.getState().contains(pyatspi.STATE_SHOWING) for n in walk(atspi_app())))
        keys("x")
        self.assertEqual(session["app"].wait(timeout=20), 0)


def main():
    global pyatspi
    kelvane = os.path.abspath(sys.argv[1])
    for tool in ("xdotool", "xprop", "xwininfo", "xdpyinfo", "xmessage"):
        if not shutil.which(tool):
            sys.exit("desktop_test: %s is missing (make deps installs it)" % tool)
    with Session("desktop", window_manager=True) as desktop:
        pyatspi = desktop.pyatspi
        work = desktop.work
        session["tone"] = work + "/two seconds.wav"
        session["stream"] = work + "/damaged.mxf"
        session["existing"] = work + "/existing.ac3"
        session["work"] = work
        ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:duration=2:sample_rate=48000", "-ac", "2",
               session["tone"])
        shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "damaged",
                                 "divide-by-zero.mxf"), session["stream"])
        with open(session["existing"], "w") as f:
            f.write("an older file, to be replaced\n")
        # ffmpeg as the program finds it: the real one, held back while the hold file exists.
        session["hold"] = work + "/hold"
        os.mkdir(work + "/bin")
        with open(work + "/bin/ffmpeg", "w") as f:
            f.write('#!/bin/sh\nwhile [ -e "%s" ]; do sleep 0.05; done\nexec "%s" "$@"\n'
                    % (session["hold"], shutil.which("ffmpeg")))
        os.chmod(work + "/bin/ffmpeg", 0o755)

        session["app"] = desktop.keep(start(
            [kelvane], env=dict(desktop.env, PATH=work + "/bin:" + desktop.env["PATH"]),
            cwd=work))
        session["main"] = wait_for("the main window", visible_windows)[0]

        suite = unittest.TestLoader().loadTestsFromTestCase(Desktop)
        result = unittest.TextTestRunner(verbosity=2, failfast=True).run(suite)
        return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
