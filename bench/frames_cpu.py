#!/usr/bin/env python3
"""Processor load of `lumo-cap frames` at 1 frame per second on a 1920 x 1080 window of the
simulated desktop (a slide with a 320 x 180 video tile), without and with --video, as the
command's own frames-meta.json reports it (cpu_percent_of_machine). The simulated capture runs
inside the engine, so its cost (repainting the tile and copying the 8 MB frame into the slot at
the minimum update interval: 2 per second without video, 10 with it) is included.

usage: bench/frames_cpu.py [LUMO_CAP] [SECONDS]
"""
import json
import os
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
cap = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build", "linux", "src", "main", "lumo-cap")
secs = sys.argv[2] if len(sys.argv) > 2 else "30"


def write_slide(path, w, h):
    rows = []
    for y in range(h):
        if (y // 24) % 3 == 1:
            rows.append((bytes((30, 30, 30)) * 8 + bytes((240, 240, 240)) * 8) * (w // 16))
        else:
            rows.append(bytes((240, 243, 245)) * w)
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (w, h) + b"".join(rows))


def run(desk, extra):
    window = {"hwnd": 77, "pid": 1, "title": "Bench 1080p", "picture": "slide.ppm",
              "animated": [{"x": 1560, "y": 40, "w": 320, "h": 180}]}
    with open(os.path.join(desk, "desktop.json"), "w") as f:
        json.dump({"processes": [{"pid": 1, "exe": "bench.exe"}], "windows": [window]}, f)
    out = tempfile.mkdtemp(prefix="lumo-bench-out-")
    env = dict(os.environ, LUMO_SIM_DESKTOP=desk)
    r = subprocess.run([cap, "frames", "--window", "Bench", "--secs", secs, "--out", out, *extra(out)], env=env,
                       capture_output=True, text=True, timeout=int(secs) + 120)
    if r.returncode != 0:
        raise SystemExit(r.stderr)
    return json.loads(r.stdout)


desk = tempfile.mkdtemp(prefix="lumo-bench-desk-")
write_slide(os.path.join(desk, "slide.ppm"), 1920, 1080)
rows = [
    ("1 fps, frames only", run(desk, lambda out: [])),
    ("1 fps, with --video", run(desk, lambda out: ["--video", os.path.join(out, "video")])),
]
for name, meta in rows:
    print(f"{name:<24} cpu_percent_of_machine={meta['cpu_percent_of_machine']:.2f}  "
          f"arrived={meta['frames_arrived']} saved={meta['frames_saved']} seconds={meta['seconds']:.1f}")
