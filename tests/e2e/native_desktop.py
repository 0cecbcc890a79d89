"""The native test desktop: a real X display, window manager, sound server, players and a
browser meeting for lumo-cap's native Linux backend, all in one temporary folder.

    with NativeDesktop(sound="pulseaudio") as desk:     # or "pipewire", or None (no sound server)
        tone = desk.play_tone(1000, "spk", "tone-app")    # an app playing into the default sink
        desk.play_tone(440, "micfeed", "mic-feeder")      # what the virtual microphone hears
        page = desk.meeting_page()                        # the page's server: set(), wait(), report()
        browser, window = desk.open_meeting(page)         # Chromium on it, speaking and holding the mic
        desk.cover(window)                                # another window over part of it
        env = desk.engine_env(svc_env)                    # DISPLAY and PULSE_SERVER, no LUMO_SIM_DESKTOP
        desk.sound.restart()                              # kill the sound server, start it again
        tone.restart()                                    # players die with their server

The devices: sink `spk` (default), sink `micfeed` and source `vmic` remapped from its monitor
(default source: the virtual microphone). Every program runs in its own process group and is
stopped by that id when the desktop closes, also when a test fails. Every wait is bounded and
polls its condition.

Also here, because both end-to-end files need them: reading WAV files and Opus blocks, and
numpy-free measures of a track (tone level by Goertzel, loudness envelope, likeness to the
page's speech).
"""
import array
import atexit
import ctypes
import functools
import json
import math
import os
import re
import select
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import wave
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer

from lumo_e2e import wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "native_meeting"))
import assets  # noqa: E402  (native_meeting/assets.py)

MEETING_TITLE = "Meet - abc-defg-hij"
PALETTE = [(200, 40, 40), (30, 60, 190), (40, 160, 60), (230, 140, 20)]
COVER_RGB = (255, 255, 0)

X_PROGRAMS = ["Xvfb", "openbox", "xwd", "xwininfo", "xclock"]
SOUND_PROGRAMS = {"pulseaudio": ["pulseaudio", "pactl", "pacat", "paplay", "sox"],
                  "pipewire": ["pipewire", "wireplumber", "pipewire-pulse", "dbus-run-session", "pactl", "pacat",
                               "paplay", "sox"]}
BROWSER_PROGRAMS = ["chromium", "espeak-ng", "sox"]


def missing_programs(*names):
    return [n for n in names if shutil.which(n) is None]


def skip_unless_programs(*names):
    """Skips a test or class when one of the programs the desktop needs is not installed."""
    missing = missing_programs(*names)
    return unittest.skipIf(bool(missing), "não instalado: " + ", ".join(missing))


def _clean_env(root):
    """The desktop's own environment: nothing from the caller's session or simulated desktop."""
    drop = ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XAUTHORITY")
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("LUMO_", "PULSE_", "PIPEWIRE_")) and k not in drop}
    home = os.path.join(root, "home")
    run = os.path.join(root, "run")
    for d in (home, run):
        os.makedirs(d, mode=0o700, exist_ok=True)
    env.update(HOME=home, XDG_RUNTIME_DIR=run, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_DATA_HOME=os.path.join(home, ".local", "share"),
               XDG_STATE_HOME=os.path.join(home, ".local", "state"), LANG="C.UTF-8", LC_ALL="C.UTF-8")
    return env


class Child:
    """One program in a process group of its own, its output in <logs>/<name>.log."""

    def __init__(self, name, args, env, logs, pass_fds=()):
        self.name = name
        self.args = list(args)
        self.env = dict(env)
        self.log_path = os.path.join(logs, f"{name}.log")
        self._pass_fds = pass_fds
        self.proc = None
        self._ended = True
        self.start()

    def start(self):
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen(self.args, env=self.env, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT, start_new_session=True, pass_fds=self._pass_fds)
        self._ended = False
        return self

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def _signal_group(self, sig):
        try:
            os.killpg(self.proc.pid, sig)
        except (ProcessLookupError, PermissionError):
            pass

    def stop(self, timeout=10):
        """SIGTERM to the whole group, SIGKILL when the leader has not exited in `timeout` s;
        the rest of the group (helpers the program forked) is killed either way."""
        # Once ended, the group id may be reused by an unrelated process: never signal it again.
        if self._ended:
            return
        self._signal_group(signal.SIGTERM)
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self._signal_group(signal.SIGKILL)
            self.proc.wait(timeout=timeout)
        self._signal_group(signal.SIGKILL)
        self._ended = True

    def kill(self, timeout=10):
        """SIGKILL to the whole group: the program dies without any clean-up."""
        if self._ended:
            return
        self._signal_group(signal.SIGKILL)
        self.proc.wait(timeout=timeout)
        self._ended = True

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""


class Children:
    """Every child of a desktop, stopped newest first."""

    def __init__(self, logs):
        self.logs = logs
        self._all = []

    def start(self, name, args, env, pass_fds=()):
        child = Child(name, args, env, self.logs, pass_fds)
        self._all.append(child)
        return child

    def stop_all(self):
        errors = []
        for child in reversed(self._all):
            try:
                child.stop()
            except Exception as e:  # keep stopping the others
                errors.append(f"{child.name}: {e}")
        self._all.clear()
        return errors


# --- X ------------------------------------------------------------------------------------

