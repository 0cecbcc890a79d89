"""Which shared objects lumo-cap maps: FFmpeg's libraries only once a video block is made, the
native desktop's (libpulse, Xlib and its extensions, libsecret with GLib) only once the sound
server, the display or the keyring is first used, and libcurl with its TLS stack only at the
first request to the service, so status, list and flush start without them; frames --video
still writes H.264/MP4 blocks and a request still reaches libcurl."""
import re
import glob
import json
import os
import subprocess
import unittest

from lumo_e2e import CAP, SimDesktop, TempDir, base_env

PROBE = os.environ.get("LUMO_MEDIA_PROBE", "")
FFMPEG_LIBS = ("libavcodec.so", "libavformat.so", "libavutil.so", "libswscale.so", "libx264.so")
LAZY_LIBS = ("libpulse.so", "libpulsecommon", "libX11.so", "libxcb.so", "libXext.so", "libXcomposite.so",
             "libXdamage.so", "libXfixes.so", "libXRes.so", "libsecret-1.so", "libglib-2.0.so", "libgobject-2.0.so",
             "libgio-2.0.so", "libdbus-1.so", "libcurl.so", "libssl.so", "libcrypto.so", "libnghttp2.so")
TITLE = "Reunião semanal | Microsoft Teams"


def loaded_objects(log_prefix):
    """Shared objects the dynamic loader opened, from its LD_DEBUG=files log: name -> how."""
    objects = {}
    for path in glob.glob(log_prefix + ".*"):
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                # "  1234:\tfile=libz.so.1 [0];  needed by ..." or "...;  dynamically loaded by ..."
                text = line.split(":", 1)[-1].strip()
                if text.startswith("file=") and ";" in text:
                    name = text[len("file="):].split(" ", 1)[0]
                    objects.setdefault(name, text.split(";", 1)[1].strip())
    return objects


def ffmpeg_in(objects):
    return sorted(name for name in objects if name.startswith(FFMPEG_LIBS))


def lazy_in(objects):
    return sorted(name for name in objects if name.startswith(LAZY_LIBS))


class StartupLibraries(unittest.TestCase):
    def setUp(self):
        self.tmp = TempDir()
        self.log = self.tmp.join("ld")

    def tearDown(self):
        self.tmp.cleanup()

    def run_traced(self, args, env, timeout=60):
        for old in glob.glob(self.log + ".*"):
            os.remove(old)
        env = dict(env, LD_DEBUG="files", LD_DEBUG_OUTPUT=self.log)
        r = subprocess.run([CAP, *args], env=env, capture_output=True, text=True, timeout=timeout)
        return r, loaded_objects(self.log)

    def test_commands_without_video_map_no_ffmpeg_library(self):
        desk = SimDesktop()
        self.addCleanup(desk.cleanup)
        env = base_env(LUMO_HOME=self.tmp.join("home"), LUMO_URL="http://127.0.0.1:9", LUMO_SIM_DESKTOP=desk.path)
        for args in (["status"], ["list"], ["flush"]):
            with self.subTest(command=args[0]):
                r, objects = self.run_traced(args, env)
                self.assertEqual(r.returncode, 0, r.stderr)
                # The log is real: it names what every start maps.
                self.assertTrue(any(n.startswith("libc.so") for n in objects), objects)
                self.assertTrue(any(n.startswith("libstdc++.so") for n in objects), objects)
                self.assertEqual(ffmpeg_in(objects), [])
                self.assertEqual(lazy_in(objects), [])

    def test_native_backend_starts_without_the_desktop_libraries(self):
        # No LUMO_SIM_DESKTOP: the native backend is built, with its sound, window and keyring
        # facilities, yet commands that use none of them open none of their libraries.
        env = base_env(LUMO_HOME=self.tmp.join("home"), LUMO_URL="http://127.0.0.1:9")
        for args in (["status"], ["flush"]):
            with self.subTest(command=args[0]):
                r, objects = self.run_traced(args, env)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(any(n.startswith("libc.so") for n in objects), objects)
                self.assertEqual(lazy_in(objects), [])
                self.assertEqual(ffmpeg_in(objects), [])

    def test_a_request_opens_libcurl_at_run_time(self):
        env = base_env(LUMO_HOME=self.tmp.join("home"), LUMO_URL="http://127.0.0.1:9")
        r, objects = self.run_traced(["login"], env)
        # libcurl's own reason for the refused connection: the request really went through it.
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertRegex(r.stderr, r"^Error: não consegui falar com http://127.0.0.1:9: .+\n$")
        curl = [name for name in objects if name.startswith("libcurl.so")]
        self.assertEqual(len(curl), 1, objects)
        self.assertIn("dynamically loaded", objects[curl[0]])

    def test_frames_with_video_opens_ffmpeg_and_writes_mp4_blocks(self):
        desk = SimDesktop({"processes": [{"pid": 4120, "parent": 900, "exe": "ms-teams.exe"}],
                           "windows": [{"hwnd": 1002, "pid": 4120, "title": TITLE, "width": 1280, "height": 720,
                                        "animated": [{"x": 100, "y": 40, "w": 240, "h": 140}]}]})
        self.addCleanup(desk.cleanup)
        env = base_env(LUMO_SIM_DESKTOP=desk.path, LUMO_HOME=self.tmp.join("home"))
        video, out = self.tmp.join("video"), self.tmp.join("out")
        r, objects = self.run_traced(["frames", "--window", "reunião", "--secs", "3", "--video", video, "--out", out],
                                     env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("vídeo:", r.stderr)
        self.assertIn("libavcodec.so", " ".join(objects))
        # Opened by the engine at run time, not by the loader at start.
        for name in ffmpeg_in(objects):
            if name.startswith(("libavcodec.so", "libavformat.so")):
                self.assertIn("dynamically loaded", objects[name])
        self.assertEqual(sorted(os.listdir(video)), ["000001.json", "000001.mp4"])
        mp4 = json.loads(subprocess.run([PROBE, "mp4", os.path.join(video, "000001.mp4")], capture_output=True,
                                        text=True, timeout=60, check=True).stdout)
        self.assertEqual((mp4["codec"], mp4["width"], mp4["height"]), ("h264", 1280, 720))
        self.assertGreater(mp4["frames"], 0)


if __name__ == "__main__":
    unittest.main()
