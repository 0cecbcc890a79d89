"""What the meeting page and the test desktop's players play, made at test start.

    speech_wav(path)             the page's speech: espeak-ng's Brazilian Portuguese voice
    tone_wav(path, hz, seconds)  a sine tone (the tone app's finite variant)

All files are 48 kHz mono 16-bit PCM WAV, written under a temporary name and renamed.
"""
import os
import subprocess
import wave

RATE_HZ = 48000

SPEECH_LINES = [
    "Bom dia a todos, vamos começar a reunião de planejamento.",
    "Os números do trimestre estão acima do esperado.",
]


def speech_wav(path, lines=SPEECH_LINES, pause_s=1.0):
    """The sentences one after the other, each followed by `pause_s` of silence, so the loop has
    a clear rhythm of speech and pauses. Returns the length in seconds (a whole number of 10 ms)."""
    parts = []
    try:
        for i, line in enumerate(lines):
            raw = f"{path}.{i}.raw.wav"
            part = f"{path}.{i}.wav"
            parts += [raw, part]
            subprocess.run(["espeak-ng", "-v", "pt-br", "-s", "150", "-w", raw, line], check=True, timeout=60,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            subprocess.run(["sox", raw, "-r", str(RATE_HZ), "-c", "1", "-b", "16", part, "pad", "0", str(pause_s)],
                           check=True, timeout=60, stderr=subprocess.DEVNULL)
        tmp = path + ".tmp.wav"
        subprocess.run(["sox", *parts[1::2], tmp], check=True, timeout=60)
        # Whole 10 ms steps keep the loop period an exact number of analysis frames.
        with wave.open(tmp) as w:
            frames = w.getnframes()
        step = RATE_HZ // 100
        whole = (frames + step - 1) // step * step
        if whole != frames:
            padded = tmp + ".pad.wav"
            subprocess.run(["sox", tmp, padded, "pad", "0", f"{whole - frames}s"], check=True, timeout=60)
            os.replace(padded, tmp)
        os.replace(tmp, path)
    finally:
        for p in parts:
            if os.path.exists(p):
                os.remove(p)
    with wave.open(path) as w:
        return w.getnframes() / w.getframerate()


def tone_wav(path, hz, seconds, amplitude=0.3):
    tmp = path + ".tmp.wav"
    subprocess.run(["sox", "-n", "-r", str(RATE_HZ), "-c", "1", "-b", "16", tmp, "synth", str(seconds), "sine", str(hz),
                    "vol", str(amplitude)], check=True, timeout=60)
    os.replace(tmp, path)
    return path
