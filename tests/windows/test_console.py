"""Ctrl+C under Wine: Wine delivers SIGINT to a console program as a console control event."""
import signal
import unittest

from wine_harness import start_wine, test_program


class ConsoleControlTest(unittest.TestCase):
    def test_each_interrupt_is_counted_and_none_ends_the_process(self):
        p = start_wine(test_program("console_probe"), [])
        lines = []
        try:
            def read_line():
                line = p.stdout.readline().decode("utf-8").strip()
                lines.append(line)
                return line
            self.assertEqual(read_line(), "pronto")
            p.send_signal(signal.SIGINT)
            self.assertEqual(read_line(), "interrupções=1 cancelado=1")
            p.send_signal(signal.SIGINT)
            self.assertEqual(read_line(), "interrupções=2 cancelado=1")
            self.assertEqual(p.wait(timeout=30), 0)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait(timeout=10)
            p.stdout.close()
            p.stderr.close()


if __name__ == "__main__":
    unittest.main()
