"""The main job on a Linux machine: Lumo's engine against the local dev service.

1. status before connecting; 2. login (the pairing is confirmed through the dev service's
control API, as a person would on its /pair page); 3. status connected; 4. a Teams meeting
on a simulated desktop: `list`, then `detect` sees it start and end; 5. a meeting left in the
upload queue by an interrupted recording is recovered and uploaded by `flush`; 6. logout.

Everything runs on 127.0.0.1 in a temporary folder; every wait is bounded.
"""
import json
import math
import os
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

from dev_service import DevService  # noqa: E402
from lumo_e2e import CAP, SimDesktop, TempDir, wait_until  # noqa: E402
from queue_folders import MeetingFolder, record  # noqa: E402


def step(title):
    print(f"\n=== {title}", flush=True)


def show(result):
    for stream in (result.stdout, result.stderr):
        text = (stream or b"").decode("utf-8", "replace")
        if text:
            print(text, end="" if text.endswith("\n") else "\n", flush=True)
    print(f"(status {result.returncode})", flush=True)
    return result


def cap(args, env, timeout=60):
    # One stream, so progress and results show in the order the engine wrote them.
    return show(subprocess.run([CAP, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               timeout=timeout))


def meeting_desktop(mic_in_use):
    stop = 0 if mic_in_use else 134100000000000000
    return {
        "processes": [
            {"pid": 4, "parent": 0, "exe": "System"},
            {"pid": 900, "parent": 4, "exe": "explorer.exe"},
            {"pid": 4120, "parent": 900, "exe": "ms-teams.exe"},
            {"pid": 4200, "parent": 4120, "exe": "msedgewebview2.exe"},
        ],
        "windows": [{"hwnd": 1002, "pid": 4120, "title": "Revisão do trimestre | Microsoft Teams"}],
        "consent_store": {"microphone": {
            "MSTeams_8wekyb3d8bbwe": {"LastUsedTimeStart": 134000000000000000, "LastUsedTimeStop": stop}}},
        "audio_sessions": {"render": [{"name": "Alto-falantes", "sessions": [{"pid": 4200, "state": "active"}]}],
                           "capture": []},
    }


def wav_block(seconds, freq_hz):
    """A 16 kHz mono 16-bit block, as the recorder writes with --codec wav."""
    n = 16000 * seconds
    samples = b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * freq_hz * i / 16000))) for i in range(n))
    header = b"RIFF" + struct.pack("<I", 36 + len(samples)) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, 1, 1, 16000, 32000, 2, 16) + b"data" + struct.pack("<I", len(samples))
    return header + samples


def leftover_meeting(queue):
    """A recording that stopped without finishing: two 30 s blocks per track, no ended_at."""
    rec = record("5b0e4c1e-7d1f-4a57-9d0c-2f4a3e8b9c10", ended=False, chunks={"mic": 2, "system": 2})
    rec["codec"] = "wav"
    rec["create"]["title"] = "Revisão do trimestre"
    folder = MeetingFolder(queue, "5b0e4c1e-7d1f-4a57-9d0c-2f4a3e8b9c10", rec)
    for track, freq in (("system", 440), ("mic", 220)):
        for n in (1, 2):
            side = {"content_type": "audio/wav", "duration_ms": 30000, "seq": n, "speech_ratio": 0.5,
                    "start_ms": (n - 1) * 30000, "track": track}
            with open(folder.join(track, f"{n:06}.json"), "w") as f:
                f.write(json.dumps(side, separators=(",", ":"), sort_keys=True))
            with open(folder.join(track, f"{n:06}.wav"), "wb") as f:
                f.write(wav_block(30, freq))
    folder.set_age(600)
    return folder


FAILURES = []


def expect(ok, what):
    if not ok:
        FAILURES.append(what)
        print(f"!! falhou: {what}", flush=True)


def main():
    home = TempDir("lumo-demo-")
    desk = SimDesktop(meeting_desktop(mic_in_use=False))
    try:
        with DevService() as svc:
            print(f"serviço de desenvolvimento em {svc.url}")
            env = svc.env(home.path, LUMO_SIM_DESKTOP=desk.path, COMPUTERNAME="SALA-DEMO")

            step("lumo-cap status (antes de conectar)")
            cap(["status"], env)

            step("lumo-cap login (código confirmado pelo serviço)")
            expect(show(svc.login(env)).returncode == 0, "login")

            step("lumo-cap status")
            cap(["status"], env)

            step("uma reunião do Teams começa no desktop simulado: lumo-cap list")
            desk.write(meeting_desktop(mic_in_use=True))
            cap(["list"], env)

            step("lumo-cap detect: a reunião começa e termina")
            stop_file = home.join("agent-stop")
            detect_env = dict(env, LUMO_STOP_FILE=stop_file)
            proc = subprocess.Popen([CAP, "detect"], env=detect_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            lines = []
            try:
                lines.append(proc.stdout.readline().decode())
                print(lines[-1], end="", flush=True)
                desk.write(meeting_desktop(mic_in_use=False))
                lines.append(proc.stdout.readline().decode())
                print(lines[-1], end="", flush=True)
                open(stop_file, "w").close()
                proc.wait(timeout=15)
            finally:
                if proc.poll() is None:
                    proc.kill()
                proc.communicate(timeout=10)
            print(f"(status {proc.returncode})")
            events = [json.loads(line).get("event") if line.strip() else None for line in lines]
            expect(events == ["meeting_started", "meeting_ended"] and proc.returncode == 0, "detect")

            step("lumo-cap flush: uma gravação interrompida ficou na fila e é enviada")
            queue = os.path.join(home.path, "lumo", "queue")
            leftover_meeting(queue)
            cap(["status"], env)
            expect(cap(["flush"], env, timeout=120).returncode == 0, "flush")
            expect(not os.path.exists(os.path.join(queue, "5b0e4c1e-7d1f-4a57-9d0c-2f4a3e8b9c10")),
                   "flush deixou a pasta da reunião")
            stored = svc.meetings()
            for m in stored if isinstance(stored, list) else stored.values():
                create = m.get("create", {})
                chunks = m.get("chunks", {})
                print(f"no serviço: \"{create.get('title')}\", blocos recebidos: "
                      f"{ {t: len(v) for t, v in chunks.items()} if isinstance(chunks, dict) else chunks }, "
                      f"finalizada {m.get('finish_count', 0)} vez(es)")

            step("lumo-cap logout")
            expect(cap(["logout"], env).returncode == 0, "logout")
            cap(["status"], env)
    finally:
        desk.cleanup()
        home.cleanup()
    if FAILURES:
        print(f"\ndemo falhou: {', '.join(FAILURES)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
