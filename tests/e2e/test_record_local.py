"""lumo-cap record without the service: offline folders and files, the stop file, --secs 0,
--auto cancelled while waiting, dated --out-root folders, a system source that never opens."""
import json
import os
import subprocess
import time
import unittest

from lumo_e2e import CAP, SimDesktop, TempDir, base_env, run_cap, wait_until


def text(b):
    return b.decode("utf-8")


DESKTOP = {
    "processes": [{"pid": 900, "parent": 4, "exe": "explorer.exe"},
                  {"pid": 4120, "parent": 900, "exe": "ms-teams.exe"}],
    "audio_sources": {"mic": {"tone_hz": 300, "amplitude": 0.2}, "system": {"tone_hz": 440, "amplitude": 0.3}},
}


class RecordLocalTest(unittest.TestCase):
    def setUp(self):
        self.home = TempDir("lumo-rec-")
        self.addCleanup(self.home.cleanup)
        self.desk = SimDesktop(DESKTOP)
        self.addCleanup(self.desk.cleanup)
        # No login: the records stay on this computer; a dead service address for safety.
        self.env = base_env(LUMO_HOME=self.home.join("lumo"), HOME=self.home.path, LUMO_URL="http://127.0.0.1:9",
                            LUMO_SIM_DESKTOP=self.desk.path)

    def record(self, args, env=None, timeout=60):
        return subprocess.run([CAP, "record", *args], env=env or self.env, cwd=self.home.path, capture_output=True,
                              timeout=timeout)

    def test_offline_system_recording_at_44100(self):
        before = int(time.time())
        r = self.record(["--system", "--offline", "--rate", "44100", "--secs", "2", "--no-frames"])
        self.assertEqual(r.returncode, 0, text(r.stderr))
        out_dir = self.home.join("out")
        (name,) = os.listdir(out_dir)
        self.assertGreaterEqual(int(name), before)
        folder = os.path.join(out_dir, name)
        self.assertEqual(sorted(os.listdir(folder)), ["meta.json", "mic.wav", "system.wav"])
        with open(os.path.join(folder, "meta.json"), encoding="utf-8") as f:
            meta_text = f.read()
        meta = json.loads(meta_text)
        # The description is printed as written.
        self.assertEqual(text(r.stdout), meta_text + "\n")
        self.assertEqual(meta["sample_rate"], 44100)
        self.assertEqual(meta["source"], "system-loopback")
        self.assertEqual(meta["started_unix"], int(name))
        self.assertEqual(meta["errors"], [])
        self.assertIsNone(meta["upload"])
        self.assertIsNone(meta["meeting"])
        self.assertEqual([t["name"] for t in meta["tracks"]], ["system", "mic"])
        self.assertEqual([t["file"] for t in meta["tracks"]], ["system.wav", "mic.wav"])
        self.assertEqual([t["channels"] for t in meta["tracks"]], [2, 1])
        # Both tracks end on the same frame, about two seconds in.
        frames = {t["frames"] for t in meta["tracks"]}
        self.assertEqual(len(frames), 1)
        self.assertAlmostEqual(meta["tracks"][0]["seconds"], 2.0, delta=1.2)
        self.assertFalse(os.path.exists(self.home.join("lumo", "queue")))
        err = text(r.stderr)
        self.assertNotIn("sem login", err)
        self.assertIn("gravando system-loopback → out/" + name + " (Ctrl+C para parar)\n", err)
        self.assertIn("\r    1s  reunião ", err)

    def test_stop_file_ends_the_recording_and_the_state_says_sending(self):
        stop = self.home.join("agent-stop")
        state = self.home.join("agent-state.json")
        env = dict(self.env, LUMO_STOP_FILE=stop, LUMO_STATE_FILE=state)
        proc = subprocess.Popen([CAP, "record", "--pid", "4120", "--offline", "--no-frames", "--out", self.home.join("o")],
                                env=env, cwd=self.home.path, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        wait_until(lambda: os.path.exists(self.home.join("o", "mic.wav")), timeout=10, what="recording start")
        time.sleep(1.2)
        with open(stop, "w") as f:
            f.write("1")
        t = time.monotonic()
        out, err = proc.communicate(timeout=20)
        self.assertLess(time.monotonic() - t, 3.5)
        self.assertEqual(proc.returncode, 0, text(err))
        with open(state, encoding="utf-8") as f:
            self.assertEqual(f.read(), '{"state":"enviando"}')
        self.assertEqual(json.loads(out)["source"], "process-tree:4120")
        # With a state file no live line is printed.
        self.assertNotIn("\r", text(err))

    def test_secs_zero_stops_after_the_first_pause(self):
        t = time.monotonic()
        r = self.record(["--system", "--offline", "--secs", "0", "--no-mic", "--out", self.home.join("z")])
        self.assertEqual(r.returncode, 0, text(r.stderr))
        self.assertLess(time.monotonic() - t, 5)
        meta = json.loads(r.stdout)
        self.assertEqual([t["name"] for t in meta["tracks"]], ["system"])
        self.assertLess(meta["tracks"][0]["seconds"], 2.0)

    def test_auto_cancelled_while_waiting_writes_only_waiting(self):
        stop = self.home.join("agent-stop")
        state = self.home.join("agent-state.json")
        with open(stop, "w") as f:
            f.write("1")
        r = self.record(["--auto", "--offline"], env=dict(self.env, LUMO_STOP_FILE=stop, LUMO_STATE_FILE=state))
        self.assertEqual((r.returncode, text(r.stdout)), (0, ""))
        self.assertEqual(text(r.stderr), "esperando uma reunião começar (Ctrl+C cancela)...\n")
        with open(state, encoding="utf-8") as f:
            self.assertEqual(f.read(), '{"state":"aguardando"}')
        self.assertEqual(sorted(os.listdir(self.home.path)), ["agent-state.json", "agent-stop"])

    def test_two_out_root_runs_of_one_minute_never_share_a_folder(self):
        root = self.home.join("Documentos", "Lumo")
        args = [CAP, "record", "--system", "--offline", "--secs", "0", "--no-mic", "--out-root", root]
        procs = [subprocess.Popen(args, env=self.env, cwd=self.home.path, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE) for _ in range(2)]
        for p in procs:
            p.communicate(timeout=30)
            self.assertEqual(p.returncode, 0)
        folders = sorted(os.listdir(root))
        self.assertEqual(len(folders), 2, folders)
        for name in folders:
            self.assertRegex(name, r"^\d\d-\d\d-\d{4} \d\dh\d\d reuniao( \(2\))?$")
            self.assertEqual(sorted(os.listdir(os.path.join(root, name))), ["meta.json", "system.wav"])

    def test_option_errors(self):
        cases = [
            ([], "Error: informe --process EXE, --pid N, --system ou --auto\n"),
            (["--pid", "12x"], "Error: --pid inválido\n\nCaused by:\n    invalid digit found in string\n"),
            (["--process", "Zoom.exe"], "Error: nenhum processo Zoom.exe rodando\n"),
            (["--system", "--codec", "mp3"], "Error: --codec deve ser opus ou wav\n"),
        ]
        for args, message in cases:
            r = self.record(["--offline", *args])
            self.assertEqual((r.returncode, text(r.stderr)), (1, message), args)

    def test_system_source_that_never_opens(self):
        desk = dict(DESKTOP, audio_sources={"mic": {"tone_hz": 300}, "system": {"refuse": True}})
        self.desk.write(desk)
        r = self.record(["--system", "--offline", "--no-frames", "--out", self.home.join("f")], timeout=60)
        self.assertEqual(r.returncode, 1)
        err = text(r.stderr)
        self.assertTrue(err.endswith("Error: falha em 1 trilha(s)\n"), err[-300:])
        with open(self.home.join("f", "meta.json"), encoding="utf-8") as f:
            meta = json.load(f)
        self.assertEqual(len(meta["errors"]), 1)
        self.assertTrue(meta["errors"][0].startswith("system: "), meta["errors"])
        self.assertEqual([t["name"] for t in meta["tracks"]], ["mic"])


if __name__ == "__main__":
    unittest.main()