class XClient:
    """A few Xlib calls through ctypes: window properties as raw bytes, the client list, and
    writing a title byte for byte (so a test can plant text that is not UTF-8)."""

    _lib = None

    def __init__(self, display):
        if XClient._lib is None:
            lib = ctypes.cdll.LoadLibrary("libX11.so.6")
            lib.XOpenDisplay.restype = ctypes.c_void_p
            lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
            lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
            lib.XInternAtom.restype = ctypes.c_ulong
            lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
            lib.XDefaultRootWindow.restype = ctypes.c_ulong
            lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
            lib.XGetWindowProperty.argtypes = [
                ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int,
                ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
                ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
            lib.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong,
                                            ctypes.c_int, ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
            lib.XFree.argtypes = [ctypes.c_void_p]
            lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
            lib.XCreateSimpleWindow.restype = ctypes.c_ulong
            lib.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                                ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong,
                                                ctypes.c_ulong]
            lib.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
            lib.XDestroyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
            lib.XSetErrorHandler.restype = ctypes.c_void_p
            XClient._error_handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
            lib.XSetErrorHandler(XClient._error_handler)  # a window that just closed is not fatal
            XClient._lib = lib
        self.x = XClient._lib
        self.dpy = self.x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise AssertionError(f"não consegui abrir a tela {display}")
        self.root = self.x.XDefaultRootWindow(self.dpy)

    def close(self):
        if self.dpy:
            self.x.XCloseDisplay(self.dpy)
            self.dpy = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def atom(self, name):
        return self.x.XInternAtom(self.dpy, name.encode(), 0)

    def prop(self, window, name):
        """(type atom, format, bytes) of a property; None when the window has none."""
        actual_type, actual_format = ctypes.c_ulong(), ctypes.c_int()
        nitems, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        status = self.x.XGetWindowProperty(self.dpy, window, self.atom(name), 0, 1 << 20, 0, 0,
                                           ctypes.byref(actual_type), ctypes.byref(actual_format),
                                           ctypes.byref(nitems), ctypes.byref(after), ctypes.byref(data))
        if status != 0 or not data.value:
            return None
        try:
            # Format 32 items are C longs in Xlib's memory.
            size = {8: 1, 16: 2, 32: ctypes.sizeof(ctypes.c_long)}[actual_format.value] * nitems.value
            return actual_type.value, actual_format.value, ctypes.string_at(data.value, size)
        finally:
            self.x.XFree(data)

    def _longs(self, window, name):
        p = self.prop(window, name)
        if p is None or p[1] != 32:
            return []
        a = array.array("l")
        a.frombytes(p[2])
        return [v & 0xFFFFFFFF for v in a]

    def client_list(self):
        return self._longs(self.root, "_NET_CLIENT_LIST")

    def wm_check(self):
        return self._longs(self.root, "_NET_SUPPORTING_WM_CHECK")

    def title_bytes(self, window):
        p = self.prop(window, "_NET_WM_NAME") or self.prop(window, "WM_NAME")
        return p[2] if p else b""

    def pid(self, window):
        v = self._longs(window, "_NET_WM_PID")
        return v[0] if v else None

    def set_title_bytes(self, window, raw):
        utf8 = self.atom("UTF8_STRING")
        for name in ("_NET_WM_NAME", "WM_NAME"):
            self.x.XChangeProperty(self.dpy, window, self.atom(name), utf8, 8, 0, raw, len(raw))
        self.x.XSync(self.dpy, 0)


class Screenshot:
    """The root window as `xwd -root` saw it; pixel(x, y) -> (r, g, b)."""

    def __init__(self, display, path):
        subprocess.run(["xwd", "-root", "-silent", "-display", display, "-out", path], check=True, timeout=30)
        with open(path, "rb") as f:
            data = f.read()
        head = [int.from_bytes(data[i:i + 4], "big") for i in range(0, 100, 4)]
        (header_size, _, _, _, self.width, self.height, _, byte_order, _, _, _, bits_per_pixel, self.stride, _,
         red, green, blue, _, _, ncolors) = head[:20]
        if bits_per_pixel != 32:
            raise AssertionError(f"xwd: {bits_per_pixel} bits por pixel")
        self._order = "little" if byte_order == 0 else "big"
        self._masks = (red, green, blue)
        self._pixels = data[header_size + 12 * ncolors:]

    def pixel(self, x, y):
        off = y * self.stride + 4 * x
        v = int.from_bytes(self._pixels[off:off + 4], self._order)
        out = []
        for m in self._masks:
            shift = (m & -m).bit_length() - 1
            out.append((v & m) >> shift)
        return tuple(out)


def window_geometry(display, window):
    """(x, y, width, height) of a window on the screen, from xwininfo."""
    out = subprocess.run(["xwininfo", "-display", display, "-id", str(window)], capture_output=True, text=True,
                         timeout=10)
    if out.returncode != 0:
        return None
    fields = {}
    for line in out.stdout.splitlines():
        key, _, value = line.strip().partition(":")
        fields[key] = value.strip()
    try:
        return (int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"]), int(fields["Width"]),
                int(fields["Height"]))
    except (KeyError, ValueError):
        return None


