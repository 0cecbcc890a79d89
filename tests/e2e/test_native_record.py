"""`lumo-cap record --auto` on the native test desktop (no simulated desktop): a Meet meeting in
Chromium, with a tone app playing into the same sink and a virtual microphone hearing 440 Hz,
recorded against the dev service under PulseAudio and under PipeWire; then the page restarting
its sound and the sound server dying in the middle of a recording.

What each track holds is read back from the Opus blocks the service received: the `system`
track must be the page's speech (its sentences, piece by piece) and never the tone app, the `mic` track the
virtual microphone's 440 Hz."""
import json
import os
import re
import signal
import subprocess
import unittest

from dev_service import PairedHomeCase
from native_desktop import (BROWSER_PROGRAMS, COVER_RGB, MEETING_TITLE, PALETTE, SOUND_PROGRAMS, X_PROGRAMS, Engine,
                            NativeDesktop, browser_roots, decode_opus, envelope, longest_run, process_tree, read_wav,
                            skip_unless_programs, speech_likeness, tone_leaks, tone_seconds, window_geometry)
from lumo_e2e import wait_until

PROBE = os.environ.get("LUMO_MEDIA_PROBE", "")
RATE = 16000          # the blocks' rate
FRAME_MS = 50         # envelope frames
SILENT_RMS = 60       # below this a 50 ms frame is silence (about -55 dBFS)
SPEAKING_RMS = 600    # above this a frame is speech
TOOLS = X_PROGRAMS + BROWSER_PROGRAMS + ["xdotool", "opusdec"]

ENDED = "\nreunião encerrada (microfone liberado pelo app há 30 s)\n"
SENDING = "enviando o restante (Ctrl+C deixa na fila para lumo-cap flush)...\n"


