"""`detect`, `list`, `frames` and `record --pid` on the native test desktop (no simulated
desktop), and the native backend's bad days: no sound server, no X display, a window that
closes while `frames` captures it, a recorded process that exits, a title that is not UTF-8.

What the native desktop shows is compared with what the simulated desktop gives for the same
situation: the same processes, windows and sound streams, read from /proc, X and pactl by the
test itself, written into a simulated desktop and shown by the same lumo-cap."""
import json
import os
import subprocess
import time
import unittest

from lumo_e2e import CAP, SimDesktop, TempDir, base_env, run_cap, wait_until
from native_desktop import (BROWSER_PROGRAMS, MEETING_TITLE, PALETTE, SOUND_PROGRAMS, X_PROGRAMS, Engine,
                            NativeDesktop, XClient, assets, browser_roots, envelope, process_table, read_wav,
                            skip_unless_programs, speech_likeness, tone_leaks, tone_seconds, window_geometry)

PROBE = os.environ.get("LUMO_MEDIA_PROBE", "")
HEADER = "    pid  processo                   estado    raiz para capturar\n"
BANNER = "observando reuniões (Ctrl+C para sair)...\n"
PASS_S = 2.0
MEETING_TOOLS = X_PROGRAMS + SOUND_PROGRAMS["pulseaudio"] + BROWSER_PROGRAMS