class XServer:
    """Xvfb on a display number it picks itself (-displayfd), and openbox for the EWMH lists."""

    def __init__(self, children, env, timeout=30.0):
        read_fd, write_fd = os.pipe()
        try:
            self.xvfb = children.start("xvfb", ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1920x1080x24",
                                                "-nolisten", "tcp", "-noreset"], env, pass_fds=(write_fd,))
            os.close(write_fd)
            write_fd = None
            number = b""
            deadline = time.monotonic() + timeout
            while not number.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not self.xvfb.alive():
                    raise AssertionError(f"Xvfb não informou a tela: {self.xvfb.log()}")
                ready, _, _ = select.select([read_fd], [], [], min(left, 0.5))
                if ready:
                    chunk = os.read(read_fd, 16)
                    if not chunk:
                        raise AssertionError(f"Xvfb fechou a saída da tela: {self.xvfb.log()}")
                    number += chunk
        finally:
            os.close(read_fd)
            if write_fd is not None:
                os.close(write_fd)
        self.display = ":" + number.decode().strip()
        socket = f"/tmp/.X11-unix/X{self.display[1:]}"
        wait_until(lambda: os.path.exists(socket), timeout=timeout, what=f"o socket {socket}")
        self.env = dict(env, DISPLAY=self.display)
        self.client = XClient(self.display)
        self.openbox = children.start("openbox", ["openbox", "--sm-disable"], self.env)
        wait_until(lambda: self.client.wm_check() or (not self.openbox.alive() and self._died()), timeout=timeout,
                   what="o openbox assumir a tela")
        # openbox names itself before it is ready, and a window mapped during its start may stay
        # unmanaged for good (out of the client list). A fresh window of ours managed shows it is
        # ready; one it missed is replaced by another.
        deadline = time.monotonic() + timeout
        while True:
            probe = self.client.x.XCreateSimpleWindow(self.client.dpy, self.client.root, 0, 0, 10, 10, 0, 0, 0)
            self.client.x.XMapWindow(self.client.dpy, probe)
            self.client.x.XSync(self.client.dpy, 0)
            given_up = min(time.monotonic() + 2.0, deadline)
            managed = False
            while not managed and time.monotonic() < given_up:
                if not self.openbox.alive():
                    self._died()
                managed = probe in self.client.client_list()
                if not managed:
                    time.sleep(0.05)
            self.client.x.XDestroyWindow(self.client.dpy, probe)
            self.client.x.XSync(self.client.dpy, 0)
            if managed:
                break
            if time.monotonic() >= deadline:
                raise AssertionError(f"o openbox não gerencia janelas novas: {self.openbox.log()}")
        wait_until(lambda: probe not in self.client.client_list(), timeout=timeout, interval=0.05,
                   what="o openbox esquecer a janela de teste")

    def _died(self):
        raise AssertionError(f"o openbox terminou: {self.openbox.log()}")

    def close(self):
        self.client.close()

    def windows(self):
        """[(window, title bytes, pid)] of the managed windows, oldest first."""
        return [(w, self.client.title_bytes(w), self.client.pid(w)) for w in self.client.client_list()]

    def find_window(self, title):
        for w, t, _ in self.windows():
            if t.decode("utf-8", "replace") == title:
                return w
        return None

    def wait_window(self, title, timeout=60.0):
        return wait_until(lambda: self.find_window(title), timeout=timeout, interval=0.2, what=f'a janela "{title}"')

    def screenshot(self, path):
        return Screenshot(self.display, path)


# --- Wayland ------------------------------------------------------------------------------

class WaylandCompositor:
    """weston with its headless backend on a socket of its own in the desktop's runtime folder:
    a Wayland session as GNOME's would be to its clients (XDG_SESSION_TYPE=wayland, no DISPLAY),
    with no window list for other programs and no screen-cast portal."""

    def __init__(self, children, env, timeout=30.0):
        runtime = env["XDG_RUNTIME_DIR"]
        self.socket = "wayland-lumo"
        self.weston = children.start("weston", ["weston", "--backend=headless-backend.so", f"--socket={self.socket}",
                                                "--idle-time=0", "--width=1600", "--height=1000"], env)
        path = os.path.join(runtime, self.socket)
        wait_until(lambda: os.path.exists(path) or not self.weston.alive(), timeout=timeout, interval=0.1,
                   what=f"o socket {path}")
        if not self.weston.alive():
            raise AssertionError(f"o weston terminou: {self.weston.log()}")
        self.env = dict(env, WAYLAND_DISPLAY=self.socket, XDG_SESSION_TYPE="wayland")
        self.env.pop("DISPLAY", None)


class SessionBus:
    """A private D-Bus session bus on a socket in `root`, whose only activatable services are the
    files the test puts in `services` (none of the machine's own)."""

    def __init__(self, children, env, root, timeout=30.0):
        self.services = os.path.join(root, "services")
        os.makedirs(self.services, exist_ok=True)
        socket = os.path.join(root, "bus")
        config = os.path.join(root, "bus.conf")
        with open(config, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    f"<busconfig><type>session</type><listen>unix:path={socket}</listen>"
                    f"<servicedir>{self.services}</servicedir>"
                    '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                    '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n')
        self.daemon = children.start("dbus-daemon", ["dbus-daemon", f"--config-file={config}", "--nofork"], env)
        self.address = f"unix:path={socket}"
        self.env = dict(env, DBUS_SESSION_BUS_ADDRESS=self.address)
        wait_until(lambda: self.has_owner("org.freedesktop.DBus") or not self.daemon.alive(), timeout=timeout,
                   interval=0.1, what="o barramento D-Bus da sessão")
        if not self.daemon.alive():
            raise AssertionError(f"o dbus-daemon terminou: {self.daemon.log()}")

    def add_service(self, name, program):
        with open(os.path.join(self.services, f"{name}.service"), "w") as f:
            f.write(f"[D-BUS Service]\nName={name}\nExec={program}\n")

    def has_owner(self, name):
        try:
            out = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                  "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{name}"],
                                 env=self.env, capture_output=True, text=True, timeout=10)
        except subprocess.TimeoutExpired:
            return False
        return out.returncode == 0 and "boolean true" in out.stdout

    def wait_owner(self, name, child=None, timeout=30.0):
        def owned():
            if child is not None and not child.alive():
                raise AssertionError(f"{child.name} terminou sem tomar {name}: {child.log()}")
            return self.has_owner(name)
        wait_until(owned, timeout=timeout, interval=0.1, what=f"o nome {name} no barramento")


# --- sound servers --------------------------------------------------------------------------

