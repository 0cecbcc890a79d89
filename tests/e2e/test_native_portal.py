"""The meeting window on a Wayland session, where no program may list or read another's windows:
the engine asks the desktop's screen-cast portal (org.freedesktop.portal.ScreenCast) for the
window the user picks, and reads its PipeWire stream.

The portal is the real xdg-desktop-portal front end in the desktop's private session bus; its
screen-cast back end (screencast_backend.py) stands for the desktop's dialog: it answers Start
with a PipeWire video node a GStreamer test picture feeds, or refuses as a user who cancels. What
the back end received is read from its log."""
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from lumo_e2e import CAP, base_env, wait_until
from native_desktop import NativeDesktop, skip_unless_programs

HERE = os.path.dirname(os.path.abspath(__file__))
PROBE = os.environ.get("LUMO_MEDIA_PROBE", "")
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
NO_FRAMES = "sem capturas da janela: "


def backend_usable():
    if not (os.path.exists(FRONT_END) and os.path.exists(PERMISSION_STORE) and os.path.exists(SYSTEM_PYTHON)):
        return False
    probe = subprocess.run([SYSTEM_PYTHON, "-c", "import dbus, gi"], capture_output=True, timeout=30)
    return probe.returncode == 0


def run_cap(args, env, timeout):
    return subprocess.run([CAP, *args], env=env, capture_output=True, text=True, timeout=timeout)


