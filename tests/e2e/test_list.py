"""`lumo-cap list`: playback sessions with their capture roots, then the apps using the microphone."""
import json
import os
import re
import unittest

from lumo_e2e import SOURCE_DIR, SimDesktop, base_env, run_cap

HEADER = "    pid  processo                   estado    raiz para capturar\n"

IN_USE = {"LastUsedTimeStart": 133500000000000000, "LastUsedTimeStop": 0}
STOPPED = {"LastUsedTimeStart": 133500000000000000, "LastUsedTimeStop": 133500000100000000}

FIXTURE = {
    "processes": [
        {"pid": 4, "parent": 0, "exe": "System"},
        {"pid": 900, "parent": 4, "exe": "explorer.exe"},
        {"pid": 4120, "parent": 900, "exe": "ms-teams.exe"},
        {"pid": 4200, "parent": 4120, "exe": "msedgewebview2.exe"},
        {"pid": 1500, "parent": 900, "exe": "chrome.exe"},
        {"pid": 1520, "parent": 1500, "exe": "chrome.exe"},
        {"pid": 77, "parent": 900, "exe": "um-reprodutor-com-nome-comprido.exe"},
        {"pid": 2000, "parent": 900, "exe": "Zoom.exe"},
    ],
    "consent_store": {"microphone": {
        "MSTeams_8wekyb3d8bbwe": STOPPED,
        "NonPackaged": {
            "C:#Program Files#Zoom#bin#Zoom.exe": IN_USE,
            "C:#Windows#System32#SoundRecorder.exe": STOPPED,
        },
    }},
    "audio_sessions": {
        "render": [
            {"name": "Alto-falantes", "sessions": [
                {"pid": 4200, "state": "active"},
                {"pid": 1520, "state": "inactive"},
                {"pid": 0, "state": "active"},
                {"pid": 31337, "state": "expired"},
            ]},
            {"name": "Fone USB", "sessions": [{"pid": 4200, "state": "active"}, {"pid": 77, "state": 1}]},
            {"name": "HDMI desligado", "active": False, "sessions": [{"pid": 1500, "state": "active"}]},
            {"name": "Recusa", "session_manager": False, "error": "nunca lido"},
        ],
        "capture": [{"name": "Microfone", "sessions": [{"pid": 1520, "state": "active"}]}],
    },
}


class ListTest(unittest.TestCase):
    def setUp(self):
        self.desk = SimDesktop()
        self.addCleanup(self.desk.cleanup)

    def list(self, desktop=None):
        if desktop is not None:
            self.desk.write(desktop)
        r = run_cap(["list"], env=base_env(LUMO_SIM_DESKTOP=self.desk.path), timeout=20)
        return r.returncode, r.stdout.decode("utf-8"), r.stderr.decode("utf-8")

    def test_fixture_desktop_byte_for_byte(self):
        status, out, err = self.list(FIXTURE)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, HEADER
                         + "     77  um-reprodutor-com-nome-comprido.exe tocando   77 (um-reprodutor-com-nome-comprido.exe)\n"
                         + "   1520  chrome.exe                 parado    1500 (chrome.exe)\n"
                         + "   4200  msedgewebview2.exe         tocando   4120 (ms-teams.exe)\n"
                         + "  31337  ?                          expirado  \n"
                         + "\nusando o microfone agora:\n"
                         + "  zoom     C:#Program Files#Zoom#bin#Zoom.exe\n"
                         + "  chrome   pid:1500:chrome.exe\n")

    def test_header_alone_or_with_the_microphone_section(self):
        status, out, _ = self.list({})
        self.assertEqual((status, out), (0, HEADER))
        # A simulated desktop without a folder is an empty one (without the variable at all, the
        # computer's own desktop answers).
        r = run_cap(["list"], env=base_env(LUMO_SIM_DESKTOP=""), timeout=20)
        self.assertEqual((r.returncode, r.stdout.decode("utf-8")), (0, HEADER))
        status, out, _ = self.list({"consent_store": {"microphone": {"MSTeams_8wekyb3d8bbwe": IN_USE}}})
        self.assertEqual((status, out), (0, HEADER + "\nusando o microfone agora:\n  teams    MSTeams_8wekyb3d8bbwe\n"))

    def test_snapshot_or_listing_failure_is_reported_with_status_1(self):
        with open(self.desk.join("desktop.json"), "w", encoding="utf-8") as f:
            f.write('{"processes": [')
        status, out, err = self.list()
        self.assertEqual((status, out), (1, ""))
        self.assertTrue(err.startswith("Error: não foi possível listar os processos\n\nCaused by:\n"), err)

        broken = dict(FIXTURE)
        broken["audio_sessions"] = {"render": [{"name": "Alto-falantes", "error": "IAudioSessionEnumerator falhou (0x88890004)"}]}
        status, out, err = self.list(broken)
        self.assertEqual((status, out, err), (1, HEADER, "Error: IAudioSessionEnumerator falhou (0x88890004)\n"))

    def test_documented_example_desktop_lists_as_documented(self):
        with open(os.path.join(SOURCE_DIR, "docs", "sim-desktop.md"), encoding="utf-8") as f:
            example = f.read().split("\n## Example\n", 1)[1]
        desktop_text, listing = re.findall(r"```(?:json)?\n(.*?)```", example, re.S)[:2]
        status, out, _ = self.list(json.loads(desktop_text))
        self.assertEqual((status, out), (0, listing))


if __name__ == "__main__":
    unittest.main()
