"""What recording a meeting costs the engine: a connected `record --system --secs N` on a
simulated desktop (two tone tracks at 48 kHz, blocks encoded and uploaded to the dev service,
frames of a 1280 × 720 meeting window with a moving video tile at 1 fps, no video),
measured with the child's own rusage, against the floor of Opus-encoding the same two tracks.

    python3 bench/record_session.py [seconds]      (LUMO_CAP and LUMO_DEV_SERVICE from the build)

Reports CPU seconds per recorded minute and peak resident memory. The simulated desktop runs
inside the engine (it generates the audio packets), so an offline run of the same length, which
captures and writes the WAV copies but encodes and uploads nothing, is measured too: the
difference between the two is the cost of blocks and upload.
"""
import os
import resource
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tools", "demo"))
os.environ.setdefault("LUMO_CAP", os.path.join(ROOT, "build", "linux", "src", "main", "lumo-cap"))
os.environ.setdefault("LUMO_DEV_SERVICE", os.path.join(ROOT, "build", "linux", "tools", "dev-service", "lumo-dev-service"))

from dev_service import DevService  # noqa: E402
from lumo_e2e import CAP, SimDesktop, TempDir  # noqa: E402
from demo import write_slide  # noqa: E402


def run_measured(args, env, cwd):
    """(wall s, user+sys CPU s, peak RSS MB) of one child run."""
    t = time.monotonic()
    proc = subprocess.Popen(args, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit(f"{args[:3]} exited {proc.returncode}")
    return time.monotonic() - t, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


def main():
    secs = int(sys.argv[1]) if len(sys.argv) > 1 else 60
    desk = SimDesktop({
        "processes": [{"pid": 4120, "parent": 900, "exe": "ms-teams.exe"}],
        "windows": [{"hwnd": 1002, "pid": 4120, "title": "Reunião | Microsoft Teams", "picture": "slide.ppm",
                     "animated": [{"x": 1000, "y": 40, "w": 240, "h": 135}]}],
        "audio_sources": {"mic": {"tone_hz": 300, "amplitude": 0.2}, "system": {"tone_hz": 440, "amplitude": 0.3}}})
    write_slide(desk.join("slide.ppm"), 0)
    home = TempDir("lumo-bench-")
    try:
        with DevService() as svc:
            env = svc.env(home.path, LUMO_SIM_DESKTOP=desk.path, LUMO_STATE_FILE=home.join("state.json"))
            if svc.login(env).returncode != 0:
                raise SystemExit("login failed")
            local = home.join("local")
            wall, cpu, rss = run_measured([CAP, "record", "--system", "--window", "Reunião", "--secs", str(secs),
                                           "--keep-local", "--out", local], env, home.path)
            off_wall, off_cpu, off_rss = run_measured(
                [CAP, "record", "--system", "--no-frames", "--offline", "--secs", str(secs), "--out", home.join("offline")], env,
                home.path)
            # The floor: Opus at the engine's settings (16 kHz mono, 24 kb/s) over the same tracks.
            floor = 0.0
            for track in ("system", "mic"):
                mono = home.join(f"{track}16k.wav")
                subprocess.run(["sox", os.path.join(local, f"{track}.wav"), "-r", "16000", "-c", "1", mono], check=True)
                before = resource.getrusage(resource.RUSAGE_CHILDREN)
                subprocess.run(["opusenc", "--quiet", "--bitrate", "24", "--speech", mono, mono + ".opus"], check=True)
                after = resource.getrusage(resource.RUSAGE_CHILDREN)
                floor += (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        per_min = 60.0 / secs
        print(f"recorded {secs} s on {os.cpu_count()} CPUs")
        print(f"connected record: {cpu:.2f} CPU s ({cpu * per_min:.2f} per recorded minute, "
              f"{100 * cpu / wall / os.cpu_count():.2f}% of the machine), peak RSS {rss:.1f} MB, wall {wall:.1f} s")
        print(f"offline record (capture + simulated desktop + WAV): {off_cpu:.2f} CPU s "
              f"({off_cpu * per_min:.2f} per minute), peak RSS {off_rss:.1f} MB")
        print(f"Opus floor (opusenc, both tracks): {floor:.2f} CPU s ({floor * per_min:.2f} per minute)")
        print(f"session / floor: {cpu / floor:.2f}x   (session - offline) / floor: {(cpu - off_cpu) / floor:.2f}x")
    finally:
        desk.cleanup()
        home.cleanup()


if __name__ == "__main__":
    main()
