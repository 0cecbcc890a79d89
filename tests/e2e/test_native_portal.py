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
from native_desktop import skip_unless_programs
from portal_desktop import PICTURE_RGB, PICTURE_SIZE, TOOLS, PortalDesktop, backend_usable

PROBE = os.environ.get("LUMO_MEDIA_PROBE", "")
NO_FRAMES = "sem capturas da janela: "


def run_cap(args, env, timeout):
    return subprocess.run([CAP, *args], env=env, capture_output=True, text=True, timeout=timeout)


def jpeg_colours(path):
    out = subprocess.run([PROBE, "jpeg", path], capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        raise AssertionError(f"lumo-media-probe: {out.stderr}")
    return json.loads(out.stdout)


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
