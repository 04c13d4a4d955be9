#!/usr/bin/python3
"""The real kelvane on a private X server, opened on files that say markup, read as a screen
reader reads it: the window shows the characters and stays alive.

markup_desktop_test.py KELVANE

Each file is given on the command line, as "Open with" does: a Matroska file whose codec id
draws a red "Finished" and a link when read as markup, and one whose codec id is 3000 nested
tables.
"""

import os
import struct
import subprocess
import sys
import time
import unittest

from session import TIME_SCALE, Session, app_of, start, wait_for, walk

pyatspi = None
session = {}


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


def control(process, role, test):
    app = app_of(pyatspi, process.pid)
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
        return process, wait_for("the summary of " + path, summary, timeout=30).name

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
    with Session("markup") as desktop:
        pyatspi = desktop.pyatspi
        session["work"] = desktop.work
        suite = unittest.TestLoader().loadTestsFromTestCase(Markup)
        result = unittest.TextTestRunner(verbosity=2).run(suite)
        return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