def probe_jpeg(path):
    out = subprocess.run([PROBE, "jpeg", path], capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        raise AssertionError(f"{path} does not decode: {out.stderr}")
    return json.loads(out.stdout)


def jsonl(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f.read().splitlines()]


def near(rgb, ref, tolerance=24):
    return all(abs(a - b) <= tolerance for a, b in zip(rgb, ref))


class Detector(Engine):
    """`lumo-cap detect` with a stop file; its JSON lines as they come."""

    def __init__(self, env, stop_file):
        super().__init__(["detect"], dict(env, LUMO_STOP_FILE=stop_file))
        self.stop_file = stop_file

    def lines(self):
        return [line for line in self.out().splitlines(keepends=True) if line.endswith("\n")]

    def wait_lines(self, count, timeout):
        return wait_until(lambda: len(self.lines()) >= count and self.lines(), timeout=timeout, interval=0.1,
                          what=f"{count} linha(s) do detect")[count - 1]

    def end(self, timeout=10):
        open(self.stop_file, "w").close()
        return self.finish(timeout=timeout)


@skip_unless_programs(*MEETING_TOOLS)
class MeetingDesktopTest(unittest.TestCase):
    """One PulseAudio desktop for the class: the tone app, the microphone feeder and the Meet
    page in Chromium holding the microphone. Each test leaves the page as it found it."""

    @classmethod
    def setUpClass(cls):
        cls.desk = NativeDesktop(sound="pulseaudio", prefix="lumo-natdesk-")
        try:
            cls.tone = cls.desk.play_tone(1000, "spk", "tone-app")
            cls.feed = cls.desk.play_tone(440, "micfeed", "mic-feeder")
            cls.page = cls.desk.meeting_page()
            cls.browser, cls.window = cls.desk.open_meeting(cls.page)
        except BaseException:
            cls.desk.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.desk.close()

    def setUp(self):
        self.tmp = TempDir("lumo-natdesk-run-")
        self.addCleanup(self.tmp.cleanup)
        self.env = self.desk.engine_env(base_env(HOME=self.tmp.path, LUMO_HOME=self.tmp.join("lumo"),
                                                 LUMO_URL="http://127.0.0.1:9"))

    def without_display(self):
        return {k: v for k, v in self.env.items() if k != "DISPLAY"}

    # --- the same situation on the simulated desktop -----------------------------------------
    def streams(self):
        """(render, capture) sessions as the sound server lists them, with pids and states."""
        render = [{"pid": i["pid"], "state": "inactive" if i["corked"] else "active"}
                  for i in self.desk.sound.sink_inputs() if i["pid"]]
        capture = [{"pid": o["pid"], "state": "inactive" if o["corked"] else "active"}
                   for o in self.desk.sound.source_outputs() if o["pid"] and not o["source"].endswith(".monitor")]
        return render, capture

    def situation(self):
        """What the engine's answers depend on and may change under a test: the sound streams
        and the browser instances."""
        return self.streams(), browser_roots()

    def simulated(self, situation, windows=True):
        """A simulated desktop holding what this desktop holds."""
        (render, capture), _ = situation
        shown = []
        if windows:
            for w, title, pid in self.desk.x.windows():
                if pid and title:
                    shown.append({"hwnd": w, "pid": pid, "title": title.decode("utf-8", "replace")})
        # An empty consent store: on Linux only the sound server knows who records.
        sim = SimDesktop({"processes": process_table(), "windows": shown,
                          "consent_store": {"microphone": {}},
                          "audio_sessions": {"render": [{"name": "spk", "sessions": render}],
                                             "capture": [{"name": "vmic", "sessions": capture}]}})
        self.addCleanup(sim.cleanup)
        return base_env(HOME=self.tmp.path, LUMO_HOME=self.tmp.join("lumo"), LUMO_SIM_DESKTOP=sim.path)

    def native_and_simulated(self, args, env, windows=True, attempts=3):
        """The native run and the simulated run of `args` on a steady desktop: retried while the
        situation changed during the native run."""
        for _ in range(attempts):
            before = self.situation()
            native = run_cap(args, env=env, timeout=60)
            if self.situation() == before:
                sim = run_cap(args, env=self.simulated(before, windows=windows), timeout=60)
                return native, sim
        self.fail("the desktop kept changing")

    # --- the tests ----------------------------------------------------------------------------
    def test_list_shows_what_the_simulated_desktop_shows(self):
        native, sim = self.native_and_simulated(["list"], self.env)
        out = native.stdout.decode("utf-8")
        self.assertEqual((native.returncode, native.stderr.decode()), (0, ""))
        self.assertEqual(out, sim.stdout.decode("utf-8"))
        # And what that is: the browser's audio service under the browser, both players, and
        # the browser using the microphone.
        audio = self.desk.browser_streams(self.browser.pid)[0][0]["pid"]
        tone = self.desk.sink_input_of("tone-app")["pid"]
        self.assertTrue(out.startswith(HEADER), out)
        self.assertIn(f"{audio:>7}  {'chromium':<26} tocando   {self.browser.pid} (chromium)\n", out)
        self.assertIn(f"{tone:>7}  {'pacat':<26} tocando   {tone} (pacat)\n", out)
        self.assertTrue(out.endswith(f"\nusando o microfone agora:\n  chrome   pid:{self.browser.pid}:chromium\n"), out)

    def test_list_without_a_display_needs_none(self):
        native, sim = self.native_and_simulated(["list"], self.without_display(), windows=False)
        self.assertEqual((native.returncode, native.stderr.decode()), (0, ""))
        self.assertEqual(native.stdout, sim.stdout)

    def run_detect(self, env, sim_env_windows=True, attempts=3):
        """The first line of a native detect and of a simulated one on the same situation, each
        ended by its stop file; retried while the situation changed during the native run."""
        for attempt in range(attempts):
            before = self.situation()
            d = Detector(env, self.tmp.join(f"stop-native-{attempt}"))
            self.addCleanup(d.stop)
            d.wait_err(BANNER, timeout=10)
            line = d.wait_lines(1, timeout=3 * PASS_S)
            self.assertEqual(d.end()[0], 0)
            self.assertEqual(d.err(), BANNER)
            if self.situation() != before:
                continue
            s = Detector(self.simulated(before, windows=sim_env_windows), self.tmp.join(f"stop-sim-{attempt}"))
            self.addCleanup(s.stop)
            sim_line = s.wait_lines(1, timeout=3 * PASS_S)
            s.end()
            return json.loads(line), json.loads(sim_line)
        self.fail("the desktop kept changing")

    def test_detect_starts_and_ends_the_meeting_as_the_simulated_desktop_does(self):
        before = int(time.time())
        native, sim = self.run_detect(self.env)
        after = int(time.time())
        self.assertTrue(before <= native.pop("at") <= after)
        sim.pop("at")
        self.assertEqual(native, sim)
        root = native.pop("root_pid")
        self.assertEqual(native, {"app": "chrome", "event": "meeting_started", "id": f"pid:{self.browser.pid}:chromium",
                                  "platform": "meet", "title": MEETING_TITLE})
        # The tree to record is the one holding the microphone, whatever other Chromium runs.
        self.assertEqual(root, self.browser.pid, f"Chromium instances: {browser_roots()}")

        # The page leaves the microphone: the meeting ends; it takes it again: a new one starts.
        d = Detector(self.env, self.tmp.join("stop-end"))
        self.addCleanup(d.stop)
        d.wait_lines(1, timeout=3 * PASS_S)
        mic = self.page.state()["mic"]
        self.page.set(mic=0)
        self.addCleanup(lambda: (self.page.set(mic=mic + 1), self.page.wait(mic=mic + 1)))
        self.page.wait(mic=0)
        ended = json.loads(d.wait_lines(2, timeout=3 * PASS_S + 5))
        self.assertEqual(ended, {"at": ended["at"], "event": "meeting_ended", "id": f"pid:{self.browser.pid}:chromium"})
        self.page.set(mic=mic + 1)
        self.page.wait(mic=mic + 1)
        again = json.loads(d.wait_lines(3, timeout=3 * PASS_S + 5))
        self.assertEqual(again["event"], "meeting_started")
        status, out, err = d.end()
        self.assertEqual((status, err), (0, BANNER))
        self.assertEqual(len(d.lines()), 3, out)

    def test_detect_without_a_display_has_no_window_for_the_meeting(self):
        native, sim = self.run_detect(self.without_display(), sim_env_windows=False)
        native.pop("at")
        sim.pop("at")
        self.assertEqual(native, sim)
        self.assertEqual((native["app"], native["id"], native["platform"], native["title"]),
                         ("chrome", f"pid:{self.browser.pid}:chromium", None, None))
        self.assertEqual(native["root_pid"], self.browser.pid, f"Chromium instances: {browser_roots()}")

    def test_frames_of_the_meeting_window(self):
        out = self.tmp.join("frames")
        r = run_cap(["frames", "--window", "Meet -", "--secs", "12", "--out", out], env=self.env, timeout=90)
        err = r.stderr.decode("utf-8")
        self.assertEqual(r.returncode, 0, err)
        self.assertEqual(err, f'janela: "{MEETING_TITLE}"\ncapturando a 1 quadro(s)/s → {out} (Ctrl+C para parar)\n')
        with open(os.path.join(out, "frames-meta.json"), encoding="utf-8") as f:
            meta_text = f.read()
        self.assertEqual(r.stdout.decode("utf-8"), meta_text + "\n")
        meta = json.loads(meta_text)
        self.assertEqual(list(meta), ["cpu_percent_of_machine", "fps", "frames_arrived", "frames_saved", "kind", "novel",
                                      "seconds", "tool"])
        self.assertEqual((meta["kind"], meta["fps"]), ("frames", 1.0))
        self.assertGreaterEqual(meta["seconds"], 12.0)

        # The page changes colour every 5 s: each colour settles and is saved.
        lines = jsonl(os.path.join(out, "frames.jsonl"))
        self.assertEqual(meta["frames_saved"], len(lines))
        self.assertGreaterEqual(len(lines), 2, lines)
        self.assertEqual(sorted(os.listdir(os.path.join(out, "frames"))), [os.path.basename(x["file"]) for x in lines])
        _, _, width, height = window_geometry(self.desk.display, self.window)
        colours = set()
        for line in lines:
            self.assertEqual(list(line), ["changed", "file", "h", "t_ms", "volatile_blocks", "w"])
            self.assertEqual((line["w"], line["h"]), (width, height))
            p = probe_jpeg(os.path.join(out, line["file"]))
            self.assertEqual((p["width"], p["height"]), (width, height))
            match = [i for i, c in enumerate(PALETTE) if near(p["quadrants"][2], c)]
            self.assertTrue(match, p)
            colours.add(match[0])
        self.assertGreaterEqual(len(colours), 2)
        self.assertEqual(lines[0]["changed"], 1.0)

    def test_frames_without_a_display_is_a_clear_error(self):
        r = run_cap(["frames", "--window", "Meet -", "--secs", "2", "--out", self.tmp.join("f")],
                    env=self.without_display(), timeout=30)
        err = r.stderr.decode("utf-8")
        self.assertEqual(r.returncode, 1, err)
        self.assertTrue(err.startswith("Error: ") and err.endswith("\n") and len(err) > len("Error: \n"), err)

    def test_record_pid_without_a_display_records_the_sound(self):
        folder = self.tmp.join("rec")
        r = subprocess.run([CAP, "record", "--pid", str(self.browser.pid), "--offline", "--secs", "8", "--out", folder],
                           env=self.without_display(), cwd=self.tmp.path, capture_output=True, timeout=90)
        err = r.stderr.decode("utf-8")
        self.assertEqual(r.returncode, 0, err)
        with open(os.path.join(folder, "meta.json"), encoding="utf-8") as f:
            meta = json.load(f)
        self.assertEqual(meta["errors"], [])
        self.assertEqual(meta["source"], f"process-tree:{self.browser.pid}")
        rate, system = read_wav(os.path.join(folder, "system.wav"))
        _, mic = read_wav(os.path.join(folder, "mic.wav"))
        self.assertGreater(len(system), 7.5 * rate)
        self.assertEqual(len(system), len(mic))
        # The page's speech, not the tone app; the microphone's 440 Hz.
        speech_rate, speech = read_wav(self.page.speech_path)
        likeness = speech_likeness(envelope(system[rate:], rate), envelope(speech, speech_rate))
        self.assertTrue(likeness and all(c >= 0.7 for c in likeness), likeness)
        self.assertEqual(tone_leaks(system, rate, 1000), [])
        self.assertGreaterEqual(len(tone_seconds(mic, rate, 440)), 4)

    def test_title_that_is_not_utf8(self):
        raw = b"Meet - abc\xff\xfe-defg-hij \xc3"
        with XClient(self.desk.display) as x:
            x.set_title_bytes(self.window, raw)
        self.addCleanup(self.restore_title)
        wait_until(lambda: self.desk.x.client.title_bytes(self.window) == raw, timeout=5, what="o título novo")

        d = Detector(self.env, self.tmp.join("stop"))
        self.addCleanup(d.stop)
        d.wait_lines(1, timeout=3 * PASS_S)
        status, out, err = d.end()
        self.assertEqual(status, 0, err)
        line = d.out_bytes().decode("utf-8")  # strict: the engine writes valid UTF-8 whatever the title
        event = json.loads(line.splitlines()[0])
        self.assertEqual((event["platform"], event["id"]), ("meet", f"pid:{self.browser.pid}:chromium"))
        # Each byte that is not UTF-8 stands as U+FFFD.
        self.assertEqual(event["title"], "Meet - abc\ufffd\ufffd-defg-hij \ufffd")

        out_dir = self.tmp.join("frames")
        r = run_cap(["frames", "--window", "Meet - abc", "--secs", "2", "--out", out_dir], env=self.env, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        err = r.stderr.decode("utf-8")  # strict, as above
        self.assertTrue(err.startswith('janela: "Meet - abc'), err)
        self.assertEqual(json.loads(r.stdout)["kind"], "frames")

    def restore_title(self):
        with XClient(self.desk.display) as x:
            x.set_title_bytes(self.window, MEETING_TITLE.encode())


class BadInputTest(unittest.TestCase):
    def setUp(self):
        self.tmp = TempDir("lumo-natbad-")
        self.addCleanup(self.tmp.cleanup)

    def engine_env(self, desk):
        """No login, a dead service address: records stay on this computer."""
        return desk.engine_env(base_env(HOME=self.tmp.path, LUMO_HOME=self.tmp.join("lumo"),
                                        LUMO_URL="http://127.0.0.1:9"))

    @skip_unless_programs(*X_PROGRAMS)
    def test_no_sound_server(self):
        desk = NativeDesktop(sound=None)
        self.addCleanup(desk.close)
        # An address where no server will ever answer.
        env = dict(self.engine_env(desk), PULSE_SERVER="unix:" + self.tmp.join("nada", "native"))

        r = run_cap(["list"], env=env, timeout=60)
        err = r.stderr.decode("utf-8")
        self.assertEqual((r.returncode, r.stdout.decode()), (1, HEADER), err)
        self.assertTrue(err.startswith("Error: ") and "servidor de som" in err, err)

        d = Detector(env, self.tmp.join("stop"))
        self.addCleanup(d.stop)
        d.wait_err(BANNER, timeout=10)
        # A whole pass and more finds no meeting, and detect keeps going.
        with self.assertRaises(AssertionError):
            d.wait_lines(1, timeout=PASS_S + 0.5)
        self.assertIsNone(d.proc.poll())
        self.assertEqual(d.end(), (0, "", BANNER))

        # Waiting for a meeting says once why none can be seen, instead of waiting in silence.
        stop = self.tmp.join("stop-auto")
        rec = Engine(["record", "--auto", "--offline"], dict(env, LUMO_STOP_FILE=stop), cwd=self.tmp.path)
        self.addCleanup(rec.stop)
        blind = "não vejo quem usa o microfone (servidor de som"
        rec.wait_err(blind, timeout=20)
        with self.assertRaises(AssertionError):
            wait_until(lambda: rec.err().count(blind) > 1, timeout=3 * PASS_S, interval=0.2, what="a second notice")
        open(stop, "w").close()
        status, out, err = rec.finish(timeout=30)
        self.assertEqual((status, out), (0, ""), err)
        self.assertEqual(err.count(blind), 1, err)

        # A recording whose sources never delivered a packet is no success, even when it ends
        # (here by its time limit) before the sources are given up.
        folder = self.tmp.join("rec-short")
        r = subprocess.run([CAP, "record", "--pid", str(os.getpid()), "--offline", "--no-frames", "--secs", "3",
                            "--out", folder], env=env, cwd=self.tmp.path, capture_output=True, timeout=90)
        err = r.stderr.decode("utf-8")
        self.assertEqual(r.returncode, 1, err)
        self.assertTrue(err.endswith("Error: nenhum som gravado: nenhuma trilha recebeu dados da sua fonte\n"), err)
        with open(os.path.join(folder, "meta.json"), encoding="utf-8") as f:
            meta = json.load(f)
        self.assertEqual([t["packets"] for t in meta["tracks"]], [0, 0], meta)

        folder = self.tmp.join("rec")
        started = time.monotonic()
        r = subprocess.run([CAP, "record", "--system", "--offline", "--no-frames", "--secs", "120", "--out", folder],
                           env=env, cwd=self.tmp.path, capture_output=True, timeout=90)
        err = r.stderr.decode("utf-8")
        self.assertLess(time.monotonic() - started, 60, "record kept waiting for a sound server that is not there")
        self.assertEqual(r.returncode, 1, err)
        self.assertIn("áudio (system-loopback): não consegui abrir a fonte (servidor de som", err)
        self.assertRegex(err, r"Error: falha em [12] trilha\(s\)\n$")
        with open(os.path.join(folder, "meta.json"), encoding="utf-8") as f:
            meta = json.load(f)
        self.assertTrue(meta["errors"], meta)

    @skip_unless_programs(*X_PROGRAMS)
    def test_window_closing_during_frames_ends_the_loop_with_its_counts(self):
        desk = NativeDesktop(sound=None)
        self.addCleanup(desk.close)
        clock = desk.children.start("clock", ["xclock", "-title", "Relogio de teste", "-geometry", "300x200+50+50",
                                              "-update", "1"], desk.env)
        window = desk.x.wait_window("Relogio de teste", timeout=30)
        _, _, width, height = window_geometry(desk.display, window)
        out = self.tmp.join("out")
        proc = Engine(["frames", "--window", "Relogio de teste", "--fps", "2", "--secs", "120", "--out", out],
                      self.engine_env(desk))
        self.addCleanup(proc.stop)
        wait_until(lambda: jsonl(os.path.join(out, "frames.jsonl")), timeout=20, what="a frame")
        closed = time.monotonic()
        clock.stop()
        status, stdout, stderr = proc.finish(timeout=30)
        self.assertEqual(status, 0, stderr)
        self.assertLess(time.monotonic() - closed, 20)
        meta = json.loads(stdout)
        self.assertGreaterEqual(meta["frames_saved"], 1)
        self.assertGreaterEqual(meta["frames_arrived"], meta["frames_saved"])
        self.assertLess(meta["seconds"], 60)
        self.assertEqual(stderr.splitlines()[0], 'janela: "Relogio de teste"')
        self.assertNotIn("Error", stderr)
        # What was saved before the window closed is all there.
        saved = sorted(os.listdir(os.path.join(out, "frames")))
        self.assertEqual(len(saved), meta["frames_saved"])
        first = saved[0]
        p = probe_jpeg(os.path.join(out, "frames", first))
        self.assertEqual((p["width"], p["height"]), (width, height))

    @skip_unless_programs(*SOUND_PROGRAMS["pulseaudio"])
    def test_recorded_process_exits_during_record_pid(self):
        desk = NativeDesktop(sound="pulseaudio", x=False)
        self.addCleanup(desk.close)
        desk.play_tone(440, "micfeed", "mic-feeder")
        tone = assets.tone_wav(desk.path("tone.wav"), 1000, 5)
        player = desk.play_file(tone, "spk", "short-app")
        folder = self.tmp.join("rec")
        rec = Engine(["record", "--pid", str(player.pid), "--offline", "--no-frames", "--secs", "12", "--out", folder],
                     self.engine_env(desk), cwd=self.tmp.path)
        self.addCleanup(rec.stop)
        wait_until(lambda: player.proc.poll() is not None, timeout=20, what="o tocador terminar")
        status, out, err = rec.finish(timeout=60)
        self.assertEqual(status, 0, err)
        self.assertNotIn("Error", err)

        meta = json.loads(out)
        self.assertEqual(meta["errors"], [])
        tracks = {t["name"]: t for t in meta["tracks"]}
        self.assertEqual(tracks["system"]["frames"], tracks["mic"]["frames"])
        self.assertGreaterEqual(tracks["system"]["seconds"], 11.5)
        rate, system = read_wav(os.path.join(folder, "system.wav"))
        # What it played before it exited is all there, then silence to the end.
        self.assertGreaterEqual(len(tone_seconds(system, rate, 1000)), 3, tone_seconds(system, rate, 1000))
        self.assertLess(max(abs(v) for v in system[-4 * rate:]), 50)
        _, mic = read_wav(os.path.join(folder, "mic.wav"))
        self.assertGreaterEqual(len(tone_seconds(mic, rate, 440)), 10)


if __name__ == "__main__":
    unittest.main()
