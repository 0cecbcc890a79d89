"""What recording a meeting costs the engine: a connected `record --system --secs N` on a
simulated desktop (two tone tracks at 48 kHz, blocks encoded and uploaded to the dev service,
frames of a 1280 × 720 meeting window with a moving video tile at 1 fps, no video: the dev
service's plan refuses it), measured with the child's own rusage, against the floor of
Opus-encoding the same two tracks.

    python3 bench/record_session.py [seconds] [--rounds N] [--keep-local] [--no-profile]
    (LUMO_CAP and LUMO_DEV_SERVICE from the build)

Each round records once, connected, then once offline (capture and the full-length WAV copies
only, nothing encoded or uploaded), then encodes the offline run's two tracks with `opusenc` at
the engine's settings (16 kHz mono, 24 kb/s, speech): the same sources for the same length, so
the machine's load falls on all three alike. The figures are the rounds' medians. The connected
run writes no WAV copies unless `--keep-local` is given (the tray's "local copy" option), which
measures that variant. Reports CPU seconds per recorded minute and peak resident memory.

The simulated desktop runs inside the engine (it generates the audio packets and paints the
window), so its share is measured apart: one more connected recording runs under `perf record`
(DWARF call chains) and every sample with a frame whose source line lies in a file of
src/platform/sim/ counts as the simulated desktop's; source lines find the sim's functions also
where the compiler inlined them. The engine's own CPU is the session's minus that share. The
engine's waits for the next audio packet stay the engine's: a real device wakes it as often.
"""
import argparse
import os
import re
import resource
import shutil
import statistics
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


def sim_files():
    """Names of the simulated desktop's source files; each must name no other file of the engine."""
    sim_dir = os.path.join(ROOT, "src", "platform", "sim")
    names = set(os.listdir(sim_dir))
    for folder, _, files in os.walk(os.path.join(ROOT, "src")):
        if os.path.abspath(folder) != sim_dir and names & set(files):
            raise SystemExit(f"{sorted(names & set(files))} also in {folder}: the sim's share would be ambiguous")
    return names