def jpeg_colours(path):
    out = subprocess.run([PROBE, "jpeg", path], capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        raise AssertionError(f"lumo-media-probe: {out.stderr}")
    return json.loads(out.stdout)


class PortalDesktop:
    """A Wayland session (weston) with PipeWire and a session bus shared by the sound server, the
    portal's front end, its test back end and the engine. portal=False leaves the bus without any
    portal."""

    def __init__(self, portal=True, refuse=False, never_answer=False, close_after=0, pixel_format="BGRx"):
        self.desk = NativeDesktop(sound="pipewire", x=False, wayland=True, session_bus=True,
                                  prefix="lumo-portal-desk-")
        try:
            self.backend_log = self.desk.path("backend.jsonl")
            self.desk.bus.add_service("org.freedesktop.impl.portal.PermissionStore", PERMISSION_STORE)
            self.picture = self.desk.children.start("picture", [
                "gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "pattern=solid-color",
                f"foreground-color={PICTURE_ARGB}", "!",
                f"video/x-raw,format={pixel_format},width={PICTURE_SIZE[0]},height={PICTURE_SIZE[1]},framerate=10/1",
                "!",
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


@unittest.skipUnless(backend_usable(), "sem xdg-desktop-portal, xdg-permission-store ou python3-dbus/python3-gi")
@skip_unless_programs(*TOOLS)
class PortalWindowTest(unittest.TestCase):

    def setUp(self):
        if not PROBE:
            self.fail("LUMO_MEDIA_PROBE is not set (run through ctest)")
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="lumo-portal-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.lumo_home = os.path.join(self.tmp, "lumo")

    def desktop(self, **kw):
        d = PortalDesktop(**kw)
        self.addCleanup(d.close)
        self.portal = d
        self.env = d.desk.engine_env(base_env(HOME=self.tmp, LUMO_HOME=self.lumo_home))
        return d

    def frames(self, secs, name):
        out = os.path.join(self.tmp, name)
        r = run_cap(["frames", "--process", "firefox", "--fps", "2", "--secs", str(secs), "--out", out],
                    env=self.env, timeout=secs + 60)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(out, "frames-meta.json"), encoding="utf-8") as f:
            meta = json.load(f)
        return out, meta, r.stderr

    def assert_saved_picture(self, out):
        """The first JPEG saved is the test picture: its size, its colour in every quadrant."""
        saved = sorted(os.listdir(os.path.join(out, "frames")))
        self.assertTrue(saved, out)
        picture = jpeg_colours(os.path.join(out, "frames", saved[0]))
        self.assertEqual((picture["width"], picture["height"]), PICTURE_SIZE)
        for quadrant in picture["quadrants"]:
            for got, want in zip(quadrant, PICTURE_RGB):
                self.assertLessEqual(abs(got - want), 12, picture)

    def test_frames_of_the_picked_window_arrive_and_the_consent_is_offered_again(self):
        d = self.desktop()
        out, meta, err = self.frames(8, "first")
        self.assertIn("janela: a escolhida no diálogo de compartilhamento da área de trabalho\n", err)
        self.assertNotIn(NO_FRAMES, err)
        self.assertGreaterEqual(meta["frames_saved"], 1, err)
        # A live picture at 10 per second, taken at most every quarter second: several arrive.
        self.assertGreaterEqual(meta["frames_arrived"], 3, err)
        self.assert_saved_picture(out)

        # The engine asked for a window, to be remembered, and had no token to offer yet.
        (select,) = d.calls("SelectSources")
        self.assertEqual(select["options"]["types"], 2)
        self.assertEqual(select["options"]["persist_mode"], 2)
        self.assertNotIn("restore_data", select["options"])
        token_file = os.path.join(self.lumo_home, "screencast-token")
        self.assertEqual(os.stat(token_file).st_mode & 0o777, 0o600)
        with open(token_file, encoding="utf-8") as f:
            token = f.read().strip()
        self.assertTrue(token)

        # The second run offers the token, which the portal turns back into the back end's own
        # restore data: the desktop can share the same window without asking.
        _, meta2, err2 = self.frames(6, "second")
        self.assertGreaterEqual(meta2["frames_saved"], 1, err2)
        second = d.calls("SelectSources")[-1]
        self.assertEqual(second["options"].get("restore_data"), ["lumotest", 1, "janela-da-reuniao"], second)

    def test_the_capture_ends_when_the_desktop_closes_the_session(self):
        d = self.desktop(close_after=3)
        _, meta, err = self.frames(60, "closed")
        self.assertGreaterEqual(meta["frames_saved"], 1, err)
        # Ended by the session's end, not by the 60 s limit.
        self.assertLess(meta["seconds"], 30, err)
        self.assertTrue(d.calls("Session.Closed"), d.calls())
        self.assertNotIn(NO_FRAMES, err)

    def test_the_capture_ends_when_the_window_stream_goes_away(self):
        d = self.desktop()
        out = os.path.join(self.tmp, "gone")
        env = self.env
        proc = subprocess.Popen([CAP, "frames", "--process", "firefox", "--fps", "2", "--secs", "60", "--out", out],
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        frames = os.path.join(out, "frames")
        wait_until(lambda: os.path.isdir(frames) and os.listdir(frames), timeout=30, interval=0.1,
                   what="a primeira captura")
        d.picture.stop()
        stdout, stderr = proc.communicate(timeout=40)
        self.assertEqual(proc.returncode, 0, stderr)
        self.assertLess(json.loads(stdout)["seconds"], 45, stderr)

    def test_a_window_sent_with_red_first_keeps_its_colours(self):
        self.desktop(pixel_format="RGBx")
        out, meta, err = self.frames(6, "rgbx")
        self.assertGreaterEqual(meta["frames_saved"], 1, err)
        self.assert_saved_picture(out)

    def test_a_window_in_a_pixel_format_it_cannot_read_ends_the_capture_with_one_line(self):
        self.desktop(pixel_format="I420")
        _, meta, err = self.frames(40, "i420")
        self.assertEqual(meta["frames_saved"], 0, err)
        self.assertLess(meta["seconds"], 30, err)
        self.assertEqual(err.count(NO_FRAMES), 1, err)
        self.assertIn("a transmissão da janela não pôde ser lida", err)
        self.assertIn("BGRx, BGRA, RGBx ou RGBA", err)

    def record(self, secs):
        tone = self.portal.desk.play_tone(440, "spk", "tone-app")
        out = os.path.join(self.tmp, "rec")
        r = run_cap(["record", "--pid", str(tone.pid), "--offline", "--codec", "wav", "--secs", str(secs), "--out", out],
                    env=self.env, timeout=secs + 60)
        return r, out

    def assert_sound_without_frames(self, r, out):
        self.assertEqual(r.returncode, 0, r.stderr)
        # Sound and microphone were recorded: the tone's track holds seconds of it.
        sizes = {n: os.path.getsize(os.path.join(p, n)) for p, _, names in os.walk(out) for n in names}
        self.assertGreater(sizes.get("system.wav", 0), 48000 * 2 * 3, sizes)
        self.assertGreater(sizes.get("mic.wav", 0), 44, sizes)
        self.assertFalse([n for n in sizes if n.endswith(".jpg")], sizes)
        # One line says why, and nothing else about the frames: no retry every few seconds.
        self.assertEqual(r.stderr.count(NO_FRAMES), 1, r.stderr)
        self.assertNotIn("\ncapturas:", r.stderr)
        return [line for line in r.stderr.splitlines() if line.startswith(NO_FRAMES)][0]

    def test_a_refusal_records_sound_without_frames_and_says_so_once(self):
        d = self.desktop(refuse=True)
        r, out = self.record(10)
        line = self.assert_sound_without_frames(r, out)
        self.assertIn("recusou", line)
        self.assertIn("o usuário cancelou", line)
        # The dialog was shown once in the whole recording, though the window is looked for
        # every 3 s.
        self.assertEqual(len(d.calls("Start")), 1, d.calls())
        self.assertFalse(os.path.exists(os.path.join(self.lumo_home, "screencast-token")))

    def test_the_end_of_the_recording_withdraws_a_dialog_nobody_answers(self):
        d = self.desktop(never_answer=True)
        started = time.monotonic()
        r, out = self.record(6)
        took = time.monotonic() - started
        self.assertEqual(r.returncode, 0, r.stderr)
        # The dialog's own wait (2 minutes) did not hold the recording's end.
        self.assertLess(took, 60, r.stderr)
        self.assertEqual(len(d.calls("Start")), 1, d.calls())
        # The request was closed, which takes the dialog off the screen.
        wait_until(lambda: d.calls("Request.Close"), timeout=20, interval=0.1, what="o pedido fechado")
        self.assertNotIn(NO_FRAMES, r.stderr)

    def test_without_a_portal_on_the_bus_sound_is_recorded_and_one_line_says_why(self):
        self.desktop(portal=False)
        r, out = self.record(8)
        line = self.assert_sound_without_frames(r, out)
        self.assertIn("nenhum portal de captura de tela", line)


if __name__ == "__main__":
    unittest.main()
