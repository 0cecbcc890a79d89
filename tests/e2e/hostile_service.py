"""A scripted service for the hostile-input end-to-end tests: answers what the test tells it to,
on 127.0.0.1, and records every request with its raw header lines.

    with HostileService() as svc:
        svc.answer("POST", "/api/pair/start", status=200, body=b"...")
        svc.requests()          # [{"method", "target", "headers": [(name, value)], "body"}]

An answer is a status, headers and either bytes or a (chunk, count) pair streamed count times.
Routes match the request target exactly, or its path when the target is an absolute URL (a
proxy request); the last answer of a route repeats.
"""
import http.server
import json
import os
import signal
import socketserver
import subprocess
import threading
import time
import urllib.parse

# Headers lumo-cap itself sets (libcurl adds Host, Accept, Accept-Encoding, Content-Length and,
# through a proxy, Proxy-Connection).
ENGINE_HEADERS = {"host", "user-agent", "accept", "accept-encoding", "content-type", "content-length", "authorization",
                  "proxy-connection", "x-lumo-start-ms", "x-lumo-duration-ms", "x-lumo-speech-ratio", "x-lumo-width",
                  "x-lumo-height", "x-lumo-changed"}


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class HostileService:
    def __init__(self):
        self._lock = threading.Lock()
        self._routes = {}
        self._log = []
        svc = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _handle(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                target = self.path
                path = urllib.parse.urlsplit(target).path if "://" in target else target
                with svc._lock:
                    svc._log.append({"method": self.command, "target": target, "path": path,
                                     "headers": list(self.headers.raw_items()), "body": body})
                    answers = svc._routes.get((self.command, path)) or [{"status": 404, "body": b"{}"}]
                    answer = answers.pop(0) if len(answers) > 1 else answers[0]
                self._send(answer)

            def _send(self, answer):
                headers = dict(answer.get("headers") or {})
                stream = answer.get("stream")
                body = answer.get("body", b"")
                size = len(stream[0]) * stream[1] if stream else len(body)
                try:
                    self.send_response(answer.get("status", 200))
                    headers.setdefault("Content-Type", "application/json")
                    for k, v in headers.items():
                        self.send_header(k, v)
                    self.send_header("Content-Length", str(size))
                    self.send_header("Connection", "close")
                    self.end_headers()
                    if stream:
                        for _ in range(stream[1]):
                            self.wfile.write(stream[0])
                    else:
                        self.wfile.write(body)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the engine hung up on an answer it did not want: what is tested
                self.close_connection = True

            do_GET = do_POST = do_PUT = _handle

        self._server = _Server(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def answer(self, method, path, status=200, body=b"{}", headers=None, stream=None, then=None):
        """Sets the answers of one route; `then` is a list of further (status, body) answers."""
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        answers = [{"status": status, "body": body, "headers": headers, "stream": stream}]
        for s, b in then or []:
            answers.append({"status": s, "body": json.dumps(b).encode() if isinstance(b, (dict, list)) else b})
        with self._lock:
            self._routes[(method, path)] = answers

    def requests(self):
        with self._lock:
            return list(self._log)

    def stop(self):
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def foreign_headers(requests):
    """Header lines of the recorded requests that lumo-cap did not set, or that carry a control byte."""
    bad = []
    for r in requests:
        for name, value in r["headers"]:
            if name.lower() not in ENGINE_HEADERS or any(ord(c) < 0x20 or ord(c) == 0x7F for c in value):
                bad.append((r["method"], r["path"], name, value))
    return bad


def nested_json(depth, around=None, key=None):
    """Arrays nested `depth` deep; with `around` and `key`, placed as that member of the object."""
    deep = "[" * depth + "]" * depth
    if around is None:
        return deep.encode()
    return json.dumps(dict(around, **{key: "@DEEP@"})).replace('"@DEEP@"', deep).encode()


class Measured:
    """A finished child: exit code, output and its peak resident memory in MiB (from wait4)."""

    def __init__(self, code, stdout, stderr, peak_mib):
        self.returncode, self.stdout, self.stderr, self.peak_mib = code, stdout, stderr, peak_mib


def run_measured(args, env, folder, timeout=60.0, on_start=None):
    """Runs lumo-cap with output in files, reaps it with wait4 and reports its own maxrss."""
    out_path, err_path = os.path.join(folder, "stdout"), os.path.join(folder, "stderr")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        proc = subprocess.Popen(args, env=env, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
    if on_start:
        on_start(proc)
    deadline = time.monotonic() + timeout
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            break
        if time.monotonic() > deadline:
            os.kill(proc.pid, signal.SIGKILL)
            os.wait4(proc.pid, 0)
            raise AssertionError(f"{args} did not end within {timeout} s")
        time.sleep(0.02)
    proc.returncode = os.waitstatus_to_exitcode(status)
    with open(out_path, "rb") as f:
        stdout = f.read()
    with open(err_path, "rb") as f:
        stderr = f.read()
    # ru_maxrss is in KiB on Linux.
    return Measured(proc.returncode, stdout, stderr, usage.ru_maxrss / 1024.0)

