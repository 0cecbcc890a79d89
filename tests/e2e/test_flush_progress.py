"""lumo-cap flush on a terminal shows a live line per meeting (its title, files and bytes of
the total, the rate, the wait before the next attempt); through a pipe (the tray's log) it
prints the plain lines alone."""
import os
import pty
import re
import subprocess
import threading
import unittest

from dev_service import PairedHomeCase
from lumo_e2e import CAP
from queue_folders import MeetingFolder, record


def amount(n):
    """The progress line's amounts: B, KB with one decimal, MB with one decimal (comma)."""
    if n < 1024:
        return f"{n} B"
    if n < 1024 * 1024:
        return f"{n / 1024:.1f} KB".replace(".", ",")
    return f"{n / 1048576:.1f} MB".replace(".", ",")


class FlushProgressTest(PairedHomeCase):
    PREFIX = "lumo-flushprog-"

    def meeting(self, name, blocks):
        m = MeetingFolder(self.queue, name, record(name, chunks={"mic": 0, "system": blocks}))
        sizes = sum(len(m.block("system", n)) for n in range(1, blocks + 1))
        return m, sizes

    def flush_on_terminal(self, timeout=120):
        """Runs flush with standard error on a pseudo-terminal; (exit status, what it showed)."""
        master, slave = pty.openpty()
        proc = subprocess.Popen([CAP, "flush"], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=slave)
        os.close(slave)
        shown = []

        def read():
            while True:
                try:
                    data = os.read(master, 4096)
                except OSError:  # EIO: every slave end is closed
                    return
                if not data:
                    return
                shown.append(data)
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        try:
            code = proc.wait(timeout=timeout)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(10)
        reader.join(10)
        os.close(master)
        return code, b"".join(shown).decode("utf-8", "replace")

    def test_a_slow_service_shows_the_meetings_title_files_bytes_and_rate(self):
        _, total = self.meeting("c-lento", 6)
        self.svc.fault(count=6, delay_ms=500, method="PUT", path_prefix="/api/meetings/")
        code, shown = self.flush_on_terminal()
        self.assertEqual(code, 0, shown)
        pattern = re.compile(r"Reunião c-lento: (\d+)/6 arquivos · .+? de (.+?)(?: · (.+))?")
        lines = [m.groups() for m in map(pattern.fullmatch, shown.split("\r")[1:]) if m]
        self.assertTrue(lines, repr(shown))
        self.assertTrue(any(rate and rate.endswith("/s") for _, _, rate in lines), repr(shown))
        self.assertEqual({t for _, t, _ in lines}, {amount(total)})
        self.assertGreater(max(int(n) for n, _, _ in lines), 0)
        # The plain lines are still there; the progress line is blanked before the last one.
        self.assertTrue(shown.startswith("c-lento: 6 arquivo(s) pendente(s)\r\n"), repr(shown))
        self.assertRegex(shown, r"\r +\r  0,0 MB enviados\r\n$")

    def test_a_service_that_is_down_shows_the_wait_before_the_next_attempt(self):
        self.meeting("c-fora", 2)
        self.svc.fault(count=2, drop=True, path_prefix="/api/meetings")
        code, shown = self.flush_on_terminal()
        self.assertEqual(code, 0, shown)
        self.assertRegex(shown, r"\rReunião c-fora: 0/2 arquivos · [^\r\n]* · nova tentativa em [1-9]\d* s")
        self.assertIn("; nova tentativa em ", shown)

    def test_through_a_pipe_only_the_plain_lines_are_printed(self):
        self.meeting("c-cano", 3)
        self.svc.fault(count=3, delay_ms=400, method="PUT", path_prefix="/api/meetings/")
        r = subprocess.run([CAP, "flush"], env=self.env, capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout.decode(), r"^reunião enviada: http://127\.0\.0\.1:\d+/app/#\S+\n$")
        self.assertEqual(r.stderr.decode(), "c-cano: 3 arquivo(s) pendente(s)\n  0,0 MB enviados\n")


if __name__ == "__main__":
    unittest.main()
