"""Drives the real `lumo` tray on a simulated desktop: its journal, its input file, its registry.

    t = TrayWorld(svc)                   # temp LOCALAPPDATA / APPDATA / USERPROFILE / desktop
    t.run(t.download_copy())             # the installer, from a download folder
    t.wait_event("balloon", title="...") # a journal line, polled with a time limit
    t.click("right"); t.choose(13)       # the user's clicks and menu choices

See docs/sim-desktop.md for the journal and input formats. Every wait is bounded.
"""
import json
import os
import shutil
import subprocess
import time

from lumo_e2e import CAP, BUILD_DIR, SimDesktop, TempDir, base_env, wait_until

TRAY = os.environ.get("LUMO_TRAY", "")


class TrayWorld:
    def __init__(self, svc=None):
        self.root = TempDir("lumo-tray-")
        self.desk = SimDesktop()
        self.local = self.root.join("Local")
        self.roaming = self.root.join("Roaming")
        self.profile = self.root.join("Profile")
        for d in (self.local, self.roaming, self.profile):
            os.makedirs(d)
        self.install = os.path.join(self.local, "Programs", "Lumo")
        self.data = os.path.join(self.local, "Lumo")
        self.log = os.path.join(self.data, "logs", "lumo.log")
        self.config = os.path.join(self.roaming, "Lumo", "config.json")
        self.env = base_env(LOCALAPPDATA=self.local, APPDATA=self.roaming, USERPROFILE=self.profile,
                            HOME=self.profile, LUMO_SIM_DESKTOP=self.desk.path)
        self.env.pop("XDG_CONFIG_HOME", None)
        if svc is not None:
            self.env["LUMO_URL"] = svc.url
        self.procs = []

    def cleanup(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait(timeout=10)
        # The tray's engine children die with their pipes/stop file; give a stray one no target.
        self.root.cleanup()
        self.desk.cleanup()

    # --- processes ---------------------------------------------------------------------------
    def download_copy(self):
        downloads = os.path.join(self.profile, "Downloads")
        os.makedirs(downloads, exist_ok=True)
        path = os.path.join(downloads, "lumo")
        shutil.copy2(TRAY, path)
        return path

    def place_installed(self, engine=CAP):
        """The installed layout without running the installer: lumo and an engine."""
        os.makedirs(self.install, exist_ok=True)
        shutil.copy2(TRAY, os.path.join(self.install, "lumo"))
        shutil.copy2(engine, os.path.join(self.install, "lumo-cap"))
        return os.path.join(self.install, "lumo")

    def run(self, exe, *args, timeout=60):
        return subprocess.run([exe, *args], env=self.env, capture_output=True, timeout=timeout)

    def start(self, exe, *args):
        p = subprocess.Popen([exe, *args], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    # --- journal and input ---------------------------------------------------------------------
    def journal(self):
        try:
            with open(os.path.join(self.desk.path, "tray-journal.jsonl"), encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.endswith("\n")]
        except FileNotFoundError:
            return []

    def events(self, event, **members):
        return [e for e in self.journal()
                if e["event"] == event and all(e.get(k) == v for k, v in members.items())]

    def wait_event(self, event, timeout=15.0, after=0, **members):
        """The first journal line (at index >= after) with this event and members."""
        def find():
            for i, e in enumerate(self.journal()):
                if i >= after and e["event"] == event and all(e.get(k) == v for k, v in members.items()):
                    return e
            return None
        return wait_until(find, timeout=timeout, what=f"{event} {members}")

    def mark(self):
        return len(self.journal())

    def tooltip(self):
        icons = [e for e in self.journal() if e["event"] == "icon" and e["mode"] != "delete"]
        return (icons[-1]["picture"], icons[-1]["tooltip"]) if icons else None

    def send(self, line):
        with open(os.path.join(self.desk.path, "tray-input.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps(line, ensure_ascii=False) + "\n")

    def click(self, kind="left"):
        self.send({"click": kind})

    def menu(self, choice=0):
        """Right-clicks, chooses `choice` and returns the menu's items as shown."""
        at = self.mark()
        self.send({"menu": choice})
        self.click("right")
        shown = self.wait_event("menu", after=at)
        self.wait_event("menu_choice", after=at)
        return [None if i.get("separator") else i["text"] for i in shown["items"]]

    # --- files ---------------------------------------------------------------------------------
    def registry(self):
        try:
            with open(os.path.join(self.desk.path, "registry.json"), encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def log_text(self):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def log_messages(self):
        """The tray's own log messages (timestamp removed), in order."""
        out = []
        for line in self.log_text().splitlines():
            if line.startswith("[") and "] " in line:
                out.append(line.split("] ", 1)[1])
        return out
