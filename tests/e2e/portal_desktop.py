"""A Wayland session whose desktop offers its screen-cast portal: the real xdg-desktop-portal
front end in the desktop's private session bus, with the test back end (screencast_backend.py)
standing for the desktop's dialog, and a GStreamer test picture as the window, sent through
PipeWire. Used by test_native_portal.py and bench/portal_pace.py."""
import json
import os
import subprocess

from lumo_e2e import wait_until
from native_desktop import NativeDesktop

HERE = os.path.dirname(os.path.abspath(__file__))
FRONT_END = "/usr/libexec/xdg-desktop-portal"
PERMISSION_STORE = "/usr/libexec/xdg-permission-store"
# The back end needs the distribution's python3-dbus and python3-gi.
SYSTEM_PYTHON = "/usr/bin/python3"
BACKEND_NAME = "org.freedesktop.impl.portal.desktop.lumotest"
PORTAL_NAME = "org.freedesktop.portal.Desktop"
# The test picture: one colour, as RGB, and the same as GStreamer's ARGB number.
PICTURE_RGB = (32, 64, 192)
PICTURE_ARGB = "0xff2040c0"
PICTURE_SIZE = (320, 240)
TOOLS = ["weston", "pipewire", "wireplumber", "pipewire-pulse", "pactl", "pw-dump", "gst-launch-1.0", "dbus-daemon",
         "dbus-send", "sox", "pacat"]


def backend_usable():
    if not (os.path.exists(FRONT_END) and os.path.exists(PERMISSION_STORE) and os.path.exists(SYSTEM_PYTHON)):
        return False
    probe = subprocess.run([SYSTEM_PYTHON, "-c", "import dbus, gi"], capture_output=True, timeout=30)
    return probe.returncode == 0


class PortalDesktop:
    """A Wayland session (weston) with PipeWire and a session bus shared by the sound server, the
    portal's front end, its test back end and the engine. portal=False leaves the bus without any
    portal."""

    def __init__(self, portal=True, refuse=False, never_answer=False, close_after=0, pixel_format="BGRx",
                 size=PICTURE_SIZE, pattern=("pattern=solid-color", f"foreground-color={PICTURE_ARGB}")):
        self.desk = NativeDesktop(sound="pipewire", x=False, wayland=True, session_bus=True,
                                  prefix="lumo-portal-desk-")
        try:
            self.backend_log = self.desk.path("backend.jsonl")
            self.desk.bus.add_service("org.freedesktop.impl.portal.PermissionStore", PERMISSION_STORE)
            self.picture = self.desk.children.start("picture", [
                "gst-launch-1.0", "-q", "videotestsrc", "is-live=true", *pattern, "!",
                f"video/x-raw,format={pixel_format},width={size[0]},height={size[1]},framerate=10/1", "!",
                "pipewiresink", "mode=provide", "stream-properties=props,node.name=lumo-test-window"], self.desk.env)
            self.node = wait_until(self.picture_node, timeout=30, interval=0.2, what="o nó do PipeWire da imagem")
            if portal:
                self.start_portal(refuse, never_answer, close_after)
        except BaseException:
            self.desk.close()
            raise

    def picture_node(self):
        if not self.picture.alive():
            raise AssertionError(f"gst-launch terminou: {self.picture.log()}")
        out = subprocess.run(["pw-dump"], env=self.desk.env, capture_output=True, text=True, timeout=20)
        if out.returncode != 0:
            return None
        for o in json.loads(out.stdout or "[]"):
            props = (o.get("info") or {}).get("props") or {}
            if o.get("type", "").endswith(":Node") and props.get("node.name") == "lumo-test-window":
                return o["id"]
        return None

    def start_portal(self, refuse, never_answer, close_after):
        # The back end first: the front end reads what it offers when it starts.
        args = [SYSTEM_PYTHON, os.path.join(HERE, "screencast_backend.py"), "--name", BACKEND_NAME,
                "--log", self.backend_log, "--node", str(self.node)]
        if refuse:
            args.append("--refuse")
        if never_answer:
            args.append("--never-answer")
        if close_after:
            args += ["--close-after", str(close_after)]
        backend = self.desk.children.start("backend", args, self.desk.env)
        self.desk.bus.wait_owner(BACKEND_NAME, backend)
        portals = self.desk.path("share", "xdg-desktop-portal", "portals")
        os.makedirs(portals)
        with open(os.path.join(portals, "lumotest.portal"), "w") as f:
            f.write(f"[portal]\nDBusName={BACKEND_NAME}\nInterfaces=org.freedesktop.impl.portal.ScreenCast;\n"
                    "UseIn=lumotest\n")
        env = dict(self.desk.env, XDG_CURRENT_DESKTOP="lumotest", XDG_DATA_DIRS=self.desk.path("share"),
                   XDG_DESKTOP_PORTAL_DIR=portals)
        front = self.desk.children.start("xdg-desktop-portal", [FRONT_END, "--verbose"], env)
        self.desk.bus.wait_owner(PORTAL_NAME, front)

    def calls(self, method=None):
        try:
            with open(self.backend_log, encoding="utf-8") as f:
                calls = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        return [c for c in calls if method is None or c["method"] == method]

    def close(self):
        self.desk.close()
