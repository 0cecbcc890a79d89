#!/usr/bin/env python3
"""What capturing a meeting costs on the native Linux desktop: `lumo-cap record` (the meeting
app's sound and the microphone as Opus blocks at 16 kHz mono uploaded to the dev service,
frames of a 1920 x 1080 window at 1 fps) against an ffmpeg command capturing the same (the
sink's monitor and the microphone to Opus 16 kHz mono at 24 kb/s, x11grab of the window at
1 fps to JPEG files), one after the other on the same test desktop (Xvfb, openbox, a private
PulseAudio, the Meet test page in Chromium with its speech, a tone app, the virtual microphone).

    python3 bench/native_capture.py [seconds]      (LUMO_CAP and LUMO_DEV_SERVICE from the build)

Each child is measured with its own rusage (os.wait4): CPU seconds (user + system) per recorded
minute and peak resident memory. The engine's figure includes its upload of every block and
frame to the local dev service (the service's own cost is not counted); the service's plan
has no video, so no video blocks are made.
"""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
os.environ.setdefault("LUMO_CAP", os.path.join(ROOT, "build", "linux", "src", "main", "lumo-cap"))
os.environ.setdefault("LUMO_DEV_SERVICE", os.path.join(ROOT, "build", "linux", "tools", "dev-service", "lumo-dev-service"))

from dev_service import DevService  # noqa: E402
from lumo_e2e import CAP, TempDir  # noqa: E402
from native_desktop import (MEETING_TITLE, NativeDesktop, missing_programs, window_geometry,  # noqa: E402
                            BROWSER_PROGRAMS, SOUND_PROGRAMS, X_PROGRAMS)

WIDTH, HEIGHT = 1920, 1080


def run_measured(args, env, cwd, out_path):
    """(wall s, user + system CPU s, peak RSS MB) of one child run."""
    started = time.monotonic()
    with open(out_path, "wb") as out:
        proc = subprocess.Popen(args, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        with open(out_path, "rb") as f:
            tail = f.read()[-2000:].decode("utf-8", "replace")
        raise SystemExit(f"{os.path.basename(args[0])} exited {proc.returncode}:\n{tail}")
    return time.monotonic() - started, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


def main():
    secs = int(sys.argv[1]) if len(sys.argv) > 1 else 60
    missing = missing_programs(*X_PROGRAMS, *SOUND_PROGRAMS["pulseaudio"], *BROWSER_PROGRAMS, "ffmpeg")
    if missing:
        raise SystemExit("missing programs: " + ", ".join(missing) + " (bash scripts/setup)")
    home = TempDir("lumo-bench-native-")
    try:
        with NativeDesktop(sound="pulseaudio", prefix="lumo-bench-desk-") as desk, DevService() as svc:
            desk.play_tone(1000, "spk", "tone-app")
            desk.play_tone(440, "micfeed", "mic-feeder")
            page = desk.meeting_page()
            browser = desk.open_browser(page.url, size=(WIDTH, HEIGHT), fullscreen=True)
            window = desk.x.wait_window(MEETING_TITLE, timeout=90)
            page.wait(sound=1, mic=1, timeout=90)
            geometry = window_geometry(desk.display, window)

            env = desk.engine_env(svc.env(home.path))
            if svc.login(env).returncode != 0:
                raise SystemExit("login failed")
            wall, cpu, rss = run_measured(
                [CAP, "record", "--pid", str(browser.pid), "--window", "Meet -", "--fps", "1", "--secs", str(secs)],
                env, home.path, home.join("lumo-cap.log"))

            # The engine's block settings: 16 kHz mono Opus at 24 kb/s for speech.
            opus = ["-ac", "1", "-ar", "16000", "-c:a", "libopus", "-b:a", "24k", "-application", "voip"]
            out = home.join("ffmpeg")
            os.makedirs(os.path.join(out, "frames"))
            ff_wall, ff_cpu, ff_rss = run_measured(
                ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error",
                 "-f", "pulse", "-i", "spk.monitor", "-f", "pulse", "-i", "vmic",
                 "-f", "x11grab", "-window_id", str(window), "-framerate", "1", "-draw_mouse", "0", "-i", desk.display,
                 "-map", "0:a", "-t", str(secs), *opus, os.path.join(out, "system.ogg"),
                 "-map", "1:a", "-t", str(secs), *opus, os.path.join(out, "mic.ogg"),
                 "-map", "2:v", "-t", str(secs), "-c:v", "mjpeg", "-q:v", "5", os.path.join(out, "frames", "%06d.jpg")],
                desk.env, home.path, home.join("ffmpeg.log"))
            ff_frames = len(os.listdir(os.path.join(out, "frames")))
            meetings = svc.meetings()
            saved = len(meetings[-1]["frames"]) if meetings else 0

        per_min = 60.0 / secs
        print(f"recorded {secs} s of a {geometry[2]} x {geometry[3]} window on {os.cpu_count()} CPUs")
        print(f"{'':<22}{'CPU s':>8}{'CPU s/min':>11}{'peak RSS MB':>13}{'wall s':>8}  output")
        print(f"{'lumo-cap record':<22}{cpu:>8.2f}{cpu * per_min:>11.2f}{rss:>13.1f}{wall:>8.1f}  "
              f"2 tracks of Opus blocks, {saved} frame(s) kept, uploaded")
        print(f"{'ffmpeg':<22}{ff_cpu:>8.2f}{ff_cpu * per_min:>11.2f}{ff_rss:>13.1f}{ff_wall:>8.1f}  "
              f"2 Opus files, {ff_frames} JPEG file(s)")
    finally:
        home.cleanup()


if __name__ == "__main__":
    main()
