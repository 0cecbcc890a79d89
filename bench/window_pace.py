#!/usr/bin/env python3
"""How the X11 window capture keeps up with a window that never stops changing: the Meet test
page in Chromium at 1600 x 900 with a tile moving ten times a second and a new slide every 4 s,
captured by `lumo-cap frames --fps 1` (a picture every 500 ms while the window changes) and, in
the same run, by `ffmpeg -f x11grab` of the same window at 2 pictures a second (to the null
muxer: the grab alone, no encoding).

    python3 bench/window_pace.py [seconds] [--rounds N]   (LUMO_CAP from the build)

Each child is measured with its own rusage (os.wait4). Printed per round and as medians:
pictures per minute, CPU ms per picture and CPU s per minute. The engine's pictures are the
ones the capture handed to the frame loop (`frames_arrived`); its CPU includes choosing and
saving the frames as JPEG files, which ffmpeg does not do here.
"""
import json
import os
import re
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
os.environ.setdefault("LUMO_CAP", os.path.join(ROOT, "build", "linux", "src", "main", "lumo-cap"))

from lumo_e2e import CAP, TempDir  # noqa: E402
from native_desktop import (MEETING_TITLE, NativeDesktop, missing_programs, window_geometry,  # noqa: E402
                            BROWSER_PROGRAMS, SOUND_PROGRAMS, X_PROGRAMS)

WIDTH, HEIGHT = 1600, 900


def run_measured(args, env, cwd, out_path):
    """(user + system CPU s, exit status) of one child run; its output in out_path."""
    with open(out_path, "wb") as out:
        proc = subprocess.Popen(args, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        _, status, usage = os.wait4(proc.pid, 0)
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        with open(out_path, "rb") as f:
            tail = f.read()[-2000:].decode("utf-8", "replace")
        raise SystemExit(f"{os.path.basename(args[0])} exited {code}:\n{tail}")
    return usage.ru_utime + usage.ru_stime


def bench_arguments():
    """(rounds, seconds) from the command line: [SECONDS] [--rounds N]; 3 rounds of 60 s."""
    args = sys.argv[1:]
    rounds = 3
    if "--rounds" in args:
        i = args.index("--rounds")
        rounds = int(args[i + 1])
        del args[i:i + 2]
    return rounds, int(args[0]) if args else 60


def measure_frames(target, secs, env, home, r):
    """(pictures arrived, CPU s) of one `lumo-cap frames` run at 1 fps on `target` (its options)."""
    out = home.join(f"frames{r}")
    cpu = run_measured([CAP, "frames", *target, "--fps", "1", "--secs", str(secs), "--out", out], env, home.path,
                       home.join(f"lumo-cap{r}.log"))
    with open(os.path.join(out, "frames-meta.json"), encoding="utf-8") as f:
        return json.load(f)["frames_arrived"], cpu


def print_pace_table(rows, rounds, secs, what):
    """Medians per recorder of rounds of (pictures, CPU s): pictures and CPU per minute, per picture."""
    per_min = 60.0 / secs
    print(f"{rounds} round(s) of {secs} s, {what}, {os.cpu_count()} CPUs")
    print(f"{'':<18}{'pictures/min':>13}{'CPU ms/picture':>16}{'CPU s/min':>11}   rounds (pictures, CPU s)")
    for name, values in rows.items():
        pics = statistics.median(p for p, _ in values)
        cpu = statistics.median(c for _, c in values)
        per_pic = statistics.median(c * 1000 / p for p, c in values if p) if any(p for p, _ in values) else 0
        detail = ", ".join(f"({p}, {c:.2f})" for p, c in values)
        print(f"{name:<18}{pics * per_min:>13.0f}{per_pic:>16.2f}{cpu * per_min:>11.2f}   {detail}")


def main():
    rounds, secs = bench_arguments()
    missing = missing_programs(*X_PROGRAMS, *SOUND_PROGRAMS["pulseaudio"], *BROWSER_PROGRAMS, "ffmpeg")
    if missing:
        raise SystemExit("missing programs: " + ", ".join(missing) + " (bash scripts/setup)")
    home = TempDir("lumo-bench-pace-")
    rows = {"lumo-cap frames": [], "ffmpeg x11grab": []}
    try:
        with NativeDesktop(sound="pulseaudio", prefix="lumo-bench-pace-desk-") as desk:
            page = desk.meeting_page(colour_ms=4000, tile=True)
            desk.open_browser(page.url, size=(WIDTH, HEIGHT))
            window = desk.x.wait_window(MEETING_TITLE, timeout=90)
            page.wait(sound=1, mic=1, timeout=90)
            geometry = window_geometry(desk.display, window)
            env = desk.engine_env(dict(os.environ, HOME=home.path, LUMO_HOME=home.join("lumo"),
                                       LUMO_URL="http://127.0.0.1:9"))
            for r in range(rounds):
                rows["lumo-cap frames"].append(measure_frames(["--window", "Meet -"], secs, env, home, r))

                log = home.join(f"ffmpeg{r}.log")
                cpu = run_measured(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "info", "-f", "x11grab",
                                    "-window_id", str(window), "-framerate", "2", "-draw_mouse", "0",
                                    "-i", desk.display, "-t", str(secs), "-f", "null", "-"],
                                   desk.env, home.path, log)
                with open(log, encoding="utf-8", errors="replace") as f:
                    counts = re.findall(r"frame=\s*(\d+)", f.read())
                rows["ffmpeg x11grab"].append((int(counts[-1]) if counts else 0, cpu))

        print_pace_table(rows, rounds, secs, f"a {geometry[2]} x {geometry[3]} window")
    finally:
        home.cleanup()


if __name__ == "__main__":
    main()