class SoundServer:
    """What PulseAudio and PipeWire share: pactl against the private socket and the device setup."""

    name = ""

    def __init__(self, children, env, root):
        self.children = children
        self.root = root
        self.socket = os.path.join(root, "pulse", "native")
        self.env = dict(env, PULSE_SERVER="unix:" + self.socket)
        self.child = None

    def pactl(self, *args, timeout=10):
        return subprocess.run(["pactl", *args], env=self.env, capture_output=True, text=True, timeout=timeout)

    def answers(self):
        try:
            return self.pactl("info", timeout=5).returncode == 0
        except subprocess.TimeoutExpired:
            return False

    def info(self):
        out = self.pactl("info").stdout
        return dict(line.split(": ", 1) for line in out.splitlines() if ": " in line)

    def _json(self, *args):
        out = self.pactl("-f", "json", *args)
        if out.returncode != 0:
            raise AssertionError(f"pactl {' '.join(args)}: {out.stderr}")
        return json.loads(out.stdout or "[]")

    def sink_inputs(self):
        """[{index, sink, pid, app, corked}] with the sink's name."""
        sinks = {s["index"]: s["name"] for s in self._json("list", "sinks")}
        return [{"index": i["index"], "sink": sinks.get(i["sink"], str(i["sink"])),
                 "pid": int(i["properties"].get("application.process.id", "0") or 0),
                 "app": i["properties"].get("application.name", ""), "corked": bool(i.get("corked"))}
                for i in self._json("list", "sink-inputs")]

    def source_outputs(self):
        """[{index, source, pid, app, corked}] with the source's name."""
        sources = {s["index"]: s["name"] for s in self._json("list", "sources")}
        return [{"index": o["index"], "source": sources.get(o["source"], str(o["source"])),
                 "pid": int(o["properties"].get("application.process.id", "0") or 0),
                 "app": o["properties"].get("application.name", ""), "corked": bool(o.get("corked"))}
                for o in self._json("list", "source-outputs")]

    def start(self, timeout=30.0):
        raise NotImplementedError

    def kill(self):
        """The server dies at once (SIGKILL to its group); its clients lose their streams."""
        self.child.kill()
        wait_until(lambda: not self.answers(), timeout=10, what=f"{self.name} parar")

    def restart(self, timeout=30.0):
        self.kill()
        self.start(timeout)

    def _wait_ready(self, timeout):
        def ready():
            if self.answers():
                return True
            if not self.child.alive():
                raise AssertionError(f"{self.name} terminou: {self.child.log()}")
            return False
        wait_until(ready, timeout=timeout, interval=0.1, what=f"{self.name} responder")


DEVICE_SCRIPT = [
    "load-module module-null-sink sink_name=spk rate=48000",
    "load-module module-null-sink sink_name=micfeed rate=48000",
    "load-module module-remap-source source_name=vmic master=micfeed.monitor",
    "set-default-sink spk",
    "set-default-source vmic",
]


class PulseAudioServer(SoundServer):
    name = "pulseaudio"

    def __init__(self, children, env, root):
        super().__init__(children, env, root)
        os.makedirs(os.path.dirname(self.socket), mode=0o700, exist_ok=True)
        self.env.update(PULSE_RUNTIME_PATH=os.path.dirname(self.socket), PULSE_STATE_PATH=os.path.join(root, "state"))
        self.script = os.path.join(root, "script.pa")
        with open(self.script, "w") as f:
            f.write(f"load-module module-native-protocol-unix auth-anonymous=1 socket={self.socket}\n")
            f.write("\n".join(DEVICE_SCRIPT) + "\n")

    def start(self, timeout=30.0):
        args = ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                "--log-target=stderr", "-F", self.script]
        if self.child is None:
            self.child = self.children.start("pulseaudio", args, self.env)
        else:
            self.child.start()
        self._wait_ready(timeout)
        return self


class PipeWireServer(SoundServer):
    """pipewire, wireplumber and pipewire-pulse in a private D-Bus session; the devices are
    loaded through pactl once the pulse side answers."""

    name = "pipewire"

    def __init__(self, children, env, root, own_bus=True):
        super().__init__(children, env, root)
        # pipewire-pulse listens in $XDG_RUNTIME_DIR/pulse/native.
        os.makedirs(root, mode=0o700, exist_ok=True)
        self.env["XDG_RUNTIME_DIR"] = root
        # Without a bus of its own it joins the desktop's session bus (DBUS_SESSION_BUS_ADDRESS).
        self.launcher = ["dbus-run-session", "--"] if own_bus else []

    def start(self, timeout=30.0):
        # WirePlumber and pipewire-pulse need the core's socket (waited for up to 10 s).
        script = ('pipewire & n=0; while [ ! -S "$XDG_RUNTIME_DIR/pipewire-0" ] && [ $n -lt 200 ]; do '
                  'sleep 0.05; n=$((n+1)); done; wireplumber & pipewire-pulse & wait')
        if self.child is None:
            self.child = self.children.start("pipewire", [*self.launcher, "sh", "-c", script], self.env)
        else:
            self.child.start()
        self._wait_ready(timeout)
        loads = [line for line in DEVICE_SCRIPT if line.startswith("load-module")]
        defaults = [line for line in DEVICE_SCRIPT if not line.startswith("load-module")]
        for line in loads:
            out = self.pactl(*line.split())
            if out.returncode != 0:
                raise AssertionError(f"pactl {line}: {out.stderr}")

        # A loaded module's nodes appear a moment later; only then can they be the defaults.
        def devices_ready():
            names = {s["name"] for s in self._json("list", "sinks")} | {s["name"] for s in self._json("list", "sources")}
            return {"spk", "micfeed", "vmic"} <= names
        wait_until(devices_ready, timeout=timeout, interval=0.1, what="os dispositivos do pipewire")

        def defaults_set():
            for line in defaults:
                self.pactl(*line.split())
            info = self.info()
            return info.get("Default Sink") == "spk" and info.get("Default Source") == "vmic"
        wait_until(defaults_set, timeout=timeout, interval=0.2, what="os dispositivos padrão do pipewire")
        return self


# --- the meeting page -------------------------------------------------------------------------

class _PageHandler(SimpleHTTPRequestHandler):
    def __init__(self, *args, page=None, **kwargs):
        self.page = page
        super().__init__(*args, **kwargs)

    def log_message(self, *args):
        pass

    def _json(self, value):
        body = json.dumps(value).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path.split("?")[0] == "/state":
            return self._json(self.page.state())
        # Served as a meeting's own address (/abc-defg-hij/): the page and its files under it.
        prefix = self.page.path_prefix
        if prefix != "/" and self.path.startswith(prefix):
            rest = self.path[len(prefix):]
            self.path = "/" + (rest if rest and not rest.startswith("?") else "meet.html")
        return super().do_GET()

    def do_POST(self):
        if self.path != "/report":
            self.send_error(404)
            return
        length = int(self.headers.get("Content-Length") or 0)
        try:
            self.page._reported(json.loads(self.rfile.read(length) or b"null"))
        except ValueError:
            pass
        self._json({"ok": True})


