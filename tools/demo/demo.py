"""The main job on a Linux machine: Lumo's engine against the local dev service.

1. status before connecting; 2. login (the pairing is confirmed through the dev service's
control API, as a person would on its /pair page); 3. status connected; 4. a Teams meeting
on a simulated desktop: `list`, then `detect` sees it start and end; 5. the main job:
`record --auto` waits, a Teams meeting with real speech in the meeting app and in the
microphone starts, is recorded and uploaded while it runs, ends when Teams releases the
microphone, and the address where it can be played is printed; 6. a meeting left in the
upload queue by an interrupted recording is recovered and uploaded by `flush`; 7. logout.
At the end the dev service keeps running with its address, so the printed links open the
meetings, until Enter or Ctrl+C; `--no-wait` (what CI runs) ends at once, and so does a run
whose standard input is not a terminal.

Everything runs on 127.0.0.1 in a temporary folder; every wait is bounded.
"""
import json
import math
import os
import shutil
import struct
import subprocess
import sys
import threading
import time
import wave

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


def meeting_desktop(mic_in_use, speech=None):
    stop = 0 if mic_in_use else 134100000000000000
    desktop = {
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
    if speech:
        # The meeting window shows the current slide under a moving video tile.
        desktop["windows"][0].update({"picture": "slide.ppm", "animated": [{"x": 1000, "y": 40, "w": 240, "h": 135}]})
        desktop["audio_sources"] = {"mic": {"wav": speech["mic"], "loop": True},
                                    "processes": {"4200": {"wav": speech["meeting"], "loop": True}}}
    return desktop


MEETING_LINES = [
    "Bom dia a todos. Vamos começar a revisão do trimestre.",
    "As vendas cresceram doze por cento em relação ao trimestre passado.",
    "O time de suporte respondeu a todos os chamados dentro do prazo.",
    "Na próxima semana apresentamos o plano para o segundo semestre.",
]
MIC_LINES = [
    "Obrigado. Tenho uma pergunta sobre os números de vendas.",
    "Podemos ver o detalhe por região na próxima reunião?",
]


def speech_wav(path, lines, pause_s=1.5):
    """Real speech for the simulated desktop: espeak-ng's Brazilian Portuguese voice, one
    sentence after the other with a pause between them, as 48 kHz mono 16-bit PCM."""
    parts, raws = [], []
    for i, line in enumerate(lines):
        raw = f"{path}.{i}.raw.wav"
        raws.append(raw)
        subprocess.run(["espeak-ng", "-v", "pt-br", "-s", "150", "-w", raw, line], check=True, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        part = f"{path}.{i}.wav"
        subprocess.run(["sox", raw, "-r", "48000", "-c", "1", "-b", "16", part, "pad", "0", str(pause_s)],
                       check=True, timeout=60)
        parts.append(part)
    subprocess.run(["sox", *parts, path], check=True, timeout=60)
    for f in parts + raws:
        os.remove(f)
    with wave.open(path) as w:
        return w.getnframes() / w.getframerate()


def ogg_samples(path):
    """Samples of an Ogg Opus block at 16 kHz, decoded by opusdec (libopusfile's rules)."""
    out = path + ".dec.wav"
    subprocess.run(["opusdec", "--quiet", "--rate", "16000", path, out], check=True, timeout=60,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with wave.open(out) as w:
        n = w.getnframes()
    os.remove(out)
    return n


def write_slide(path, n, width=1280, height=720):
    """A presentation slide as a binary PPM: a coloured title bar and a few "text lines" whose
    layout changes from slide to slide, written under a temporary name and renamed."""
    palette = [(32, 64, 160), (160, 48, 32), (32, 128, 64), (112, 48, 144)]
    bar = bytes(palette[n % len(palette)])
    white, ink = b"\xf4\xf4\xf0", b"\x30\x30\x30"
    rows = []
    for y in range(height):
        if y < 110:
            rows.append(bar * width)
            continue
        line = (y - 150) // 60
        if 0 <= line < 7 and (y - 150) % 60 < 26:
            length = 300 + ((line * 7 + n * 3) % 9) * 90
            rows.append(white * 80 + ink * length + white * (width - 80 - length))
        else:
            rows.append(white * width)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(f"P6 {width} {height} 255\n".encode() + b"".join(rows))
    os.replace(tmp, path)


class SlideShow:
    """Changes the meeting window's slide every `every_s` seconds."""

    def __init__(self, path, every_s=8.0):
        self.path = path
        self.every_s = every_s
        self.slides = 1
        write_slide(path, 0)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(self.every_s):
            write_slide(self.path, self.slides)
            self.slides += 1

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=5)


class StateWatcher:
    """Collects each distinct content of the agent state file, as the tray polls it."""

    def __init__(self, path):
        self.path = path
        self.seen = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                with open(self.path, encoding="utf-8") as f:
                    text = f.read()
                if not self.seen or self.seen[-1] != text:
                    self.seen.append(text)
            except OSError:
                pass
            self._stop.wait(0.05)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=5)
        return self.seen


def record_meeting(svc, env, home, desk):
    """`record --auto` as the tray runs it, on a Teams meeting with speech on both tracks."""
    have_tools = shutil.which("espeak-ng") and shutil.which("sox")
    expect(bool(have_tools), "espeak-ng e sox instalados (scripts/setup)")
    if not have_tools:
        return
    speech = {"meeting": "reuniao.wav", "mic": "microfone.wav"}
    lengths = [speech_wav(desk.join(speech["meeting"]), MEETING_LINES), speech_wav(desk.join(speech["mic"]), MIC_LINES)]
    print(f"fala sintetizada: {lengths[0]:.1f} s na reunião, {lengths[1]:.1f} s no microfone (repetidas)")
    slides = SlideShow(desk.join("slide.ppm"))
    desk.write(meeting_desktop(mic_in_use=False, speech=speech))

    state = home.join("agent-state.json")
    # As the tray does: the stop file of an earlier run is deleted before each start.
    stop_file = home.join("agent-stop")
    if os.path.exists(stop_file):
        os.remove(stop_file)
    rec_env = dict(env, LUMO_STATE_FILE=state, LUMO_STOP_FILE=stop_file)
    watcher = StateWatcher(state)
    svc.clear_requests()
    proc = subprocess.Popen([CAP, "record", "--auto"], env=rec_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = err = b""
    try:
        wait_until(lambda: watcher.seen, timeout=10, what="estado aguardando")
        print("estado:", watcher.seen[-1], flush=True)
        desk.write(meeting_desktop(mic_in_use=True, speech=speech))
        wait_until(lambda: '"gravando"' in watcher.seen[-1], timeout=10, what="estado gravando")
        print("estado:", watcher.seen[-1], flush=True)

        def first_blocks():
            ms = svc.meetings()
            return ms and all(ms[-1]["chunks"].get(t) for t in ("system", "mic")) and ms[-1]["frames"]
        wait_until(first_blocks, timeout=60, interval=0.5, what="primeiros blocos e quadros no serviço")
        during = svc.meetings()[-1]
        uploaded_during = during["finish"] is None
        print(f"durante a reunião já chegaram ao serviço {sum(len(v) for v in during['chunks'].values())} "
              f"bloco(s) de áudio e {len(during['frames'])} quadro(s)", flush=True)
        desk.write(meeting_desktop(mic_in_use=False, speech=speech))
        print("o Teams liberou o microfone; a gravação termina em 30 a 40 s", flush=True)
        out, err = proc.communicate(timeout=70)
    finally:
        if proc.poll() is None:
            proc.kill()
            out, err = proc.communicate(timeout=10)
        seen = watcher.stop()
        slides.stop()
        print(err.decode("utf-8", "replace"), end="", flush=True)
    print(f"(status {proc.returncode})")
    expect(proc.returncode == 0, "record --auto")
    expect(len(seen) == 3 and seen[0] == '{"state":"aguardando"}' and seen[2] == '{"state":"enviando"}',
           f"estados do agente: {seen}")
    if len(seen) >= 2:
        rec = json.loads(seen[1])
        expect(list(rec) == ["app", "platform", "since", "state", "title"] and rec["platform"] == "teams-app",
               f"estado gravando: {seen[1]}")
    expect(uploaded_during, "envios durante a reunião")
    queue = os.path.join(home.path, "lumo", "queue")
    expect(not os.listdir(queue) if os.path.isdir(queue) else True, "a fila ficou vazia")

    m = svc.meetings()[-1]
    finish = m.get("finish") or {}
    expect(all(k in finish for k in ("chunks", "frames", "meta")), "finish com chunks, frames e meta")
    blocks = []
    for track in ("system", "mic"):
        numbers = sorted(int(n) for n in m["chunks"].get(track, {}))
        for n in numbers:
            path = os.path.join(svc.storage, "meetings", m["meeting_id"], track, m["chunks"][track][str(n)]["file"])
            samples = ogg_samples(path)
            blocks.append((track, n, samples, m["chunks"][track][str(n)]["speech_ratio"]))
            if n != numbers[-1]:
                expect(samples == 480000, f"bloco {track} {n} com {samples} amostras")
    for track, n, samples, ratio in blocks:
        print(f"  {track} bloco {n}: {samples / 16000:.1f} s, fala {ratio}")
    frames = sorted(int(k) for k in m["frames"])
    print(f"  quadros ({len(frames)}): " + ", ".join(f"{ms / 1000:.1f} s" for ms in frames))
    expect(len(frames) >= 2, "quadros dos slides")
    print(f"\nreunião gravada: \"{m['create']['title']}\" — ouça em {m['url']}", flush=True)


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


def keep_serving(svc, wait):
    """Leaves the service up for a person to open its pages, until Enter or Ctrl+C."""
    if not wait:
        return
    print(f"\nO serviço continua em {svc.url} — abra {svc.url}/app/ para ouvir as reuniões."
          "\nEnter ou Ctrl+C encerra.", flush=True)
    try:
        input()
    except (EOFError, KeyboardInterrupt):
        print()


def main(argv):
    if any(a not in ("--no-wait",) for a in argv):
        print("uso: demo.py [--no-wait]", file=sys.stderr)
        return 2
    wait = "--no-wait" not in argv and sys.stdin.isatty()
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

            step("lumo-cap record --auto: uma reunião do Teams com fala é gravada e enviada")
            record_meeting(svc, env, home, desk)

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
            keep_serving(svc, wait)
    finally:
        desk.cleanup()
        home.cleanup()
    if FAILURES:
        print(f"\ndemo falhou: {', '.join(FAILURES)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