def probe_jpeg(path):
    out = subprocess.run([PROBE, "jpeg", path], capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        raise AssertionError(f"{path} does not decode: {out.stderr}")
    return json.loads(out.stdout)


def near(rgb, ref, tolerance=24):
    return all(abs(a - b) <= tolerance for a, b in zip(rgb, ref))


def meta_of(stdout):
    """The session description lumo-cap prints before its upload report."""
    return json.loads(stdout.split("reunião enviada")[0])


def unexpected_lines(err, allowed_prefixes):
    """stderr lines (status lines aside) that are none of the expected ones."""
    lines = []
    for part in err.replace("\r", "\n").split("\n"):
        line = part.strip()
        if not line or Engine.STATUS.match("\r" + part) or line.startswith("fila:"):
            continue
        if not any(line.startswith(p) for p in allowed_prefixes):
            lines.append(line)
    return lines


CLEAN_RUN = ("esperando uma reunião começar", "reunião detectada:", "gravando ", "janela: ", "reunião encerrada",
             "enviando o restante")


class Track:
    """One track of the meeting, decoded from its uploaded blocks in order."""

    def __init__(self, svc, meeting, name):
        chunks = meeting["chunks"].get(name, {})
        self.blocks = sorted(int(n) for n in chunks)
        self.samples = None
        for n in self.blocks:
            path = os.path.join(svc.storage, "meetings", meeting["meeting_id"], name, chunks[str(n)]["file"])
            s = decode_opus(path, RATE)
            self.samples = s if self.samples is None else self.samples + s
        if self.samples is None:
            raise AssertionError(f"no {name} blocks reached the service: {meeting}")
        self.env = envelope(self.samples, RATE, FRAME_MS)

    @property
    def seconds(self):
        return len(self.samples) / RATE

    def frames(self, start_s, end_s):
        per_s = 1000 // FRAME_MS
        return self.env[max(0, int(start_s * per_s)):max(0, int(end_s * per_s))]

    def speaking(self, start_s, end_s):
        part = self.frames(start_s, end_s)
        return sum(1 for v in part if v > SPEAKING_RMS) / max(1, len(part))

    def longest_silence_s(self, start_s, end_s):
        return longest_run(v < SILENT_RMS for v in self.frames(start_s, end_s)) * FRAME_MS / 1000

    def tone_at(self, hz):
        """The whole seconds that hold a player's tone."""
        return tone_seconds(self.samples, RATE, hz)

    def leaks(self, hz):
        """Every 0.1 s piece that holds a player's tone."""
        return tone_leaks(self.samples, RATE, hz)


@skip_unless_programs(*TOOLS)
class NativeRecordTest(PairedHomeCase):

    PREFIX = "lumo-natrec-"

    def setUp(self):
        super().setUp()
        if not PROBE:
            self.fail("LUMO_MEDIA_PROBE is not set (run through ctest)")

    # --- the desktop and the recorder -------------------------------------------------------
    def meeting_desktop(self, sound):
        desk = NativeDesktop(sound=sound)
        self.addCleanup(desk.close)
        self.desk = desk
        self.tone = desk.play_tone(1000, "spk", "tone-app")
        self.feed = desk.play_tone(440, "micfeed", "mic-feeder")
        self.page = desk.meeting_page()
        self.browser, self.window = desk.open_meeting(self.page)
        rate, speech = read_wav(self.page.speech_path)
        self.speech_env = envelope(speech, rate, FRAME_MS)
        return desk

    def start_recording(self):
        self.known_meetings = {m["meeting_id"] for m in self.svc.meetings()}
        rec = Engine(["record", "--auto"], self.desk.engine_env(self.env), cwd=self.home.path)
        self.addCleanup(rec.stop)
        rec.wait_err("esperando uma reunião começar (Ctrl+C cancela)...\n", timeout=20)
        rec.wait_err("reunião detectada:", timeout=30)
        rec.wait_err(" → nuvem (Ctrl+C para parar)\n", timeout=30)
        # The tree recorded is the browser holding the microphone, whatever other Chromium runs.
        recorded = re.search(r"gravando (\S+) → nuvem", rec.err()).group(1)
        self.assertEqual(recorded, f"process-tree:{self.browser.pid}", f"Chromium instances: {browser_roots()}")
        return rec

    def chromium_streams(self, kind):
        tree = process_tree(self.browser.pid)
        items = self.desk.sound.sink_inputs() if kind == "play" else self.desk.sound.source_outputs()
        return [i for i in items if i["pid"] in tree]

    def end_meeting(self, rec):
        """The page stops its sound, the browser closes its stream, then the page leaves the
        microphone; returns (elapsed when the sound stopped, when the stream was gone, when the
        microphone was released)."""
        stopped = rec.elapsed_s()
        self.page.set(sound=0)
        self.page.wait(sound=0)
        wait_until(lambda: not self.chromium_streams("play"), timeout=30, interval=0.2,
                   what="o Chromium fechar o fluxo de som")
        closed = rec.elapsed_s()
        rec.wait_elapsed(closed + 3)
        released = rec.elapsed_s()
        self.page.set(mic=0)
        self.page.wait(mic=0)
        wait_until(lambda: not self.chromium_streams("record"), timeout=30, interval=0.2,
                   what="o Chromium liberar o microfone")
        return stopped, closed, released

    def finished_meeting(self):
        """The one meeting this test's recording made (the service is shared by the class)."""
        (m,) = [m for m in self.svc.meetings() if m["meeting_id"] not in self.known_meetings]
        self.assertIsNotNone(m["finish"], m)
        return m

    # --- the checks -------------------------------------------------------------------------
    def check_tracks_aligned(self, meta, system, mic):
        tracks = {t["name"]: t for t in meta["tracks"]}
        self.assertEqual(meta["errors"], [])
        packet = meta["sample_rate"] // 100
        self.assertLessEqual(abs(tracks["system"]["frames"] - tracks["mic"]["frames"]), packet, tracks)
        self.assertEqual(system.blocks, mic.blocks)
        self.assertLessEqual(abs(len(system.samples) - len(mic.samples)), RATE // 100 * 2,
                             (len(system.samples), len(mic.samples)))

    def check_speech(self, track, start_s, end_s, what):
        """The page's speech plays in [start_s, end_s): its sentences, 3-second piece by piece,
        with no gap beyond the loop's own pauses."""
        self.assertGreater(end_s - start_s, 6, what)
        self.assertGreater(track.speaking(start_s, end_s), 0.3, f"{what}: too little speech")
        self.assertLessEqual(track.longest_silence_s(start_s, end_s), 3.0, f"{what}: a gap in the sound")
        # A piece of the speech scores about 0.9 (less where a glitch of a busy machine falls), a
        # tone or another sound under 0.4.
        likeness = speech_likeness(track.frames(start_s, end_s), self.speech_env)
        self.assertGreaterEqual(sum(1 for c in likeness if c >= 0.7), 0.6 * len(likeness),
                                f"{what}: not the page's speech ({[round(c, 2) for c in likeness]})")

    def check_mic_tone(self, mic, start_s, end_s):
        """The feeder's 440 Hz in the whole seconds [start_s, end_s); a busy machine may starve
        the feeder now and then, so one second in ten may miss it."""
        seconds = set(mic.tone_at(440))
        missing = [t for t in range(start_s, end_s) if float(t) not in seconds]
        self.assertLessEqual(len(missing), (end_s - start_s) // 10, f"no 440 Hz in the mic track at {missing} s")

    def check_meeting_frames(self, m):
        """Every frame shows the page's colour where the cover hides it on the screen."""
        _, _, width, height = window_geometry(self.desk.display, self.window)
        frames_dir = os.path.join(self.svc.storage, "meetings", m["meeting_id"], "frames")
        files = sorted(os.listdir(frames_dir))
        self.assertEqual(len(files), m["finish"]["frames"], m["finish"])
        self.assertGreaterEqual(len(files), 2, m["frames"])
        seen = set()
        for name in files:
            p = probe_jpeg(os.path.join(frames_dir, name))
            self.assertEqual((p["width"], p["height"]), (width, height), name)
            covered = p["quadrants"][2]
            self.assertFalse(near(covered, COVER_RGB), f"{name} shows the covering window: {p}")
            match = [i for i, c in enumerate(PALETTE) if near(covered, c)]
            self.assertTrue(match, f"{name} is not a colour of the page: {p}")
            seen.add(match[0])
        self.assertGreaterEqual(len(seen), 2, "the frames never followed the page's colour changes")

    # --- the tests --------------------------------------------------------------------------
    def record_meeting(self, sound):
        self.meeting_desktop(sound)
        self.desk.cover(self.window)
        rec = self.start_recording()
        self.assertIn(f'reunião detectada: chrome Some("meet") — {MEETING_TITLE}\n', rec.err())
        rec.wait_elapsed(25)
        stopped, closed, released = self.end_meeting(rec)
        status, out, err = rec.finish(timeout=120)

        self.assertEqual(status, 0, err)
        self.assertIn(ENDED, err)
        self.assertIn(SENDING, err)
        self.assertEqual(unexpected_lines(err, CLEAN_RUN), [], err)
        meta = meta_of(out)
        self.assertEqual((meta["meeting"]["platform"], meta["meeting"]["title"], meta["meeting"]["root_pid"]),
                         ("meet", MEETING_TITLE, self.browser.pid))
        self.assertIn(MEETING_TITLE, meta["frames"]["windows"])

        m = self.finished_meeting()
        self.assertEqual((m["create"]["app"], m["create"]["platform"], m["create"]["window_title"]),
                         ("chrome", "meet", MEETING_TITLE))
        system, mic = Track(self.svc, m, "system"), Track(self.svc, m, "mic")
        self.check_tracks_aligned(meta, system, mic)
        self.assertEqual(m["finish"]["chunks"], {"system": len(system.blocks), "mic": len(mic.blocks)})
        # It ran until the microphone had been free for 30 s, not before.
        self.assertGreaterEqual(system.seconds, released + 28)

        # system: the page's speech, and never the tone app.
        self.check_speech(system, 2, stopped - 1, "system")
        self.assertEqual(system.leaks(1000), [], "the tone app leaked into the system track")
        self.assertEqual(system.leaks(440), [], "the microphone leaked into the system track")
        # Once the browser closed its stream, nothing at all.
        tail = system.frames(closed + 3, system.seconds - 0.5)
        self.assertGreater(len(tail), 20 * 1000 // FRAME_MS)
        self.assertLess(max(tail), SILENT_RMS, "sound in the system track after the page closed its stream")

        # mic: the virtual microphone's 440 Hz all along, nothing of the tone app.
        self.check_mic_tone(mic, 0, int(mic.seconds))
        self.assertEqual(mic.leaks(1000), [])

        self.check_meeting_frames(m)

    @skip_unless_programs(*SOUND_PROGRAMS["pulseaudio"])
    def test_meet_meeting_under_pulseaudio(self):
        self.record_meeting("pulseaudio")

    @skip_unless_programs(*SOUND_PROGRAMS["pipewire"])
    def test_meet_meeting_under_pipewire(self):
        self.record_meeting("pipewire")

    @skip_unless_programs(*SOUND_PROGRAMS["pulseaudio"])
    def test_page_restarts_its_sound_and_the_sound_server_restarts(self):
        self.meeting_desktop("pulseaudio")
        rec = self.start_recording()
        before = {i["index"] for i in self.chromium_streams("play")}

        # A new call in the page: a new stream of the same tree.
        restarted = rec.wait_elapsed(8)
        self.page.set(sound=2)
        self.page.wait(sound=2)
        wait_until(lambda: any(i["index"] not in before and not i["corked"] for i in self.chromium_streams("play")),
                   timeout=15, interval=0.2, what="um fluxo novo do Chromium")

        # The sound server dies and comes back with the players. Chromium does not reconnect
        # by itself: its audio service is ended, and the page's next call starts a new one.
        killed = rec.wait_elapsed(restarted + 12)
        audio_service = {i["pid"] for i in self.chromium_streams("play")}
        self.desk.sound.restart()
        self.tone.restart()
        self.feed.restart()
        for pid in audio_service:
            os.kill(pid, signal.SIGKILL)
        self.page.set(sound=3, mic=2)
        self.page.wait(sound=3, mic=2, timeout=30)
        wait_until(lambda: self.desk.browser_streams(self.browser.pid), timeout=30, interval=0.2,
                   what="os fluxos novos do Chromium")
        back = rec.elapsed_s()

        rec.wait_elapsed(back + 15)
        released = rec.elapsed_s()
        self.page.set(mic=0)
        self.page.wait(mic=0)
        status, out, err = rec.finish(timeout=120)

        self.assertEqual(status, 0, err)
        self.assertIn(ENDED, err)
        labels = (f"process-tree:{self.browser.pid}", "mic")
        for label in labels:
            with self.subTest(track=label):
                self.assertEqual(err.count(f"\náudio ({label}): a fonte caiu ("), 1, err)
                self.assertEqual(err.count(f"\náudio ({label}): fonte reaberta, a gravação continua\n"), 1, err)
        allowed = CLEAN_RUN + tuple(f"áudio ({label}): " for label in labels)
        self.assertEqual(unexpected_lines(err, allowed), [], err)

        meta = meta_of(out)
        m = self.finished_meeting()
        system, mic = Track(self.svc, m, "system"), Track(self.svc, m, "mic")
        self.check_tracks_aligned(meta, system, mic)
        self.assertGreaterEqual(system.seconds, released + 28)

        # Across the page's restart the speech goes on, with no gap beyond its own pauses.
        self.check_speech(system, 2, killed - 1, "around the page's restart")
        self.assertGreater(system.speaking(restarted + 2, restarted + 7), 0.3, "no speech after the page's restart")
        # After the server came back, the new stream of the same tree is recorded.
        self.check_speech(system, back + 2, released, "after the sound server came back")
        self.assertEqual(system.leaks(1000), [], "the tone app leaked into the system track")
        self.assertEqual(system.leaks(440), [], "the microphone leaked into the system track")
        # The microphone track has the virtual microphone before and after the loss.
        self.check_mic_tone(mic, 2, killed - 1)
        self.check_mic_tone(mic, back + 2, int(mic.seconds) - 1)
        self.assertEqual(mic.leaks(1000), [])


if __name__ == "__main__":
    unittest.main()
