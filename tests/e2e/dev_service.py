"""Drives the real lumo-dev-service for end-to-end tests.

    with DevService() as svc:
        env = svc.env(home)                  # LUMO_URL, LUMO_HOME and HOME for lumo-cap
        svc.login(env)                       # lumo-cap login, approved through the control API
        svc.fault(status=503, count=2)       # the next two API requests answer 503
        svc.requests()                       # the request log, oldest first (tokens redacted)

The service listens on 127.0.0.1 on a free port and keeps its files in a fresh temp folder
(`svc.storage`). Every wait is bounded; see tools/dev-service/README.md for the control API.
"""
import json
import os
import select
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from lumo_e2e import CAP, TempDir, base_env, wait_until

DEV_SERVICE = os.environ.get("LUMO_DEV_SERVICE", "")


def stop_process(proc, timeout=10):
    """Ends a child process: terminate, then kill when it does not exit within `timeout` s."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=timeout)


class DevServiceError(AssertionError):
    pass


class DevService:
    def __init__(self, start_timeout=10.0, storage=None, args=(), env=None):
        """`storage`: a folder of the caller's that outlives the service (a restart on the same
        data); `args`: more command-line options."""
        if not DEV_SERVICE:
            raise DevServiceError("LUMO_DEV_SERVICE is not set (run through ctest)")
        self.root = tempfile.mkdtemp(prefix="lumo-devsvc-")
        self.storage = storage or os.path.join(self.root, "storage")
        self._stderr = open(os.path.join(self.root, "stderr.txt"), "wb")
        self.proc = subprocess.Popen([DEV_SERVICE, "--port", "0", "--storage", self.storage, *args],
                                     stdout=subprocess.PIPE, stderr=self._stderr, env=env)
        self.url = self._read_address(start_timeout)

    def _read_address(self, timeout):
        deadline = time.monotonic() + timeout
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                self.stop()
                raise DevServiceError(f"lumo-dev-service did not print its address (got {line!r})")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 1)
                if not chunk:
                    continue
                line += chunk
        text = line.decode().strip()
        prefix = "lumo-dev-service listening on "
        if not text.startswith(prefix):
            self.stop()
            raise DevServiceError(f"unexpected first line: {text!r}")
        return text[len(prefix):]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def kill(self):
        """SIGKILL: the service gets no chance to finish anything, then cleans up as stop()."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.stop()

    def stderr_text(self):
        with open(os.path.join(self.root, "stderr.txt"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        stop_process(self.proc)
        if self.proc.stdout:
            self.proc.stdout.close()
        self._stderr.close()
        shutil.rmtree(self.root, ignore_errors=True)

    # --- raw HTTP -------------------------------------------------------------------------
    def http(self, method, path, body=None, headers=None, timeout=10):
        """(status, headers, body bytes) of one request to the service; never raises on a status."""
        data = None
        if body is not None:
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
        elif method in ("POST", "PUT"):
            data = b""
        req = urllib.request.Request(self.url + path, data=data, method=method, headers=headers or {})
        if body is not None and not isinstance(body, bytes):
            req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return r.status, dict(r.headers), r.read()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read()

    def pair_device(self, name="PC"):
        """Pairs a device straight through the API (start, approve, poll); the approval answer."""
        _, _, body = self.http("POST", "/api/pair/start", {"device_name": name, "os": "Windows 11 22631",
                                                          "version": "0.3.5"})
        start = json.loads(body)
        self.approve(code=start["code"])
        status, _, body = self.http("POST", "/api/pair/poll", {"pair_id": start["pair_id"],
                                                              "poll_secret": start["poll_secret"]})
        if status != 200:
            raise DevServiceError(f"pairing poll answered {status}: {body!r}")
        return json.loads(body)

    def control(self, method, path, body=None):
        status, _, data = self.http(method, "/control/" + path, {} if body is None and method == "POST" else body)
        if status != 200:
            raise DevServiceError(f"control {method} {path}: HTTP {status} {data[:200]!r}")
        return json.loads(data)

    # --- pairing ----------------------------------------------------------------------------
    def pairings(self):
        return self.control("GET", "pairings")

    def wait_for_pairing(self, timeout=10.0, state="pending", skip=0):
        """The newest pairing in `state` among all but the first `skip`, waiting until one exists."""
        def newest():
            found = [p for p in self.pairings()[skip:] if p["state"] == state]
            return found[-1] if found else None
        return wait_until(newest, timeout=timeout, interval=0.05, what=f"a {state} pairing")

    def approve(self, code=None, override=None):
        body = {}
        if code:
            body["code"] = code
        if override is not None:
            body["override"] = override
        return self.control("POST", "pairings/approve", body)

    def expire(self, code=None):
        return self.control("POST", "pairings/expire", {"code": code} if code else {})

    # --- account, plan, devices -------------------------------------------------------------
    def set_plan(self, **members):
        return self.control("POST", "plan", members)

    def set_account(self, org=None, user=None):
        body = {}
        if org is not None:
            body["org"] = org
        if user is not None:
            body["user"] = user
        return self.control("POST", "account", body)

    def devices(self):
        return self.control("GET", "devices")

    def revoke(self, device_id=None):
        return self.control("POST", "devices/revoke", {"device_id": device_id} if device_id else {})

    # --- faults and finish answers ----------------------------------------------------------
    def fault(self, count=1, status=0, body=None, json_body=None, content_type=None, delay_ms=0, drop=False,
              method=None, path_prefix=None, location=None, hang=False):
        """The next `count` matching API requests get this answer (see the README)."""
        rule = {"count": count, "status": status, "delay_ms": delay_ms, "drop": drop, "hang": hang}
        if location is not None:
            rule["location"] = location
        if body is not None:
            rule["body"] = body
        if json_body is not None:
            rule["json"] = json_body
        if content_type is not None:
            rule["content_type"] = content_type
        if method is not None:
            rule["method"] = method
        if path_prefix is not None:
            rule["path_prefix"] = path_prefix
        return self.control("POST", "faults", rule)

    def clear_faults(self):
        return self.control("DELETE", "faults")

    def release(self):
        """Answers every request a `hang` fault holds; how many there were."""
        return self.control("POST", "release")["released"]

    def held(self):
        return self.control("GET", "held")["held"]

    def missing(self, system=None, mic=None, video=None, times=1):
        body = {"times": times}
        for name, value in (("system", system), ("mic", mic), ("video", video)):
            if value is not None:
                body[name] = value
        return self.control("POST", "missing", body)

    # --- what the service received ----------------------------------------------------------
    def requests(self):
        return self.control("GET", "requests")

    def clear_requests(self):
        return self.control("DELETE", "requests")

    def meetings(self):
        return self.control("GET", "meetings")

    # --- the engine against this service ----------------------------------------------------
    def env(self, home, **extra):
        """lumo-cap's environment: this service, config and queue under `home`, its own key."""
        values = {"LUMO_URL": self.url, "LUMO_HOME": os.path.join(home, "lumo"), "HOME": home,
                  "XDG_CONFIG_HOME": None}
        values.update(extra)
        env = base_env(**{k: v for k, v in values.items() if v is not None})
        for k, v in values.items():
            if v is None:
                env.pop(k, None)
        return env

    def login(self, env, timeout=30.0, override=None):
        """Runs `lumo-cap login`, approves its pairing and returns the finished process."""
        known = len(self.pairings())
        proc = subprocess.Popen([CAP, "login"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            pairing = self.wait_for_pairing(timeout=timeout, skip=known)
            self.approve(code=pairing["code"], override=override)
            out, err = proc.communicate(timeout=timeout)
        except BaseException:
            proc.kill()
            proc.communicate(timeout=10)
            raise
        return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


class LoginCase(unittest.TestCase):
    """A fresh dev service and an empty home per test, for driving `lumo-cap login`."""

    def setUp(self):
        self.svc = DevService()
        self.addCleanup(self.svc.stop)
        self.home = TempDir("lumo-home-")
        self.addCleanup(self.home.cleanup)
        self.env = self.svc.env(self.home.path, COMPUTERNAME="SALA-01")
        self.config = os.path.join(self.home.path, "lumo", "config.json")

    def start_login(self, env=None):
        """Starts lumo-cap login and returns it with its pairing once the service has it."""
        known = len(self.svc.pairings())
        proc = subprocess.Popen([CAP, "login"], env=env or self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc, self.svc.wait_for_pairing(skip=known)

    def finish(self, proc, timeout=30):
        out, err = proc.communicate(timeout=timeout)
        return proc.returncode, out.decode("utf-8"), err.decode("utf-8")


class PairedHomeCase(unittest.TestCase):
    """One dev service and one paired home per class (pairing once); each test works on its own
    copy of that home, with the service's faults and request log cleared."""

    PREFIX = "lumo-paired-"

    @classmethod
    def setUpClass(cls):
        cls.svc = DevService()
        cls.paired = TempDir(cls.PREFIX)
        r = cls.svc.login(cls.svc.env(cls.paired.path, COMPUTERNAME="SALA-01"))
        if r.returncode != 0:
            cls.svc.stop()
            raise AssertionError(r.stderr.decode())

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.paired.cleanup()

    def setUp(self):
        self.svc.clear_faults()
        self.svc.release()
        self.svc.clear_requests()
        self.home = TempDir(self.PREFIX + "home-")
        self.addCleanup(self.home.cleanup)
        shutil.copytree(self.paired.path, self.home.path, dirs_exist_ok=True)
        self.env = self.svc.env(self.home.path)
        self.lumo = os.path.join(self.home.path, "lumo")
        self.config = os.path.join(self.lumo, "config.json")
        self.queue = os.path.join(self.lumo, "queue")