def sim_share(args, env, cwd, work):
    """Fraction of the engine's CPU samples spent under a simulated-desktop function, or None without perf."""
    perf = shutil.which("perf")
    if not perf:
        return None
    sim = sim_files()
    data = os.path.join(work, "perf.data")
    # The largest stack copy perf takes: callers above a frame with a big buffer on the stack
    # (read_whole_file's 64 KiB) are found only with it.
    rec = subprocess.run([perf, "record", "-q", "-o", data, "-F", "499", "--call-graph", "dwarf,65528", "--", CAP,
                          *args], env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if rec.returncode != 0:
        print(f"perf record failed ({rec.returncode}): {rec.stderr.strip()[:200]}")
        return None
    script = subprocess.run([perf, "script", "-i", data, "-F", "tid,ip,sym,srcline"],
                            capture_output=True, text=True, check=True).stdout
    total = under_sim = 0
    # A frame's source line follows it on its own line: "  file.cpp:123" (or "... (inlined)").
    srcline = re.compile(r"^  (\S+?):\d+")
    for sample in script.split("\n\n"):
        lines = sample.strip("\n").splitlines()
        if len(lines) < 2:
            continue
        total += 1
        if any((m := srcline.match(line)) and os.path.basename(m.group(1)) in sim for line in lines[1:]):
            under_sim += 1
    return under_sim / total if total else None


def main():
    parser = argparse.ArgumentParser(description="CPU of a recording beside opusenc on the same tracks")
    parser.add_argument("secs", nargs="?", type=int, default=60)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--keep-local", action="store_true", help="the connected run also writes its WAV copies")
    parser.add_argument("--no-profile", action="store_true", help="skip the simulated desktop's share (perf)")
    opts = parser.parse_args()
    secs = opts.secs
    desk = SimDesktop({
        "processes": [{"pid": 4120, "parent": 900, "exe": "ms-teams.exe"}],
        "windows": [{"hwnd": 1002, "pid": 4120, "title": "Reunião | Microsoft Teams", "picture": "slide.ppm",
                     "animated": [{"x": 1000, "y": 40, "w": 240, "h": 135}]}],
        "audio_sources": {"mic": {"tone_hz": 300, "amplitude": 0.2}, "system": {"tone_hz": 440, "amplitude": 0.3}}})
    write_slide(desk.join("slide.ppm"), 0)
    home = TempDir("lumo-bench-")
    rounds = []  # (wall, cpu, rss, offline cpu, offline rss, floor) per round
    share = None
    try:
        with DevService() as svc:
            env = svc.env(home.path, LUMO_SIM_DESKTOP=desk.path, LUMO_STATE_FILE=home.join("state.json"))
            if svc.login(env).returncode != 0:
                raise SystemExit("login failed")
            connected = ["record", "--system", "--window", "Reunião", "--secs", str(secs)]
            for i in range(opts.rounds):
                local = ["--keep-local", "--out", home.join(f"local{i}")] if opts.keep_local else []
                wall, cpu, rss = run_measured([CAP, *connected, *local], env, home.path)
                offline = home.join(f"offline{i}")
                _, off_cpu, off_rss = run_measured(
                    [CAP, "record", "--system", "--no-frames", "--offline", "--secs", str(secs), "--out", offline],
                    env, home.path)
                # The floor: Opus at the engine's settings (16 kHz mono, 24 kb/s) over the same tracks.
                floor = 0.0
                for track in ("system", "mic"):
                    mono = home.join(f"{track}16k-{i}.wav")
                    subprocess.run(["sox", os.path.join(offline, f"{track}.wav"), "-r", "16000", "-c", "1", mono],
                                   check=True)
                    before = resource.getrusage(resource.RUSAGE_CHILDREN)
                    subprocess.run(["opusenc", "--quiet", "--bitrate", "24", "--speech", mono, mono + ".opus"], check=True)
                    after = resource.getrusage(resource.RUSAGE_CHILDREN)
                    floor += (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
                rounds.append((wall, cpu, rss, off_cpu, off_rss, floor))
                print(f"round {i + 1}: session {cpu:.2f} CPU s, offline {off_cpu:.2f}, opusenc {floor:.2f}, "
                      f"session / opusenc {cpu / floor:.2f}x", flush=True)
            if not opts.no_profile:
                local = ["--keep-local", "--out", home.join("profiled")] if opts.keep_local else []
                share = sim_share([*connected, *local], env, home.path, home.path)
    finally:
        desk.cleanup()
        home.cleanup()

    per_min = 60.0 / secs
    med = lambda k: statistics.median(r[k] for r in rounds)  # noqa: E731
    wall, cpu, rss, off_cpu, off_rss, floor = (med(k) for k in range(6))
    ratio = statistics.median(r[1] / r[5] for r in rounds)
    print(f"recorded {secs} s on {os.cpu_count()} CPUs, {len(rounds)} paired rounds, medians")
    print(f"connected record{' with WAV copies' if opts.keep_local else ''}: {cpu:.2f} CPU s ({cpu * per_min:.2f} per recorded minute, "
          f"{100 * cpu / wall / os.cpu_count():.2f}% of the machine), peak RSS {rss:.1f} MB, wall {wall:.1f} s")
    print(f"offline record (capture + simulated desktop + WAV): {off_cpu:.2f} CPU s "
          f"({off_cpu * per_min:.2f} per minute), peak RSS {off_rss:.1f} MB")
    print(f"Opus floor (opusenc, both tracks): {floor:.2f} CPU s ({floor * per_min:.2f} per minute)")
    print(f"session / floor: {ratio:.2f}x   (session - offline) / floor: "
          f"{statistics.median((r[1] - r[3]) / r[5] for r in rounds):.2f}x")
    if share is not None:
        own = statistics.median(r[1] * (1 - share) / r[5] for r in rounds)
        print(f"simulated desktop: {100 * share:.1f}% of the session's CPU samples "
              f"({cpu * share * per_min:.2f} CPU s per minute)")
        print(f"engine's own: {cpu * (1 - share) * per_min:.2f} CPU s per recorded minute; "
              f"engine's own / floor: {own:.2f}x")
    elif not opts.no_profile:
        print("simulated desktop's share not measured (perf missing or refused)")


if __name__ == "__main__":
    main()
