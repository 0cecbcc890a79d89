"""Helpers for the Wine tests: run the Windows build's programs under Wine (started by
scripts/test-windows with a fresh prefix, a virtual display and a PulseAudio null sink).

Every wait here is bounded in count and time; nothing sleeps where a condition can be polled.
"""
import os
import queue
import shutil
import subprocess
import sys
import threading

# The Linux end-to-end helpers, appended so this folder's own test modules are never shadowed.
sys.path.append(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
import lumo_e2e as e2e  # noqa: E402

BUILD_DIR = os.environ.get("LUMO_WIN_BUILD_DIR", "")
LINUX_CAP = os.environ.get("LUMO_LINUX_CAP", "")
SOURCE_DIR = os.environ.get("LUMO_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
CAP_EXE = os.path.join(BUILD_DIR, "src", "main", "lumo-cap.exe")

USAGE = e2e.USAGE


def test_program(name):
    return os.path.join(BUILD_DIR, "tests", "windows", name + ".exe")


def win_path(unix_path):
    """The path a Windows program sees for a host path (Wine maps the host root to Z:)."""
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def clean_env(**extra):
    """The harness environment without inherited LUMO_* variables, plus `extra`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("LUMO_")}
    env.update({k: str(v) for k, v in extra.items() if v is not None})
    return env


def run_wine(exe, args, env=None, timeout=60, input_bytes=None):
    """Runs a Windows program to its end; its exit status, stdout and stderr as bytes."""
    return subprocess.run(["wine", exe, *args], env=env if env is not None else clean_env(),
                          capture_output=True, timeout=timeout, input=input_bytes)


def run_cap(args, env=None, timeout=60):
    return run_wine(CAP_EXE, args, env=env, timeout=timeout)


def run_linux_cap(args, env=None, timeout=60):
    return subprocess.run([LINUX_CAP, *args], env=env if env is not None else clean_env(), capture_output=True,
                          timeout=timeout)


def start_wine(exe, args, env=None):
    return subprocess.Popen(["wine", exe, *args], env=env if env is not None else clean_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


class TempDir(e2e.TempDir):
    def __init__(self, prefix="lumo-wine-"):
        super().__init__(prefix)


class LineReader:
    """Reads a pipe's lines on a thread so a test can wait for the next one with a time limit."""

    def __init__(self, pipe):
        self._lines = queue.Queue()
        self._thread = threading.Thread(target=self._pump, args=(pipe,), daemon=True)
        self._thread.start()

    def _pump(self, pipe):
        for line in iter(pipe.readline, b""):
            self._lines.put(line.decode("utf-8", "replace").rstrip("\r\n"))
        self._lines.put(None)

    def next(self, timeout=30.0):
        """The next line; None at the end of the stream; fails after `timeout` seconds."""
        try:
            return self._lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no line within {timeout}s") from None


def reg(*args, timeout=60):
    """Runs Wine's reg.exe; fails the test when it fails."""
    r = run_wine("reg", list(args), timeout=timeout)
    if r.returncode != 0:
        raise AssertionError(f"reg {args}: {r.returncode} {r.stdout!r} {r.stderr!r}")


MIC_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\CapabilityAccessManager\ConsentStore\microphone"


def set_mic_use(subkey, start, stop):
    """Writes a consent-store entry's LastUsedTimeStart/Stop QWORDs."""
    key = MIC_KEY + "\\" + subkey
    reg("add", key, "/v", "LastUsedTimeStart", "/t", "REG_QWORD", "/d", str(start), "/f")
    reg("add", key, "/v", "LastUsedTimeStop", "/t", "REG_QWORD", "/d", str(stop), "/f")


def delete_mic_key(subkey):
    run_wine("reg", ["delete", MIC_KEY + "\\" + subkey, "/f"], timeout=60)


class MeetingApp:
    """tests/windows/meeting_app.exe copied under an app's executable name, showing a window."""

    def __init__(self, exe_name, title, tone_hz=None, extra_args=()):
        self.dir = TempDir("lumo-app-")
        self.exe = self.dir.join(exe_name)
        shutil.copyfile(test_program("meeting_app"), self.exe)
        self.quit_file = self.dir.join("quit")
        args = [title, "--quit-file", win_path(self.quit_file)]
        if tone_hz:
            args += ["--tone", str(tone_hz)]
        args += list(extra_args)
        self.proc = start_wine(self.exe, args)
        self.out = LineReader(self.proc.stdout)
        line = self.out.next(timeout=60)
        if not line or not line.startswith("pid="):
            self.close()
            raise AssertionError(f"meeting_app did not start: {line!r}")
        self.pid = int(line[4:])

    def close(self):
        open(self.quit_file, "w").close()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.dir.cleanup()
