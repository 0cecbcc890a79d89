#!/usr/bin/env python3
"""What one start of the engine costs: `lumo-cap status` with the service unreachable, `list`,
and `flush` on an empty queue, paired in the same run with `curl --version` (a small tool
linking the same HTTP stack) and `/bin/true` (the bare cost of a process). Each round runs every
command once, in a fresh order, so the machine's load falls on all of them alike. CPU time
(user + system) comes from wait4 for that one child. Peak resident memory comes from GNU time
(/usr/bin/time -f %M) instead: Linux counts a child's memory from before its exec, which for a
child of this Python process is Python's own.

usage: bench/startup.py [--rounds N] [LUMO_CAP ...]
Several engines (say, two builds to compare) are measured in the same rounds.
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
parser = argparse.ArgumentParser(description="start-up cost of lumo-cap beside curl --version and /bin/true")
parser.add_argument("--rounds", type=int, default=40)
parser.add_argument("caps", nargs="*", default=[os.path.join(here, "..", "build", "linux", "src", "main", "lumo-cap")])
opts = parser.parse_args()
rounds = opts.rounds

home = tempfile.mkdtemp(prefix="lumo-bench-home-")
desk = tempfile.mkdtemp(prefix="lumo-bench-desk-")
with open(os.path.join(desk, "desktop.json"), "w") as f:
    f.write("{}")
env = {k: v for k, v in os.environ.items() if not k.startswith("LUMO_")}
# Port 9 (discard) on the loopback: nothing listens, so the answer is at once "unreachable".
env.update(LUMO_HOME=home, LUMO_URL="http://127.0.0.1:9", LUMO_SIM_DESKTOP=desk)
curl = shutil.which("curl") or "/usr/bin/curl"

commands = []
for i, cap in enumerate(opts.caps):
    tag = f" [{i + 1}]" if len(opts.caps) > 1 else ""
    commands += [
        (f"lumo-cap status (offline){tag}", [cap, "status"]),
        (f"lumo-cap list{tag}", [cap, "list"]),
        (f"lumo-cap flush (empty queue){tag}", [cap, "flush"]),
    ]
commands += [("curl --version", [curl, "--version"]), ("/bin/true", ["/bin/true"])]
engines = set(opts.caps)


def run_once(argv):
    """CPU seconds of one run, from wait4."""
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0 and argv[0] in engines:
        raise SystemExit(f"{' '.join(argv)} ended with {proc.returncode}")
    return usage.ru_utime + usage.ru_stime


def peak_rss_kb(argv):
    out = os.path.join(home, "time.txt")
    subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out, *argv], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)
    with open(out, encoding="utf-8") as f:
        return int(f.read().split()[-1])


results = {name: ([], []) for name, _ in commands}
for name, argv in commands:  # one warm-up each: page cache, not the loader, is then equal for all
    run_once(argv)
rng = random.Random(24)
for _ in range(rounds):
    order = list(commands)
    rng.shuffle(order)
    for name, argv in order:
        results[name][0].append(run_once(argv))
for name, argv in commands:
    results[name][1].extend(peak_rss_kb(argv) for _ in range(3))

shutil.rmtree(home, ignore_errors=True)
shutil.rmtree(desk, ignore_errors=True)

curl_cpu = statistics.median(results["curl --version"][0])
true_cpu = statistics.median(results["/bin/true"][0])
print(f"{rounds} paired rounds; CPU = user + system of the child (wait4), median and 90th percentile")
for i, cap in enumerate(opts.caps):
    print(f"  [{i + 1}] {cap}" if len(opts.caps) > 1 else f"  {cap}")
print(f"{'command':<34} {'CPU ms':>8} {'p90 ms':>8} {'peak RSS MB':>12} {'× curl':>7} {'× true':>8}")
for name, _ in commands:
    cpu, rss = results[name]
    med = statistics.median(cpu)
    p90 = sorted(cpu)[int(0.9 * (len(cpu) - 1))]
    print(f"{name:<34} {med * 1000:8.2f} {p90 * 1000:8.2f} {max(rss) / 1024:12.1f} "
          f"{med / curl_cpu if curl_cpu else float('nan'):7.2f} {med / true_cpu if true_cpu else float('nan'):8.1f}")
