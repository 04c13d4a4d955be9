"""A private desktop session for the tests that run the real kelvane and read it from outside.

One Xvfb, one session bus with the accessibility bus switched on, optionally openbox as
window manager, and the session's own folders, so nothing of the user's desktop is read or
written. Everything started ends with the script, also when ctest's timeout kills it.
"""

import ctypes
import os
import shutil
import signal
import subprocess
import tempfile
import time

from gi.repository import GLib

PR_SET_PDEATHSIG = 1

# Sanitizer builds run the program's work several times slower.
TIME_SCALE = max(1, int(os.environ.get("KELVANE_TEST_TIME_SCALE", "1")))


def die_with_us():
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def start(args, **kwargs):
    return subprocess.Popen(args, preexec_fn=die_with_us, **kwargs)


def wait_for(what, probe, timeout=20.0):
    """Asks probe until it answers something true; the answer, or a failure naming what."""
    deadline = time.monotonic() + timeout * TIME_SCALE
    while True:
        try:
            answer = probe()
        except GLib.GError:
            # The program is busy or a window went away while being read: not an answer yet.
            answer = None
        if answer:
            return answer
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + (what() if callable(what) else what))
        time.sleep(0.05)


def walk(node):
    yield node
    for child in node:
        if child is not None:
            yield from walk(child)


def app_of(pyatspi, pid):
    """The accessible application of the process pid, or None."""
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        child = desktop[i]
        if child is not None and child.get_process_id() == pid:
            return child
    return None


class Session:
    """with Session("name", window_manager=True) as s: s.work, s.env, s.pyatspi, s.keep(p)."""

    def __init__(self, name, window_manager=False):
        self.name = name
        self.window_manager = window_manager
        self.started = []

    def keep(self, process):
        """process ends with the session."""
        self.started.append(process)
        return process

    def __enter__(self):
        tools = ["Xvfb", "dbus-daemon", "gdbus"] + (["openbox"] if self.window_manager else [])
        for tool in tools:
            if not shutil.which(tool):
                raise SystemExit("%s: %s is missing (make deps installs it)" % (self.name, tool))
        self.work = tempfile.mkdtemp(prefix="kelvane-%s-" % self.name)
        try:
            self._open()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _open(self):
        work = self.work
        env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", GSETTINGS_BACKEND="memory",
                   HOME=work, XDG_CONFIG_HOME=work + "/config", XDG_CACHE_HOME=work + "/cache",
                   XDG_DATA_HOME=work + "/data", XDG_RUNTIME_DIR=work + "/run",
                   QT_QPA_PLATFORM="xcb")
        env.pop("SESSION_MANAGER", None)
        os.mkdir(work + "/run", 0o700)

        read_end, write_end = os.pipe()
        self.keep(start(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                         "-nolisten", "tcp", "-noreset"],
                        pass_fds=(write_end,), env=env, stderr=subprocess.DEVNULL))
        os.close(write_end)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                raise SystemExit("%s: Xvfb did not start" % self.name)
            number += chunk
        os.close(read_end)
        env["DISPLAY"] = ":" + number.decode().strip()

        bus = self.keep(start(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env))
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
        if self.window_manager:
            self.keep(start(["openbox", "--sm-disable"], env=env, stderr=subprocess.DEVNULL))
        # What a screen reader does when it starts: switch the desktop's accessibility on.
        subprocess.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus",
                        "--object-path", "/org/a11y/bus", "--method",
                        "org.freedesktop.DBus.Properties.Set", "org.a11y.Status",
                        "IsEnabled", "<true>"], env=env, check=True, capture_output=True)
        os.environ.clear()
        os.environ.update(env)
        self.env = env
        if self.window_manager:
            wait_for("the window manager", lambda: "window id" in subprocess.run(
                ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True,
                text=True, check=False).stdout)
        # Imported only now: it connects to the session's bus when imported.
        import pyatspi
        # A call waits this long for a busy program before it fails (and is asked again).
        pyatspi.setTimeout(5000, 15000)
        self.pyatspi = pyatspi

    def __exit__(self, *_):
        for process in reversed(self.started):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        shutil.rmtree(self.work, ignore_errors=True)
        return False
