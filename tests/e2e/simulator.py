"""Starts the DXtrade simulator for a test and reads what it received.

    from simulator import dxtrade_sim  # the fixture

    def test_something(dxtrade_sim):
        sim = dxtrade_sim("demo", tls=True)
        run_cli(env=sim.env())
        assert sim.http_requests()[0]["method"] == "GET"
"""

import json
import os
import select
import ssl
import subprocess
import time
import urllib.request

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIM = os.path.join(REPO, "tools", "dxtrade-sim", "sim.py")
PYTHON = "/usr/bin/python3"
START_TIMEOUT = 30.0


class Simulator:
    def __init__(self, scenario="demo", tls=False, extra=()):
        self.scenario = scenario
        self.tls = tls
        self.extra = list(extra)
        self.url = None
        self.ca_file = None
        self._proc = None
        self._pending = b""

    def start(self):
        args = [PYTHON, SIM, "--port", "0", "--scenario", self.scenario] + (["--tls"] if self.tls else []) + self.extra
        self._proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=None)
        self.url = self._read_line()
        if self.tls:
            line = self._read_line()
            assert line.startswith("ca_file="), line
            self.ca_file = line[len("ca_file="):]
        return self

    def _read_line(self):
        # Reads the raw descriptor: a buffered reader could hold the next line
        # where select() cannot see it.
        deadline = time.monotonic() + START_TIMEOUT
        fd = self._proc.stdout.fileno()
        while b"\n" not in self._pending:
            left = deadline - time.monotonic()
            ready = select.select([fd], [], [], max(left, 0))[0] if left > 0 else []
            chunk = os.read(fd, 4096) if ready else b""
            if not chunk:
                self.stop()
                raise RuntimeError(f"simulator did not start (scenario {self.scenario})")
            self._pending += chunk
        line, _, self._pending = self._pending.partition(b"\n")
        return line.decode("utf-8").strip()

    def env(self, base=None):
        """Environment for a client of this simulator (trusts its CA when on TLS)."""
        env = dict(os.environ if base is None else base)
        if self.ca_file:
            env["SSL_CERT_FILE"] = self.ca_file
        return env

    def _get(self, path, method="GET", body=None):
        context = ssl.create_default_context(cafile=self.ca_file) if self.ca_file else None
        data = json.dumps(body).encode() if body is not None else (b"" if method == "POST" else None)
        request = urllib.request.Request(self.url.split("/", 3)[0] + "//" + self.url.split("/", 3)[2] + path,
                                         method=method, data=data)
        with urllib.request.urlopen(request, timeout=10, context=context) as response:
            return json.loads(response.read().decode("utf-8"))

    def record(self):
        """Everything received so far: HTTP requests and (when the WebSocket side records them) messages."""
        return self._get("/__sim/record")

    def http_requests(self):
        return [entry for entry in self.record() if entry.get("kind") == "http"]

    def reset(self):
        self._get("/__sim/reset", method="POST")

    def state(self):
        return self._get("/__sim/state")

    def control(self, name, body=None):
        """A market-mode control: POST /__sim/market/NAME with a JSON body; its JSON answer."""
        return self._get("/__sim/market/" + name, "POST", body if body is not None else {})

    def market(self):
        return self._get("/__sim/market/state")

    def stop(self):
        if self._proc is None:
            return
        if self._proc.poll() is None:
            self._proc.terminate()
            try:
                self._proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait(timeout=10)
        if self._proc.stdout:
            self._proc.stdout.close()
        self._proc = None


@pytest.fixture
def dxtrade_sim():
    """A factory: dxtrade_sim(scenario="demo", tls=False, extra=()) -> started Simulator (`extra`: more
    command-line arguments, such as ["--market", "--seed", "1"]); all stopped after the test."""
    started = []

    def start(scenario="demo", tls=False, extra=()):
        sim = Simulator(scenario, tls, extra).start()
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()
