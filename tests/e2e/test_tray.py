"""The real `lumo` tray on a simulated desktop: installation, single instance, removal, pairing
through the dev service, the supervisor following a scripted engine, a meeting recorded by the
real engine and uploaded to the dev service, and quitting."""
import json
import os
import stat
import time
import unittest

from dev_service import DevService
from lumo_e2e import CAP, wait_until
from tray_sim import TRAY, TrayWorld

RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run"
UNINSTALL_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\BrivanLumo"
CONNECTED = {"token_dpapi": "00", "org": {"name": "Brivan Demo"}, "user": {"name": "Ana Souza"}}


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_json(path, value):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(value, f)
    os.replace(path + ".tmp", path)


class TrayCase(unittest.TestCase):
    def setUp(self):
        if not TRAY:
            self.skipTest("LUMO_TRAY is not set (run through ctest)")

    def world(self, svc=None):
        w = TrayWorld(svc)
        self.addCleanup(w.cleanup)
        return w

    def quit(self, w, proc):
        w.menu(13)
        proc.wait(timeout=20)
        self.assertEqual(proc.returncode, 0)
        self.assertTrue(w.events("icon", mode="delete"))
        self.assertTrue(w.events("window_closed"))


class InstallTest(TrayCase):
    def test_install_second_start_and_removal_that_keeps_a_pending_queue(self):
        w = self.world()
        r = w.run(w.download_copy())
        self.assertEqual(r.returncode, 0, r.stderr)
        # Both executables, the engine byte for byte.
        self.assertEqual(read_bytes(os.path.join(w.install, "lumo")), read_bytes(TRAY))
        self.assertEqual(read_bytes(os.path.join(w.install, "lumo-cap")), read_bytes(CAP))
        self.assertTrue(os.stat(os.path.join(w.install, "lumo-cap")).st_mode & stat.S_IXUSR)

        exe = os.path.join(w.install, "lumo")
        reg = w.registry()
        self.assertEqual(reg[RUN_KEY], {"Brivan Lumo": {"type": "REG_SZ", "data": f'"{exe}"'}})
        values = {k: v["data"] for k, v in reg[UNINSTALL_KEY].items()}
        size = (os.path.getsize(exe) + os.path.getsize(CAP)) // 1024
        self.assertEqual(values, {
            "DisplayName": "Brivan Lumo", "DisplayVersion": "0.3.5", "Publisher": "Brivan",
            "DisplayIcon": exe + ",0", "InstallLocation": w.install, "UninstallString": f'"{exe}" --uninstall',
            "URLInfoAbout": "https://lumo.brivan.com.br", "NoModify": 1, "NoRepair": 1, "EstimatedSize": size})
        self.assertEqual(reg[UNINSTALL_KEY]["NoModify"]["type"], "REG_DWORD")
        shortcut = os.path.join(w.roaming, "Microsoft", "Windows", "Start Menu", "Programs", "Brivan Lumo.lnk")
        with open(shortcut, encoding="utf-8") as f:
            self.assertEqual(json.load(f), {"target": exe, "working_dir": w.install, "icon": exe, "icon_index": 0,
                                            "description": "Grava suas reuniões e leva as tarefas para o Lumo"})
        self.assertEqual(w.log_messages()[0], "instalado 0.3.5 em " + w.install)

        # The installed copy starts on its own with --first-run: not connected, so it invites
        # the user and starts a pairing (here against no service: it fails quietly or loudly,
        # but the tray stays up).
        w.wait_event("balloon", title="Brivan Lumo instalado",
                     text="Clique aqui para conectar este computador à sua conta.")
        wait_until(lambda: "app iniciado 0.3.5" in w.log_messages(), what="start line")
        self.assertEqual(w.events("icon", mode="add")[0]["tooltip"], "Brivan Lumo · não conectado")
        self.assertEqual(w.events("icon", mode="add")[0]["picture"], 3)

        # A second start exits silently; with --first-run it says one is open.
        at = w.mark()
        r = w.run(exe)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        r = w.run(exe, "--first-run")
        self.assertEqual(r.returncode, 0)
        boxes = [e for e in w.journal()[at:] if e["event"] in ("box", "window")]
        self.assertEqual(boxes, [{"event": "box", "style": "information", "caption": "Brivan Lumo", "pid": boxes[0]["pid"],
                                  "text": "O Brivan Lumo já está aberto. Procure o ícone dele perto do relógio."}])

        # Removal answered Yes: the running tray is closed, the registry, shortcut and config go,
        # a queue that still holds a meeting stays, and the install folder goes a moment later.
        write_json(w.config, CONNECTED)
        pending = os.path.join(w.data, "queue", "1700000000-teams")
        write_json(os.path.join(pending, "meeting.json"), {"client_meeting_id": "x"})
        w.send({"box": "yes"})
        r = w.run(exe, "--uninstall", timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(w.events("window_closed"))
        self.assertTrue(w.events("box", style="question", caption="Brivan Lumo",
                                 text="Remover o Brivan Lumo deste computador?\n\n"
                                      "As reuniões já enviadas continuam na sua conta."))
        self.assertEqual(w.events("box_answer")[-1]["answer"], "yes")
        self.assertEqual(w.events("box")[-1]["text"], "Brivan Lumo removido.")
        reg = w.registry()
        self.assertNotIn(UNINSTALL_KEY, reg)
        self.assertEqual(reg.get(RUN_KEY), {})
        self.assertFalse(os.path.exists(shortcut))
        self.assertFalse(os.path.exists(w.config))
        self.assertTrue(os.path.exists(os.path.join(pending, "meeting.json")))
        wait_until(lambda: not os.path.exists(w.install), timeout=10, what="install folder removed")

    def test_removal_answered_no_changes_nothing(self):
        w = self.world()
        exe = w.place_installed()
        write_json(w.config, CONNECTED)
        w.send({"box": "no"})
        r = w.run(exe, "--uninstall")
        self.assertEqual(r.returncode, 0)
        self.assertTrue(os.path.exists(w.config))
        self.assertTrue(os.path.exists(exe))
        self.assertEqual([e["event"] for e in w.journal()], ["box", "box_answer"])


def fake_engine(w, script):
    """Installs lumo with a scripted engine (a shell script) instead of the real one."""
    path = os.path.join(w.root.path, "fake-engine")
    with open(path, "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\n" + script)
    os.chmod(path, 0o755)
    return w.place_installed(engine=path)


class SupervisorTest(TrayCase):
    def test_meeting_pause_disconnection_back_off_and_quit(self):
        w = self.world()
        starts = os.path.join(w.root.path, "starts.txt")
        mode = os.path.join(w.root.path, "mode")
        with open(mode, "w") as f:
            f.write("meeting")
        exe = fake_engine(w, f"""
[ "$1" = flush ] && {{ echo "flush: fila vazia"; exit 0; }}
echo "$(date +%s.%N) $*" >> '{starts}'
if [ "$(cat '{mode}')" = fail ]; then echo "Error: falhou"; exit 1; fi
printf '%s' '{{"app":"teams","platform":"teams-app","since":1,"state":"gravando","title":"Daily da equipe"}}' > "$LUMO_STATE_FILE"
while [ ! -e "$LUMO_STOP_FILE" ]; do sleep 0.05; done
cat "$LUMO_STOP_FILE" >> '{starts}.stop'
printf '%s' '{{"state":"enviando"}}' > "$LUMO_STATE_FILE"
exit 0
""")
        write_json(w.config, CONNECTED)
        proc = w.start(exe)

        # A meeting: recording icon, tooltip and notice; flush ran before the first run.
        w.wait_event("icon", tooltip="Brivan Lumo · gravando: Daily da equipe", picture=2)
        w.wait_event("balloon", title="Gravando a reunião",
                     text="Daily da equipe\nAvise os participantes de que a reunião está sendo gravada.")
        log = w.log_text()
        self.assertLess(log.index("flush: fila vazia"), log.index("gravador automático iniciado"))
        self.assertIn("] gravando: Daily da equipe\n", log)
        self.assertEqual(w.menu(0)[1], "Gravando: Daily da equipe")

        # Pausing stops it through the stop file, written once.
        w.menu(12)
        w.wait_event("icon", tooltip="Brivan Lumo · gravação automática pausada", picture=3)
        wait_until(lambda: "gravador terminou (ok)" in w.log_messages(), what="end of the run")
        with open(starts + ".stop") as f:
            self.assertEqual(f.read(), "1")

        # Resuming starts a new run (no flush: the last run ended by itself); a revoked
        # connection stops it and says so.
        at = w.mark()
        w.menu(12)
        w.wait_event("icon", after=at, tooltip="Brivan Lumo · gravando: Daily da equipe")
        os.remove(w.config)
        w.wait_event("balloon", after=at, title="Este computador foi desconectado",
                     text="Clique no ícone do Lumo e escolha Conectar à minha conta.")
        w.wait_event("icon", after=at, tooltip="Brivan Lumo · não conectado", picture=3)

        # An engine that fails at once is restarted after 5, then 10 seconds.
        with open(mode, "w") as f:
            f.write("fail")
        with open(starts) as f:
            before = len(f.readlines())
        write_json(w.config, CONNECTED)

        def times():
            with open(starts) as f:
                return [float(line.split()[0]) for line in f.readlines()[before:]]
        wait_until(lambda: len(times()) >= 3, timeout=30, what="three failed runs")
        t = times()
        self.assertGreaterEqual(t[1] - t[0], 4.9)
        self.assertLess(t[1] - t[0], 8.0)
        self.assertGreaterEqual(t[2] - t[1], 9.9)
        self.assertLess(t[2] - t[1], 13.0)
        self.assertIn("Error: falhou\n", w.log_text())
        self.assertEqual(w.menu(0)[1], "Gravador com erro (veja o registro)")
        # "Sair" during the back-off ends the tray without waiting it out.
        started = time.monotonic()
        self.quit(w, proc)
        self.assertLess(time.monotonic() - started, 10)


TEAMS_TITLE = "Daily da equipe | Microsoft Teams"


def teams_meeting(mic_in_use):
    """A Teams call on the simulated desktop: its window, its sound, the microphone in use."""
    return {
        "processes": [{"pid": 900, "parent": 4, "exe": "explorer.exe"},
                      {"pid": 4120, "parent": 900, "exe": "ms-teams.exe"}],
        "windows": [{"hwnd": 1002, "pid": 4120, "title": TEAMS_TITLE}],
        "consent_store": {"microphone": {"MSTeams_8wekyb3d8bbwe": {
            "LastUsedTimeStart": 134000000000000000, "LastUsedTimeStop": 0 if mic_in_use else 134000000100000000}}},
        "audio_sources": {"mic": {"tone_hz": 300, "amplitude": 0.2},
                          "processes": {"4120": {"tone_hz": 440, "amplitude": 0.3}}},
    }


class RealEngineTest(TrayCase):
    def test_meeting_recorded_by_the_real_engine_reaches_the_service_and_quitting_stops_the_engine(self):
        with DevService() as svc:
            w = self.world(svc)
            exe = w.place_installed()
            r = svc.login(w.env)  # the engine's own pairing, in the tray's environment
            self.assertEqual(r.returncode, 0, r.stderr)
            proc = w.start(exe)

            # Connected: flush, then `record --auto` waits for a meeting.
            w.wait_event("icon", tooltip="Brivan Lumo · aguardando reunião", picture=1)
            state = os.path.join(w.data, "agent-state.json")
            wait_until(lambda: os.path.exists(state) and read_bytes(state) == b'{"state":"aguardando"}',
                       what="the engine waiting for a meeting")

            # A Teams call starts: recording icon, tooltip and notice, from the engine's state file.
            w.desk.write(teams_meeting(mic_in_use=True))
            w.wait_event("icon", tooltip="Brivan Lumo · gravando: " + TEAMS_TITLE, picture=2, timeout=20)
            w.wait_event("balloon", title="Gravando a reunião",
                         text=TEAMS_TITLE + "\nAvise os participantes de que a reunião está sendo gravada.")
            self.assertIn("gravando: " + TEAMS_TITLE, w.log_messages())
            (created,) = wait_until(svc.meetings, what="meeting created")
            self.assertEqual((created["create"]["title"], created["create"]["source"]), (TEAMS_TITLE, "desktop"))

            # The meeting window's first picture is uploaded while the call goes on.
            wait_until(lambda: svc.meetings()[0]["frames"], timeout=20, what="first frame uploaded")

            # The user pauses: the engine stops through the stop file, uploads what it recorded,
            # finishes the meeting and exits on its own.
            w.menu(12)
            w.wait_event("icon", tooltip="Brivan Lumo · gravação automática pausada", picture=3)
            wait_until(lambda: "gravador terminou (ok)" in w.log_messages(), timeout=60, what="end of the run")
            (m,) = wait_until(lambda: [x for x in svc.meetings() if x["finish"] is not None], timeout=30,
                              what="finished meeting")
            self.assertEqual(m["meeting_id"], created["meeting_id"])
            self.assertTrue(m["chunks"].get("system"), m)
            self.assertTrue(m["chunks"].get("mic"), m)
            with open(os.path.join(w.data, "agent-stop")) as f:
                self.assertEqual(f.read(), "1")
            queue = os.path.join(w.data, "queue")
            self.assertEqual(os.listdir(queue) if os.path.isdir(queue) else [], [])

            # The call is over; resuming starts a new run that waits, and "Sair" stops it.
            w.desk.write(teams_meeting(mic_in_use=False))
            at = w.mark()
            w.menu(12)
            w.wait_event("icon", after=at, tooltip="Brivan Lumo · aguardando reunião", picture=1)
            wait_until(lambda: w.log_messages().count("gravador automático iniciado") == 2, what="second run")
            self.quit(w, proc)
            self.assertEqual(w.log_messages().count("gravador terminou (ok)"), 2)
            self.assertEqual(len(svc.meetings()), 1)


class PairingTest(TrayCase):
    def test_first_run_pairs_through_the_service_and_starts_the_recorder(self):
        with DevService() as svc:
            w = self.world(svc)
            exe = w.place_installed()
            proc = w.start(exe, "--first-run")
            pairing = svc.wait_for_pairing(timeout=15)
            code = pairing["code"]
            shown = f"{code[:3]}-{code[3:]}"
            w.wait_event("open", target=f"{svc.url}/pair?code={code}")
            w.wait_event("balloon", title="Conecte este computador",
                         text=f"Confirme o código {shown} no navegador que abriu.")
            self.assertEqual(w.tooltip(), (3, "Brivan Lumo · conectando…"))
            items = w.menu(0)
            self.assertEqual(items[0], "Conectando… código " + shown)
            self.assertIn("Cancelar a conexão", items)

            svc.approve(code=code)
            done = w.wait_event("balloon", title="Pronto, conectado", timeout=20)
            self.assertEqual(done["text"], "Brivan Demo · Ana Souza\n"
                                           "O Lumo grava sozinho quando uma reunião começar no Teams, Zoom ou Meet.")
            self.assertIn("pareado: Brivan Demo · Ana Souza", w.log_messages())
            # The supervisor notices the connection within about a second: flush, then a run.
            wait_until(lambda: "gravador automático iniciado" in w.log_messages(), timeout=10, what="recorder start")
            log = w.log_text()
            self.assertLess(log.index("fila vazia"), log.index("gravador automático iniciado"))
            self.quit(w, proc)

    def test_cancelling_a_pairing_ends_it_without_a_balloon(self):
        with DevService() as svc:
            w = self.world(svc)
            exe = w.place_installed()
            proc = w.start(exe)
            w.wait_event("balloon", title="Brivan Lumo instalado")
            w.click("balloon")  # clicking the invitation starts the connection
            svc.wait_for_pairing(timeout=15)
            w.wait_event("balloon", title="Conecte este computador")
            w.menu(11)  # "Cancelar a conexão"
            wait_until(lambda: any(m.startswith("pareamento não concluído") for m in w.log_messages()),
                       what="pairing end")
            w.wait_event("icon", tooltip="Brivan Lumo · não conectado")
            self.assertFalse(w.events("balloon", title="Pareamento não concluído"))
            # Explorer restarted: the icon is added again with the current tooltip.
            at = w.mark()
            w.send({"message": "taskbar_created"})
            w.wait_event("icon", after=at, mode="add", picture=3, tooltip="Brivan Lumo · não conectado")
            self.quit(w, proc)


if __name__ == "__main__":
    unittest.main()
