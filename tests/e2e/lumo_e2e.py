"""Helpers for the end-to-end tests: run the real lumo-cap, script a simulated desktop.

Every wait here is bounded in count and time; nothing sleeps where a condition can be polled.
"""
import json
import os
import shutil
import subprocess
import tempfile
import time

CAP = os.environ.get("LUMO_CAP", "")
BUILD_DIR = os.environ.get("LUMO_BUILD_DIR", "")
SOURCE_DIR = os.environ.get("LUMO_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

USAGE = ("uso: lumo-cap login | logout | status | flush | list | record (--process EXE | --pid N | --system | --auto) "
         "[--no-mic] [--no-frames] [--window TÍTULO] [--fps N] [--secs S] [--out PASTA] [--offline] [--keep-local] "
         "[--codec opus|wav] | detect | frames (--window TÍTULO | --process EXE) [--fps N] [--secs S]\n")


def base_env(**extra):
    """A clean environment: no inherited LUMO_* variables, a private home for config and queue."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("LUMO_") or k in ("LUMO_CAP",)}
    env.update({k: str(v) for k, v in extra.items() if v is not None})
    return env


def run_cap(args, env=None, timeout=60, input_text=None):
    return subprocess.run([CAP, *args], env=env if env is not None else base_env(), capture_output=True,
                          timeout=timeout, input=input_text)


def wait_until(predicate, timeout=10.0, interval=0.05, what="condition"):
    """Polls predicate until it returns a truthy value; fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


class TempDir:
    def __init__(self, prefix="lumo-e2e-"):
        self.path = tempfile.mkdtemp(prefix=prefix)

    def join(self, *parts):
        return os.path.join(self.path, *parts)

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)


class SimDesktop(TempDir):
    """A simulated desktop folder (LUMO_SIM_DESKTOP); see docs/sim-desktop.md."""

    def __init__(self, desktop=None):
        super().__init__("lumo-desk-")
        self.write(desktop or {})

    def write(self, desktop):
        tmp = self.join("desktop.json.tmp")
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(desktop, f, ensure_ascii=False, indent=1)
        os.replace(tmp, self.join("desktop.json"))