class MeetingPage:
    """native_meeting/meet.html served on 127.0.0.1 with its speech, and the page's remote
    control: `set(sound=n, mic=n)` (a new number restarts that part, 0 stops it) and
    `report()` (what the page last said it does)."""

    def __init__(self, folder, colour_ms=5000, tile=False, host=None, path_prefix="/"):
        """With `host` (say "meet.google.com") the page is served over HTTPS with a throw-away
        certificate for that name, at https://<host>:<port><path_prefix>; a browser reaches it
        through a host mapping to 127.0.0.1 (`host_rule`)."""
        self.folder = folder
        self.path_prefix = path_prefix
        os.makedirs(folder, exist_ok=True)
        for name in ("meet.html", "meet.js"):
            shutil.copy(os.path.join(HERE, "native_meeting", name), os.path.join(folder, name))
        self.speech_path = os.path.join(folder, "speech.wav")
        self.speech_s = assets.speech_wav(self.speech_path)
        self._lock = threading.Lock()
        self._state = {"sound": 1, "mic": 1, "palette": PALETTE, "colour_ms": colour_ms, "tile": tile}
        self._report = None
        handler = functools.partial(_PageHandler, page=self, directory=folder)
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.server.daemon_threads = True
        port = self.server.server_address[1]
        self.ca = None
        if host:
            # A throw-away authority and the site's certificate signed by it: Firefox refuses an
            # authority's own certificate as a site's.
            self.ca = os.path.join(folder, "ca.pem")
            cert, key, csr, ext = (os.path.join(folder, n) for n in ("cert.pem", "key.pem", "site.csr", "site.ext"))
            with open(ext, "w", encoding="utf-8") as f:
                f.write(f"subjectAltName=DNS:{host}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
            for cmd in (["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Lumo teste",
                         "-keyout", os.path.join(folder, "ca.key"), "-out", self.ca],
                        ["req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={host}", "-keyout", key, "-out", csr],
                        ["x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", os.path.join(folder, "ca.key"),
                         "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", cert]):
                subprocess.run(["openssl", *cmd], check=True, capture_output=True, timeout=60, cwd=folder)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
        self.thread.start()
        self.host = host
        self.port = port
        self.host_rule = f"MAP {host} 127.0.0.1:{port}" if host else None
        self.url = (f"https://{host}{path_prefix}" if host else f"http://127.0.0.1:{port}/meet.html")

    def state(self):
        with self._lock:
            return dict(self._state)

    def set(self, sound=None, mic=None):
        with self._lock:
            if sound is not None:
                self._state["sound"] = sound
            if mic is not None:
                self._state["mic"] = mic

    def _reported(self, value):
        with self._lock:
            self._report = value

    def report(self):
        with self._lock:
            return self._report

    def wait(self, sound=None, mic=None, timeout=30.0):
        """Waits until the page reports this sound and/or microphone generation (0: stopped)."""
        def done():
            r = self.report()
            return r is not None and (sound is None or r["sound"] == sound) and (mic is None or r["mic"] == mic)
        try:
            return wait_until(done, timeout=timeout, interval=0.1, what=f"a página com som {sound} e microfone {mic}")
        except AssertionError as e:
            raise AssertionError(f"{e}; a página disse {self.report()}") from None

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)


# --- the desktop ----------------------------------------------------------------------------

# Desktops not closed yet. Their programs run in sessions of their own, out of reach of
# whoever stops the test run, so a run ended by SIGTERM (a test time limit) or an interrupt
# closes them on its way out.
_LIVE = set()
_SIGTERM_HOOKED = False


def _close_live_desktops():
    for desk in list(_LIVE):
        desk.close()


def _on_sigterm(signum, frame):
    _close_live_desktops()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


def _hook_exit():
    global _SIGTERM_HOOKED
    if _SIGTERM_HOOKED or threading.current_thread() is not threading.main_thread():
        return
    if signal.getsignal(signal.SIGTERM) in (signal.SIG_DFL, None):
        signal.signal(signal.SIGTERM, _on_sigterm)
    atexit.register(_close_live_desktops)
    _SIGTERM_HOOKED = True


