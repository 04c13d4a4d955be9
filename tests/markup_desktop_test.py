#!/usr/bin/python3
"""The real kelvane on a private X server, opened on files that say markup, read as a screen
reader reads it: the window shows the characters and stays alive.

markup_desktop_test.py KELVANE

Each file is given on the command line, as "Open with" does: a Matroska file whose codec id
draws a red "Finished" and a link when read as markup, and one whose codec id is 3000 nested
tables.
"""

import ctypes
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from gi.repository import GLib

pyatspi = None
session = {}


def die_with_us():
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM)


def start(args, **kwargs):
    return subprocess.Popen(args, preexec_fn=die_with_us, **kwargs)


# Sanitizer builds run the same work several times slower.
TIME_SCALE = max(1, int(os.environ.get("KELVANE_TEST_TIME_SCALE", "1")))


def wait_for(what, probe, timeout=30.0):
    deadline = time.monotonic() + timeout * TIME_SCALE
    while True:
        try:
            answer = probe()
        except GLib.GError:
            answer = None
        if answer:
            return answer
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def ebml(element_id, body):
    """An element with its size on 8 bytes."""
    head = element_id.to_bytes((element_id.bit_length() + 7) // 8, "big")
    return head + b"\x01" + len(body).to_bytes(7, "big") + body


def matroska(path, codec_id):
    """Half a second of 8000 Hz mono PCM from ffmpeg in one track that names codec_id."""
    pcm = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                          "sine=frequency=440:duration=0.5:sample_rate=8000", "-f", "s16le", "-"],
                         capture_output=True, check=True).stdout
    number = lambda i, v: ebml(i, v.to_bytes(8, "big"))
    real = lambda i, v: ebml(i, struct.pack(">d", v))
    header = ebml(0x1A45DFA3, number(0x4286, 1) + number(0x42F7, 1) + number(0x42F2, 4)
                  + number(0x42F3, 8) + ebml(0x4282, b"matroska") + number(0x4287, 4)
                  + number(0x4285, 2))
    info = ebml(0x1549A966, number(0x2AD7B1, 1000000) + real(0x4489, 500.0))
    track = ebml(0xAE, number(0xD7, 1) + number(0x73C5, 1) + number(0x83, 2)
                 + ebml(0x86, codec_id) + ebml(0xE1, real(0xB5, 8000.0) + number(0x9F, 1)))
    cluster = ebml(0x1F43B675, number(0xE7, 0) + ebml(0xA3, b"\x81\x00\x00\x80" + pcm))
    with open(path, "wb") as f:
        f.write(header + ebml(0x18538067, info + ebml(0x1654AE6B, track) + cluster))


def app_of(process):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        child = desktop[i]
        if child is not None and child.get_process_id() == process.pid:
            return child
    return None


def walk(node):
    yield node
    for child in node:
        if child is not None:
            yield from walk(child)


def control(process, role, test):
    app = app_of(process)
    for node in walk(app) if app else ():
        if node.getRoleName() == role and test(node):
            return node
    return None


class Markup(unittest.TestCase):
    def opened(self, path):
        """The program opened on path, once its summary shows what the probe found."""
        process = start([session["kelvane"], path], cwd=session["work"])
        self.addCleanup(lambda: process.poll() is None and process.kill())

        def summary():
            if process.poll() is not None:
                raise AssertionError("kelvane ended with %s while reading %r"
                                     % (process.returncode, path))
            node = control(process, "label", lambda n: n.description == "Source summary")
            return node if node is not None and node.name not in ("", "Reading the file\u2026") \
                else None
        return process, wait_for("the summary of " + path, summary).name

    def stays_alive_then_exits(self, process):
        # Drawn and read again for a while: a layout that overflows the stack ends it here.
        end = time.monotonic() + 3
        while time.monotonic() < end:
            self.assertIsNone(process.poll(), "kelvane ended with %s" % process.returncode)
            control(process, "label", lambda n: n.description == "Source summary")
            time.sleep(0.2)
        process.terminate()
        self.assertEqual(process.wait(timeout=20 * TIME_SCALE), 0)

    def test_codec_id_as_text(self):
        for name, codec_id in (("red Finished and a link",
                                b"<font color=red>Finished</font><a href=x>y</a>"),
                               ("3000 nested tables", b"<table><tr><td>" * 3000)):
            with self.subTest(name):
                path = os.path.join(session["work"], name + ".mkv")
                matroska(path, codec_id)
                process, shown = self.opened(path)
                # However much of a long codec id the summary keeps (16 characters at least),
                # it keeps it as it was.
                head = shown.split(" 8000rate")[0].rstrip("\u2026")
                self.assertTrue(len(head) >= 16 and codec_id.decode().startswith(head),
                                shown[:200])
                self.stays_alive_then_exits(process)


def main():
    global pyatspi
    session["kelvane"] = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="kelvane-markup-")
    session["work"] = work
    started = []
    try:
        env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", GSETTINGS_BACKEND="memory",
                   HOME=work, XDG_CONFIG_HOME=work + "/config", XDG_CACHE_HOME=work + "/cache",
                   XDG_DATA_HOME=work + "/data", XDG_RUNTIME_DIR=work + "/run",
                   QT_QPA_PLATFORM="xcb")
        env.pop("SESSION_MANAGER", None)
        os.mkdir(work + "/run", 0o700)
        read_end, write_end = os.pipe()
        started.append(start(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                              "1024x768x24", "-nolisten", "tcp", "-noreset"],
                             pass_fds=(write_end,), env=env, stderr=subprocess.DEVNULL))
        os.close(write_end)
        with os.fdopen(read_end) as display:
            number = display.readline().strip()
        if not number:
            sys.exit("markup_desktop_test: Xvfb did not start")
        env["DISPLAY"] = ":" + number
        bus = start(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        started.append(bus)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
        # What a screen reader does when it starts: switch the desktop's accessibility on.
        subprocess.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus",
                        "--object-path", "/org/a11y/bus", "--method",
                        "org.freedesktop.DBus.Properties.Set", "org.a11y.Status",
                        "IsEnabled", "<true>"], env=env, check=True, capture_output=True)
        os.environ.clear()
        os.environ.update(env)
        import pyatspi as atspi
        pyatspi = atspi
        pyatspi.setTimeout(5000, 15000)
        suite = unittest.TestLoader().loadTestsFromTestCase(Markup)
        result = unittest.TextTestRunner(verbosity=2).run(suite)
        return 0 if result.wasSuccessful() else 1
    finally:
        for process in reversed(started):
            process.terminate()
            process.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
