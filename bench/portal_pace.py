#!/usr/bin/env python3
"""What a picture of a native Wayland window costs through the screen-cast portal: a 1600 x 900
window (a GStreamer test picture with a moving ball, 10 pictures a second, BGRx, sent through
PipeWire) picked through the real xdg-desktop-portal front end and its test back end
(tests/e2e/portal_desktop.py), captured by `lumo-cap frames --fps 1` (a picture every 500 ms),
and, in the same session, the same stream read by `gst-launch-1.0 pipewiresrc` into a fakesink
at its own 10 pictures a second (the stream alone: no conversion, no JPEG).

    python3 bench/portal_pace.py [seconds] [--rounds N]   (LUMO_CAP from the build)

Each child is measured with its own rusage (os.wait4). Printed per round and as medians:
pictures per minute, CPU ms per picture and CPU s per minute. The engine's pictures are the
ones the capture handed to the frame loop (`frames_arrived`); its CPU includes the portal's
exchange, the conversion to BGRA, choosing and saving the frames as JPEG files.
"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
os.environ.setdefault("LUMO_CAP", os.path.join(ROOT, "build", "linux", "src", "main", "lumo-cap"))

from lumo_e2e import TempDir  # noqa: E402
from native_desktop import missing_programs  # noqa: E402
from portal_desktop import TOOLS, PortalDesktop, backend_usable  # noqa: E402
from window_pace import bench_arguments, measure_frames, print_pace_table, run_measured  # noqa: E402

WIDTH, HEIGHT = 1600, 900


def main():
    rounds, secs = bench_arguments()
    missing = missing_programs(*TOOLS)
    if missing or not backend_usable():
        raise SystemExit("missing: " + ", ".join(missing or ["xdg-desktop-portal / python3-dbus"]) +
                         " (bash scripts/setup)")
    home = TempDir("lumo-bench-portal-")
    rows = {"lumo-cap frames": [], "gst pipewiresrc": []}
    try:
        desk = PortalDesktop(size=(WIDTH, HEIGHT), pattern=("pattern=ball", "motion=wavy"))
        try:
            env = desk.desk.engine_env(dict(os.environ, HOME=home.path, LUMO_HOME=home.join("lumo"),
                                            LUMO_URL="http://127.0.0.1:9"))
            for r in range(rounds):
                rows["lumo-cap frames"].append(measure_frames(["--process", "firefox"], secs, env, home, r))

                log = home.join(f"gst{r}.log")
                # The picture comes 10 times a second: as many seconds' worth, then the end of stream.
                cpu = run_measured(["gst-launch-1.0", "-v", "pipewiresrc", f"path={desk.node}",
                                    f"num-buffers={secs * 10}", "!", "video/x-raw,format=BGRx", "!", "fakesink",
                                    "silent=false"],
                                   desk.desk.env, home.path, log)
                with open(log, encoding="utf-8", errors="replace") as f:
                    count = len(re.findall(r"fakesink0.*chain", f.read()))
                rows["gst pipewiresrc"].append((count, cpu))
        finally:
            desk.close()

        print_pace_table(rows, rounds, secs, f"a {WIDTH} x {HEIGHT} window through the portal")
    finally:
        home.cleanup()


if __name__ == "__main__":
    main()