class NativeDesktop:
    """X display + window manager (unless x=False), a sound server ("pulseaudio", "pipewire"
    or None) and whatever players, pages and browsers a test starts, in one temporary folder."""

    def __init__(self, sound="pulseaudio", x=True, prefix="lumo-native-", wayland=False, session_bus=False):
        _hook_exit()
        self.root = tempfile.mkdtemp(prefix=prefix)
        _LIVE.add(self)
        self.logs = os.path.join(self.root, "logs")
        os.makedirs(self.logs)
        self.children = Children(self.logs)
        self.pages = []
        self.env = _clean_env(self.root)
        self.x = None
        self.wayland = None
        self.sound = None
        self.bus = None
        try:
            if session_bus:
                # The sound server and everything started later share it.
                self.bus = SessionBus(self.children, self.env, self.path("dbus"))
                self.env = dict(self.bus.env)
            if x:
                self.x = XServer(self.children, self.env)
                self.env = dict(self.x.env)
            if wayland:
                self.wayland = WaylandCompositor(self.children, self.env)
                self.env = dict(self.wayland.env)
            if sound == "pulseaudio":
                self.sound = PulseAudioServer(self.children, self.env, os.path.join(self.root, "pa")).start()
            elif sound == "pipewire":
                self.sound = PipeWireServer(self.children, self.env, os.path.join(self.root, "pw"),
                                            own_bus=self.bus is None).start()
            elif sound is not None:
                raise ValueError(sound)
            if self.sound:
                self.env = dict(self.sound.env)
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        _LIVE.discard(self)
        for page in self.pages:
            page.close()
        self.pages.clear()
        if self.x:
            self.x.close()
        self.children.stop_all()
        shutil.rmtree(self.root, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    @property
    def display(self):
        return self.x.display if self.x else None

    def engine_env(self, base):
        """`base` (the engine's environment) on this desktop: the display and sound server set,
        no simulated desktop."""
        env = {k: v for k, v in base.items()
               if k not in ("LUMO_SIM_DESKTOP", "DISPLAY", "WAYLAND_DISPLAY", "PULSE_SERVER", "XDG_SESSION_TYPE")}
        if self.x:
            env["DISPLAY"] = self.x.display
        if self.wayland:
            env.update(WAYLAND_DISPLAY=self.wayland.socket, XDG_SESSION_TYPE="wayland",
                       XDG_RUNTIME_DIR=self.env["XDG_RUNTIME_DIR"])
        if self.sound:
            env["PULSE_SERVER"] = self.sound.env["PULSE_SERVER"]
        if self.bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
        return env

    def logs_text(self):
        """Every child's log, for a failure message."""
        parts = []
        for name in sorted(os.listdir(self.logs)):
            with open(os.path.join(self.logs, name), "rb") as f:
                parts.append(f"--- {name}\n" + f.read()[-3000:].decode("utf-8", "replace"))
        return "\n".join(parts)

    # --- players --------------------------------------------------------------------------
    def play_tone(self, hz, device, client, amplitude=0.3):
        """An endless sine into `device`, as the client `client`; waits until its stream plays.
        A generous latency keeps a busy machine from starving the stream."""
        cmd = (f"sox -n -r 48000 -c 1 -b 16 -e signed-integer -t raw - synth 36000 sine {hz} vol {amplitude} | "
               f"exec pacat --playback --raw --rate=48000 --channels=1 --format=s16le --device={device} "
               f"--client-name={client} --stream-name={client} --latency-msec=250")
        child = self.children.start(client, ["sh", "-c", cmd], self.env)
        child.restart = lambda: self._restart_player(child, client)
        self.wait_sink_input(client)
        return child

    def _restart_player(self, child, client):
        child.stop()
        child.start()
        self.wait_sink_input(client)

    def play_file(self, path, device, client):
        """paplay of a WAV file into `device`: it exits by itself at the end of the file."""
        child = self.children.start(client, ["paplay", f"--device={device}", f"--client-name={client}", path],
                                    self.env)
        self.wait_sink_input(client)
        return child

    def sink_input_of(self, client):
        for i in self.sound.sink_inputs():
            if i["app"] == client:
                return i
        return None

    def wait_sink_input(self, client, timeout=20.0):
        return wait_until(lambda: self.sink_input_of(client), timeout=timeout, interval=0.1,
                          what=f"o fluxo de {client} no servidor de som")

    # --- the meeting ----------------------------------------------------------------------
    def meeting_page(self, colour_ms=5000, tile=False, host=None, path_prefix="/"):
        page = MeetingPage(self.path(f"page{len(self.pages) + 1}"), colour_ms, tile, host, path_prefix)
        self.pages.append(page)
        return page

    def _chromium(self, name):
        """Chromium's command line up to what the window shows: a profile of its own, no network
        of its own, sound and the microphone without asking."""
        return ["chromium", "--no-sandbox", f"--user-data-dir={self.path(f'{name}-profile')}", "--no-first-run",
                "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-quic", "--autoplay-policy=no-user-gesture-required", "--use-fake-ui-for-media-stream",
                "--no-default-browser-check", "--password-store=basic",
                # Without the browser-wide echo canceller every AudioContext plays through a
                # stream of its own, as a meeting app's new call does.
                "--disable-features=ChromeWideEchoCancellation"]

    def open_browser(self, url, size=(1280, 720), name="chromium", fullscreen=False):
        """Chromium showing `url` as an app window; its browser process (the tree's root)."""
        args = self._chromium(name) + [f"--window-size={size[0]},{size[1]}", "--window-position=0,0", f"--app={url}"]
        if fullscreen:
            args.append("--kiosk")
        return self.children.start(name, args, self.env)

    def open_wayland_chromium(self, page, name="chromium"):
        """Chromium in a normal browser window on the Wayland session, showing the page at its
        meeting address (HTTPS, mapped to 127.0.0.1): Chromium picks native Wayland by itself
        there, so no X11 window exists. Its browser process (the tree's root)."""
        args = self._chromium(name) + [f"--host-resolver-rules={page.host_rule}", "--ignore-certificate-errors",
                                       page.url]
        return self.children.start(name, args, self.env)

    def open_wayland_firefox(self, page, name="firefox"):
        """Firefox ESR drawing natively on the Wayland session (MOZ_ENABLE_WAYLAND=1), in a fresh
        profile given with -profile that trusts the page's certificate, resolves every name to
        127.0.0.1, lets the page use the microphone without asking and play without a gesture."""
        profile = self.path(f"{name}-profile")
        os.makedirs(profile, exist_ok=True)
        prefs = {
            "network.dns.forceResolve": "127.0.0.1",
            "media.navigator.permission.disabled": True,
            "media.autoplay.default": 0,
            "media.autoplay.blocking_policy": 0,
            "browser.shell.checkDefaultBrowser": False,
            "browser.aboutwelcome.enabled": False,
            "browser.startup.homepage_override.mstone": "ignore",
            "datareporting.policy.dataSubmissionEnabled": False,
            "toolkit.telemetry.reportingpolicy.firstRun": False,
            "app.update.auto": False,
            "network.captive-portal-service.enabled": False,
            "network.connectivity-service.enabled": False,
            "browser.safebrowsing.update.enabled": False,
            "extensions.update.enabled": False,
            "network.proxy.type": 0,
        }
        with open(os.path.join(profile, "user.js"), "w", encoding="utf-8") as f:
            for k, v in prefs.items():
                f.write(f"user_pref({json.dumps(k)}, {json.dumps(v)});\n")
        subprocess.run(["certutil", "-N", "-d", f"sql:{profile}", "--empty-password"], check=True,
                       capture_output=True, timeout=60)
        subprocess.run(["certutil", "-A", "-n", "lumo-test", "-t", "C,,", "-i", page.ca, "-d", f"sql:{profile}"],
                       check=True, capture_output=True, timeout=60)
        url = f"https://{page.host}:{page.port}{page.path_prefix}"
        env = dict(self.env, MOZ_ENABLE_WAYLAND="1")
        return self.children.start(name, ["firefox-esr", "--no-remote", "-profile", profile, url], env)

    def open_meeting(self, page, timeout=90.0):
        """Chromium on the meeting page, its speech playing and the microphone held:
        (browser child, meeting window)."""
        browser = self.open_browser(page.url)
        try:
            window = self.x.wait_window(MEETING_TITLE, timeout=timeout)
            page.wait(sound=page.state()["sound"], mic=page.state()["mic"], timeout=timeout)
            # The sound server must see both streams of the browser's tree.
            wait_until(lambda: self.browser_streams(browser.pid), timeout=timeout, interval=0.2,
                       what="os fluxos do Chromium no servidor de som")
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.logs_text()}") from None
        return browser, window

    def browser_streams(self, root_pid):
        """(playback, recording) streams of processes under `root_pid` when it has both."""
        tree = process_tree(root_pid)
        playing = [i for i in self.sound.sink_inputs() if i["pid"] in tree and i["sink"] == "spk" and not i["corked"]]
        recording = [o for o in self.sound.source_outputs() if o["pid"] in tree and o["source"] == "vmic"]
        return (playing, recording) if playing and recording else None

    def cover(self, window, timeout=30.0):
        """A solid yellow window over the middle of the meeting window's bottom-left quadrant
        (the area lumo-media-probe averages), checked on a screenshot; the cover's child."""
        gx, gy, gw, gh = window_geometry(self.display, window)
        x0, y0 = gx + gw // 8 - 40, gy + gh // 2 + gh // 8 - 40
        w, h = gw // 4 + 80, gh // 4 + 80
        colour = "#%02x%02x%02x" % COVER_RGB
        cover = self.children.start("cover", ["xclock", "-title", "Capa", "-geometry", f"{w}x{h}+{x0}+{y0}",
                                              "-bg", colour, "-fg", colour, "-hd", colour, "-hl", colour,
                                              "-update", "1"], self.env)
        cover_window = self.x.wait_window("Capa", timeout=timeout)
        probe = [(gx + gw // 8 + dx * gw // 4, gy + gh // 2 + gh // 8 + dy * gh // 4) for dx in (0, 1) for dy in (0, 1)]

        def covered():
            g = window_geometry(self.display, cover_window)
            if g and (g[0], g[1]) != (x0, y0):
                subprocess.run(["xdotool", "windowmove", str(cover_window), str(x0), str(y0)], env=self.env,
                               timeout=10, capture_output=True)
            subprocess.run(["xdotool", "windowraise", str(cover_window)], env=self.env, timeout=10,
                           capture_output=True)
            shot = self.x.screenshot(self.path("cover.xwd"))
            return all(shot.pixel(px, py) == COVER_RGB for px, py in probe)
        wait_until(covered, timeout=timeout, interval=0.3, what="a capa cobrir a janela da reunião")
        return cover


def process_tree(root_pid):
    """`root_pid` and every process below it, from /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        parents[int(entry)] = int(stat[stat.rindex(b")") + 2:].split()[1])
    tree = {root_pid}
    grew = True
    while grew:
        grew = False
        for pid, parent in parents.items():
            if parent in tree and pid not in tree:
                tree.add(pid)
                grew = True
    return tree


def process_table():
    """Every process of the machine as simulated-desktop entries. The whole table, not just this
    desktop's: another test's Chromium is another instance of the same app, and the engine
    sees it too."""
    entries = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        pid = int(entry)
        parent, name = process_parent(pid), process_name(pid)
        if parent is not None and name is not None:
            entries.append({"pid": pid, "parent": parent, "exe": name})
    return entries


def browser_roots():
    """The running Chromium instances: chromium processes whose parent is not one."""
    return sorted(e["pid"] for e in process_table()
                  if e["exe"] == "chromium" and process_name(e["parent"]) != "chromium")


def process_name(pid):
    """The executable's file name (paplay is pacat, Chromium's helpers are chromium), else comm."""
    try:
        name = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
        return name[:-len(" (deleted)")] if name.endswith(" (deleted)") else name
    except OSError:
        pass
    try:
        with open(f"/proc/{pid}/comm", encoding="utf-8", errors="replace") as f:
            return f.read().strip()
    except OSError:
        return None


def app_root(pid):
    """The process lumo-cap records for `pid`: up while the parent has the same name."""
    name = process_name(pid)
    for _ in range(32):
        parent = process_parent(pid)
        if not parent or process_name(parent) != name:
            break
        pid = parent
    return pid


def process_parent(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return None
    return int(stat[stat.rindex(b")") + 2:].split()[1])


# --- sound read back and measured -------------------------------------------------------------

def read_wav(path):
    """(rate, mono samples as an array of int16): channels are averaged."""
    with wave.open(path) as w:
        if w.getsampwidth() != 2:
            raise AssertionError(f"{path}: {8 * w.getsampwidth()} bits")
        rate, channels = w.getframerate(), w.getnchannels()
        data = array.array("h")
        data.frombytes(w.readframes(w.getnframes()))
    if sys.byteorder == "big":
        data.byteswap()
    if channels > 1:
        data = array.array("h", (sum(data[i:i + channels]) // channels for i in range(0, len(data), channels)))
    return rate, data


def decode_opus(path, rate=16000):
    """Samples of one Ogg Opus block, decoded by opusdec at `rate`."""
    out = path + ".decoded.wav"
    subprocess.run(["opusdec", "--quiet", "--rate", str(rate), path, out], check=True, timeout=60,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        got_rate, samples = read_wav(out)
    finally:
        os.remove(out)
    if got_rate != rate:
        raise AssertionError(f"{path}: {got_rate} Hz")
    return samples


def tone_amplitude(samples, rate, hz, start=0, count=None):
    """The amplitude (in sample units) of a sine at `hz` in samples[start:start+count], by Goertzel."""
    count = len(samples) - start if count is None else count
    if count <= 0:
        return 0.0
    coeff = 2.0 * math.cos(2.0 * math.pi * hz / rate)
    s1 = s2 = 0.0
    for i in range(start, start + count):
        s1, s2 = samples[i] + coeff * s1 - s2, s1
    power = s1 * s1 + s2 * s2 - coeff * s1 * s2
    return 2.0 * math.sqrt(max(power, 0.0)) / count


def tone_seconds(samples, rate, hz, window_s=1.0, hop_s=None, min_amplitude=4000.0):
    """Start seconds of the windows in which a steady sine at `hz` stands out: its amplitude is
    at least `min_amplitude` and ten times the level 60 Hz to either side. The players play
    at 0.3 of full scale (about 9800); the espeak voice's harmonics reach about 2500 at 440 Hz
    in 0.1 s windows, so a short window finds a leak of a tenth of a second without taking
    the voice for a tone."""
    n = int(rate * window_s)
    hop = int(rate * (hop_s or window_s))
    found = []
    for start in range(0, len(samples) - n + 1, hop):
        a = tone_amplitude(samples, rate, hz, start, n)
        if a < min_amplitude:
            continue
        side = max(tone_amplitude(samples, rate, hz - 60, start, n), tone_amplitude(samples, rate, hz + 60, start, n))
        if a > 10 * side:
            found.append(round(start / rate, 3))
    return found


def tone_leaks(samples, rate, hz):
    """Where a player's tone shows, in 0.1 s windows every 0.05 s."""
    return tone_seconds(samples, rate, hz, window_s=0.1, hop_s=0.05)


def envelope(samples, rate, frame_ms=50):
    """RMS per frame of `frame_ms`."""
    n = rate * frame_ms // 1000
    out = []
    for start in range(0, len(samples) - n + 1, n):
        chunk = samples[start:start + n]
        out.append(math.sqrt(sum(v * v for v in chunk) / n))
    return out


def longest_run(flags):
    best = run = 0
    for f in flags:
        run = run + 1 if f else 0
        best = max(best, run)
    return best


def correlation(a, b):
    n = min(len(a), len(b))
    if n < 2:
        return 0.0
    a, b = a[:n], b[:n]
    ma, mb = sum(a) / n, sum(b) / n
    va = sum((x - ma) ** 2 for x in a)
    vb = sum((y - mb) ** 2 for y in b)
    if va == 0 or vb == 0:
        return 0.0
    return sum((x - ma) * (y - mb) for x, y in zip(a, b)) / math.sqrt(va * vb)


def speech_likeness(track_env, source_env, segment_frames=60):
    """For each segment of `track_env` (envelope frames), how well it matches the best place
    of the looped source's envelope (Pearson correlation, circular): near 1 where the track
    plays that sound, whatever its phase, and well under 0.5 for a tone or another voice. A
    glitch or a restart of the source only costs the segments it falls in."""
    n = len(source_env)
    out = []
    for start in range(0, len(track_env) - segment_frames + 1, segment_frames):
        part = track_env[start:start + segment_frames]
        out.append(max(correlation(part, [source_env[(o + i) % n] for i in range(segment_frames)]) for o in range(n)))
    return out


# --- lumo-cap running on the desktop ---------------------------------------------------------

class Engine:
    """A running lumo-cap whose output is collected by reader threads."""

    STATUS = re.compile(r"\r\s*(\d+)s  reunião ")

    def __init__(self, args, env, cwd=None):
        from lumo_e2e import CAP
        self.proc = subprocess.Popen([CAP, *args], env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._out = bytearray()
        self._err = bytearray()
        self._lock = threading.Lock()
        self._readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self._out), daemon=True),
                         threading.Thread(target=self._read, args=(self.proc.stderr, self._err), daemon=True)]
        for t in self._readers:
            t.start()

    def _read(self, stream, into):
        for chunk in iter(lambda: os.read(stream.fileno(), 65536), b""):
            with self._lock:
                into.extend(chunk)

    def out(self):
        with self._lock:
            return self._out.decode("utf-8", "replace")

    def err(self):
        with self._lock:
            return self._err.decode("utf-8", "replace")

    def out_bytes(self):
        with self._lock:
            return bytes(self._out)

    def err_bytes(self):
        with self._lock:
            return bytes(self._err)

    def wait_err(self, text, timeout=30.0):
        def seen():
            if text in self.err():
                return True
            if self.proc.poll() is not None:
                for t in self._readers:  # they may still hold the last lines
                    t.join(timeout=5)
                if text in self.err():
                    return True
                raise AssertionError(f"lumo-cap terminou ({self.proc.returncode}) sem escrever {text!r}:\n{self.err()}")
            return False
        try:
            wait_until(seen, timeout=timeout, interval=0.1, what=repr(text))
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.err()}") from None

    def elapsed_s(self):
        """Seconds of recording in the latest status line (0 before the first)."""
        found = self.STATUS.findall(self.err())
        return int(found[-1]) if found else 0

    def wait_elapsed(self, seconds, timeout=None):
        wait_until(lambda: self.elapsed_s() >= seconds or self.proc.poll() is not None,
                   timeout=timeout or seconds + 30, interval=0.2, what=f"{seconds} s de gravação")
        if self.proc.poll() is not None:
            raise AssertionError(f"lumo-cap terminou ({self.proc.returncode}) antes de {seconds} s:\n{self.err()}")
        return self.elapsed_s()

    def finish(self, timeout=120):
        """(status, stdout, stderr) once it exits; killed (and failed) when it does not in time."""
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.stop()
            raise AssertionError(f"lumo-cap não terminou em {timeout} s:\n{self.err()}") from None
        for t in self._readers:
            t.join(timeout=10)
        return self.proc.returncode, self.out(), self.err()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        for t in self._readers:
            t.join(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()
