"""The `lumo` tray's engine children over their whole life: none outlives the tray, a new
account reaches the running engine, a new run starts with a clean indicator, and quitting
ends every run it started (record and flush) and says that it is waiting."""
import json
import os
import signal
import subprocess
import unittest

from dev_service import DevService
from lumo_e2e import wait_until
from lumo_e2e import TempDir
from test_tray import CONNECTED, TEAMS_TITLE, TrayCase, fake_engine, teams_meeting, write_json


def kill_fake_engines(w):
    """Kills what is left of this world's scripted engines (a script that never stops)."""
    exe = os.path.join(w.install, "lumo-cap")
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if exe.encode() in args:
            try:
                os.kill(int(name), signal.SIGKILL)
            except OSError:
                pass


def engine_processes(w):
    """Live (not zombie) processes running this world's installed engine."""
    exe = os.path.join(w.install, "lumo-cap")
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{name}/exe") != exe:
                continue
            with open(f"/proc/{name}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue
        except OSError:
            continue
        found.append(int(name))
    return found


def kill_engines(w):
    for pid in engine_processes(w):
        kill_pid(pid)


def kill_pid(pid):
    try:
        os.kill(pid, 9)
    except OSError:
        pass


def kill_trays(w):
    """Trays a failed case may have left running: every process that made a window."""
    for e in w.events("window"):
        kill_pid(e["pid"])


def send_together(w, *lines):
    """Several input lines in one write, so the tray reads them in one go."""
    text = "".join(json.dumps(line, ensure_ascii=False) + "\n" for line in lines)
    with open(os.path.join(w.desk.path, "tray-input.jsonl"), "a", encoding="utf-8") as f:
        f.write(text)


class LifecycleCase(TrayCase):
    def world(self, svc=None):
        w = super().world(svc)
        self.addCleanup(kill_engines, w)
        return w


class PairingQuitTest(LifecycleCase):
    def test_a_close_right_behind_the_click_that_starts_a_pairing_ends_its_engine(self):
        with DevService() as svc:
            for attempt in range(20):
                w = self.world(svc)
                exe = w.place_installed()
                proc = w.start(exe)
                w.wait_event("balloon", title="Brivan Lumo instalado")
                known = len(svc.pairings())
                if attempt % 2 == 0:
                    send_together(w, {"click": "left"}, {"message": "close"})
                else:  # two writes: the click may be taken before the close
                    w.click("left")
                    w.send({"message": "close"})
                proc.wait(timeout=30)
                self.assertEqual(proc.returncode, 0)
                self.assertEqual(engine_processes(w), [], f"attempt {attempt}: an engine outlived the tray")
                # A pairing engine that got as far as the service was ended, and that is logged.
                if len(svc.pairings()) > known:
                    self.assertIn("pareamento não concluído: ", w.log_messages(), f"attempt {attempt}")
                self.assertFalse(w.events("balloon", title="Pareamento não concluído"))


class AccountSwitchTest(LifecycleCase):
    def test_a_new_account_ends_the_run_and_the_next_meeting_goes_to_it(self):
        with DevService() as svc:
            w = self.world(svc)
            exe = w.place_installed()
            self.assertEqual(svc.login(w.env).returncode, 0)
            (first,) = [p for p in svc.pairings() if p["device_id"]]
            proc = w.start(exe)
            w.wait_event("icon", tooltip="Brivan Lumo · aguardando reunião", picture=1)
            wait_until(lambda: "gravador automático iniciado" in w.log_messages(), what="first run")

            svc.set_account(org={"id": "org-2", "name": "Outra Empresa"},
                            user={"id": "u-2", "name": "Bia Lima", "email": "bia@outra.example"})
            known = len(svc.pairings())
            w.menu(11)  # "Conectar outra conta…"
            pairing = svc.wait_for_pairing(timeout=15, skip=known)
            svc.approve(code=pairing["code"])
            w.wait_event("balloon", title="Pronto, conectado", timeout=20)
            # The label follows at once, and the run that holds the old credential ends.
            wait_until(lambda: w.menu(0)[0] == "Outra Empresa · Bia Lima", timeout=3, interval=0.5,
                       what="the new account in the menu")
            wait_until(lambda: "gravador terminou (ok)" in w.log_messages(), timeout=30, what="end of the old run")
            wait_until(lambda: w.log_messages().count("gravador automático iniciado") == 2, timeout=15,
                       what="a run with the new account")
            second = [p for p in svc.pairings() if p["device_id"] and p["device_id"] != first["device_id"]]
            self.assertEqual(len(second), 1)

            w.desk.write(teams_meeting(mic_in_use=True))
            (created,) = wait_until(svc.meetings, timeout=30, what="meeting created")
            self.assertEqual(created["create"]["title"], TEAMS_TITLE)
            self.assertEqual(created["device_id"], second[0]["device_id"])
            w.desk.write(teams_meeting(mic_in_use=False))
            self.quit(w, proc)


class RunStartTest(LifecycleCase):
    def test_a_new_run_does_not_keep_the_last_runs_recording_indicator(self):
        w = self.world()
        runs = os.path.join(w.root.path, "runs")
        exe = fake_engine(w, f"""
[ "$1" = flush ] && exit 0
echo run >> '{runs}'
if [ "$(wc -l < '{runs}')" -eq 1 ]; then
  printf '%s' '{{"state":"gravando","title":"Daily da equipe"}}' > "$LUMO_STATE_FILE"
  sleep 1
  exit 0
fi
while [ ! -e "$LUMO_STOP_FILE" ]; do sleep 0.05; done
""")
        write_json(w.config, CONNECTED)
        proc = w.start(exe)
        recording = w.wait_event("icon", tooltip="Brivan Lumo · gravando: Daily da equipe", picture=2)
        wait_until(lambda: w.log_messages().count("gravador automático iniciado") == 2, what="second run")
        after = w.journal().index(recording) + 1
        w.wait_event("icon", after=after, tooltip="Brivan Lumo · aguardando reunião", picture=1, timeout=5)
        self.assertEqual(w.menu(0)[1], "Aguardando reunião (Teams, Zoom, Meet)")
        self.quit(w, proc)


class QuitTest(LifecycleCase):
    def test_quitting_during_a_flush_stops_the_flush(self):
        w = self.world()
        flushes = os.path.join(w.root.path, "flushes")
        exe = fake_engine(w, f"""
[ "$1" = flush ] || exit 0
echo "flush: $LUMO_STOP_FILE" >> '{flushes}'
while [ ! -e "$LUMO_STOP_FILE" ]; do sleep 0.05; done
echo "flush: parado" >> '{flushes}'
""")
        write_json(w.config, CONNECTED)
        proc = w.start(exe)
        wait_until(lambda: os.path.exists(flushes), what="the flush")
        w.menu(13)
        proc.wait(timeout=30)
        self.assertEqual(engine_processes(w), [])
        with open(flushes) as f:
            self.assertEqual(f.read().splitlines(), ["flush: " + os.path.join(w.data, "agent-stop"), "flush: parado"])

    def test_quitting_says_so_while_it_waits_for_an_engine_that_does_not_stop(self):
        w = self.world()
        exe = fake_engine(w, """
[ "$1" = flush ] && exit 0
printf '%s' '{"state":"gravando","title":"Daily da equipe"}' > "$LUMO_STATE_FILE"
while true; do sleep 0.1; done
""")
        self.addCleanup(kill_fake_engines, w)
        write_json(w.config, CONNECTED)
        proc = w.start(exe)
        w.wait_event("icon", tooltip="Brivan Lumo · gravando: Daily da equipe", picture=2)
        at = w.mark()
        w.send({"menu": 13})
        w.click("right")
        w.wait_event("icon", after=at, mode="modify", tooltip="Brivan Lumo · encerrando…")
        wait_until(lambda: os.path.exists(os.path.join(w.data, "agent-stop")), what="the stop file")
        # Still waiting for the engine: the icon stays, saying why.
        self.assertIsNone(proc.poll())
        self.assertFalse(w.events("icon", mode="delete"))
        self.assertEqual(w.tooltip()[1], "Brivan Lumo · encerrando…")


class InstallFoldersTest(LifecycleCase):
    CASES = [
        ("LOCALAPPDATA", None, "a pasta LOCALAPPDATA deste usuário não está definida"),
        ("APPDATA", None, "a pasta APPDATA deste usuário não está definida"),
        ("USERPROFILE", None, "a pasta USERPROFILE deste usuário não está definida"),
        ("LOCALAPPDATA", "Local", "a pasta LOCALAPPDATA deste usuário não é um caminho completo: Local"),
    ]

    def test_a_user_folder_that_cannot_be_resolved_is_an_error_box_and_nothing_is_written(self):
        for name, value, why in self.CASES:
            with self.subTest(variable=name, value=value):
                w = self.world()
                self.addCleanup(kill_trays, w)
                cwd = TempDir("lumo-cwd-")
                self.addCleanup(cwd.cleanup)
                env = dict(w.env)
                env.pop(name)
                if value is not None:
                    env[name] = value
                exe = w.download_copy()
                r = subprocess.run([exe], env=env, cwd=cwd.path, capture_output=True, timeout=60)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual([(e["style"], e["caption"], e["text"]) for e in w.events("box")],
                                 [("error", "Brivan Lumo", "Não consegui encontrar as pastas deste usuário:\n" + why)])
                self.assertEqual(os.listdir(cwd.path), [])
                self.assertEqual(w.registry(), {})
                self.assertFalse(os.path.exists(w.install))

    def test_the_installer_does_not_wait_for_a_reused_pid_that_is_no_tray(self):
        w = self.world()
        other = subprocess.Popen(["sleep", "300"])
        self.addCleanup(lambda: (other.kill(), other.wait(10)))
        with open(os.path.join(w.desk.path, "tray-window.json"), "w") as f:
            json.dump({"pid": other.pid}, f)
        r = w.run(w.download_copy(), timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.exists(os.path.join(w.install, "lumo")))
        try:
            with open(os.path.join(w.desk.path, "tray-input.jsonl"), encoding="utf-8") as f:
                posted = [json.loads(line) for line in f]
        except FileNotFoundError:
            posted = []
        self.assertNotIn({"message": "close"}, posted)
        # The installed copy started on its own; close it like an uninstaller would.
        started = w.wait_event("window")
        self.addCleanup(kill_pid, started["pid"])
        w.send({"message": "close"})
        w.wait_event("window_closed", timeout=30)


if __name__ == "__main__":
    unittest.main()
