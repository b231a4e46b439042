"""A hostile DXtrade server, played against the real binary: a gateway that
answers 5xx after the broker acted, redirects of orders and of the login,
start pages too large to hold and login replies built to hurt.

The trading cases put a small reverse proxy of this file's own on loopback in
front of the simulator's paper market: it passes every request (the
WebSocket included) through, except the one a case rewrites. The login cases
script the simulator's own answers. A "trap" listener stands for another
origin: nothing may reach it.

Run under tests/with-keyring.sh (every run connects first, about 8 s).
"""

import json
import os
import re
import select
import socket
import subprocess
import threading
import time
import zlib

import pytest

from conftest import cli_path
from simulator import dxtrade_sim  # noqa: F401 - fixture

pytestmark = pytest.mark.skipif(not os.environ.get("DBUS_SESSION_BUS_ADDRESS"),
                                reason="needs a session bus with a keyring (run under tests/with-keyring.sh)")

RUN_TIMEOUT = 60
PASSWORD = "demo"  # the simulator's; the start page's token below is its default
CSRF = "csrf-5f2c9a7e-demo"
MiB = 1 << 20


# ---------------------------------------------------------------- loopback servers

def read_request(conn):
    """(head bytes, method, path, headers {lower: value}, body) of one request, or None at EOF."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, path = lines[0].split(" ")[:2]
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return head, method, path, headers, body


def reply(status, headers=(), body=b""):
    lines = [f"HTTP/1.1 {status} Hostile", "Connection: close", f"Content-Length: {len(body)}", *headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


class Listener:
    """A loopback listener on a thread of its own; `accepted(conn)` serves each connection."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            self.accepted(conn)

    def close(self):
        self._stop = True
        self._thread.join(timeout=5)
        self.sock.close()


class Trap(Listener):
    """A listener standing for another origin; counts the connections it gets."""

    def __init__(self):
        self.hits = []
        super().__init__()

    def accepted(self, conn):
        with conn:
            conn.settimeout(2)
            try:
                self.hits.append(conn.recv(65536))
            except OSError:
                self.hits.append(b"")


class Proxy(Listener):
    """A reverse proxy on loopback in front of the simulator. `rules` maps
    "METHOD /path" to an action:
      ("after", status): pass the request on (the broker acts), answer `status` instead of its reply;
      ("answer", bytes): answer these raw bytes, nothing passed on;
      ("stream", head, chunk, limit): answer `head`, then `chunk` repeatedly up to `limit` bytes.
    Everything else, the WebSocket upgrade included, goes through unchanged. `seen` lists (method, path, body)."""

    def __init__(self, upstream_port, rules):
        self.upstream = ("127.0.0.1", upstream_port)
        self.rules = rules
        self.seen = []
        super().__init__()
        self.url = f"http://127.0.0.1:{self.port}"

    def accepted(self, conn):
        threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            conn.settimeout(RUN_TIMEOUT)
            try:
                request = read_request(conn)
                if request is None:
                    return
                head, method, path, headers, body = request
                self.seen.append((method, path.split("?")[0], body))
                rule = self.rules.get(f"{method} {path.split('?')[0]}")
                if rule is None:
                    self._pass(conn, head, body, headers.get("upgrade", "").lower() == "websocket")
                elif rule[0] == "after":
                    self._upstream(head, body)
                    conn.sendall(reply(rule[1], body=b"<html>gateway time-out</html>"))
                elif rule[0] == "answer":
                    conn.sendall(rule[1])
                elif rule[0] == "stream":
                    conn.sendall(rule[1])
                    sent = 0
                    while sent < rule[3]:
                        conn.sendall(rule[2])
                        sent += len(rule[2])
            except OSError:
                pass  # the client hung up: what the cap cases expect

    def _upstream(self, head, body):
        """Passes one request on with Connection: close; the upstream's raw reply."""
        lines = [l for l in head.split(b"\r\n") if not l.lower().startswith(b"connection:")]
        with socket.create_connection(self.upstream, timeout=RUN_TIMEOUT) as up:
            up.sendall(b"\r\n".join(lines) + b"\r\nConnection: close\r\n\r\n" + body)
            data = b""
            while chunk := up.recv(65536):
                data += chunk
            return data

    def _pass(self, conn, head, body, websocket):
        if not websocket:
            conn.sendall(self._upstream(head, body))
            return
        with socket.create_connection(self.upstream, timeout=RUN_TIMEOUT) as up:
            up.sendall(head + b"\r\n\r\n" + body)
            ends = {conn: up, up: conn}
            while not self._stop:
                ready = select.select(list(ends), [], [], 0.5)[0]
                for side in ready:
                    data = side.recv(65536)
                    if not data:
                        return
                    ends[side].sendall(data)

    def posts(self, path):
        return [body for method, p, body in self.seen if method == "POST" and p == path]



@pytest.fixture
def loopback():
    """Starts Trap() / Proxy(port, rules) for a test and closes them after it."""
    made = []

    def make(kind, *args):
        made.append(kind(*args))
        return made[-1]

    yield make
    for thing in made:
        thing.close()


# ---------------------------------------------------------------- running the binary

def write_config(home, url, name="config"):
    path = home / f"{name}.toml"
    path.write_text("[broker]\nbroker_type = \"dxtrade\"\n"
                    f"base_url = \"{url}/\"\nusername = \"demo\"\npassword = \"{PASSWORD}\"\n\n"
                    "[account]\nallow_live = false\n", encoding="utf-8")
    return str(path)


def run(home, tmp_path, url, *args, timeout=RUN_TIMEOUT, env=None):
    """Runs the binary; (CompletedProcess, seconds taken, peak resident MiB of that run alone)."""
    env = {**{k: v for k, v in os.environ.items() if not k.startswith("QUORVANE_")}, **(env or {})}
    env.update(HOME=str(home), XDG_STATE_HOME=str(tmp_path / "state"))
    started = time.monotonic()
    proc = subprocess.Popen([cli_path(), "--config", write_config(home, url), *args], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = [], []
    readers = [threading.Thread(target=lambda s, b: b.append(s.read()), args=(s, b), daemon=True)
               for s, b in ((proc.stdout, out), (proc.stderr, err))]
    for r in readers:
        r.start()
    deadline = time.monotonic() + timeout
    while True:
        # wait4 gives this child's own peak resident size.
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() > deadline:
            proc.kill()
            os.wait4(proc.pid, 0)
            proc.returncode = -9
            pytest.fail(f"no exit within {timeout} s")
        time.sleep(0.05)
    proc.returncode = os.waitstatus_to_exitcode(status)
    for r in readers:
        r.join(timeout=10)
    result = subprocess.CompletedProcess(proc.args, proc.returncode, out[0].decode("utf-8", "replace"),
                                         err[0].decode("utf-8", "replace"))
    return result, time.monotonic() - started, usage.ru_maxrss / 1024


def audit(tmp_path):
    path = tmp_path / "state" / "quorvane" / "audit.jsonl"
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()] if path.exists() else []
def scenario(tmp_path, content):
    path = tmp_path / f"scenario-{len(list(tmp_path.glob('scenario-*')))}.json"
    path.write_text(json.dumps(content), encoding="utf-8")
    return str(path)


def sim_port(sim):
    return int(re.match(r"https?://[^:/]+:(\d+)", sim.url).group(1))


# ---------------------------------------------------------------- order, cancel, close

@pytest.fixture
def market(dxtrade_sim):
    """A paused paper market with AAPL at 100.00 / 100.01; D1001 holds 100 AAPL."""
    sim = dxtrade_sim("demo", extra=["--market", "--seed", "3"])
    sim.control("pause")
    sim.control("price", {"symbol": "AAPL", "price": 100.0, "bid": 100.0, "ask": 100.01})
    return sim


def position(sim, symbol):
    return next((p["quantity"] for p in sim.market()["positions"] if p["symbol"] == symbol), 0)


def order_status(sim, order_id):
    return next(o["status"] for o in sim.market()["orders"] if str(o["orderId"]) == str(order_id))


def orders_at_sim(sim):
    return [r for r in sim.http_requests() if r["method"] == "POST" and r["path"] == "/api/orders/single"]


def redirect(status, location):
    return lambda trap: ("answer", reply(status, [f"Location: {location(trap)}"]))


# name: (command, request rewritten, proxy action, error text, what the broker did)
TRADES = {
    "order 504 after the fill": (
        ["buy", "AAPL", "7"], "POST /api/orders/single", lambda trap: ("after", 504),
        "Order outcome unknown: HTTP 504", lambda sim, trap: position(sim, "AAPL") == 107),
    "close 503 after closing": (
        ["close", "AAPL"], "POST /api/positions/close", lambda trap: ("after", 503),
        "Close outcome unknown: HTTP 503", lambda sim, trap: position(sim, "AAPL") == 0),
    "cancel 502 after cancelling": (
        ["cancel", "{order}"], "DELETE /api/orders/cancel", lambda trap: ("after", 502),
        "Cancel outcome unknown: HTTP 502", lambda sim, trap: order_status(sim, sim.resting) == "CANCELED"),
    "order 307 to itself": (
        ["buy", "AAPL", "7"], "POST /api/orders/single", redirect(307, lambda trap: "/api/orders/single"),
        "Order outcome unknown: HTTP 307", lambda sim, trap: orders_at_sim(sim) == []),
    "order 308 loop": (
        ["buy", "AAPL", "7"], "POST /api/orders/single", redirect(308, lambda trap: "/api/orders/single"),
        "Order outcome unknown: HTTP 308", lambda sim, trap: orders_at_sim(sim) == []),
    "order 307 to another origin": (
        ["buy", "AAPL", "7"], "POST /api/orders/single",
        redirect(307, lambda trap: f"http://127.0.0.1:{trap.port}/api/orders/single"),
        "Order outcome unknown: HTTP 307", lambda sim, trap: orders_at_sim(sim) == [] and trap.hits == []),
}


@pytest.mark.slow
@pytest.mark.parametrize("name", list(TRADES))
def test_an_answer_that_does_not_refuse_is_an_unknown_outcome(market, loopback, home, tmp_path, name):
    command, rewritten, action, text, acted = TRADES[name]
    if "{order}" in command:
        placed, _, _ = run(home, tmp_path, market.url, "buy", "AAPL", "10", "--limit", "95.5", "--tif", "gtc",
                           "--yes", "--wait", "2")
        assert placed.returncode == 0, placed.stderr[-3000:]
        market.resting = re.search(r"^Order (\d+) acknowledged: WORKING$", placed.stdout, re.M).group(1)
        command = [market.resting if c == "{order}" else c for c in command]
    trap = loopback(Trap)
    proxy = loopback(Proxy, sim_port(market), {rewritten: action(trap)})
    before = len(audit(tmp_path))

    result, _, _ = run(home, tmp_path, proxy.url, *command, "--yes", "--wait", "3")

    assert result.returncode == 3, result.stderr[-3000:]
    assert text in result.stderr and "outcome is UNKNOWN" in result.stderr and "orders --long" in result.stderr
    assert "rejected" not in result.stderr.lower()
    method, path = rewritten.split(" ")
    assert [p for m, p, _ in proxy.seen if m == method and p == path] == [path], "sent once, never re-sent"
    assert [(l["event"], l.get("outcome")) for l in audit(tmp_path)[before:]] == [("intent", None),
                                                                                ("outcome", "unknown")]
    assert acted(market, trap)


# ---------------------------------------------------------------- redirects of the start page and the login

def trap_url(trap, path):
    return f"http://127.0.0.1:{trap.port}{path}"


# name: (scenario over the default, tls, exit status, text on stderr)
REDIRECTS = {
    # The start page may move within its origin: the connect goes on.
    "start page moved within the origin": (
        lambda trap: {"page": {"status": 302, "redirect": "/web/start"},
                      "routes": {"GET /web/start": {"body": f'<meta name="csrf" content="{CSRF}">',
                                                     "cookies": ["DXSESSIONPAGE=pg-1; Path=/"]}}},
        False, 0, "D1001"),
    "start page sent to another origin": (
        lambda trap: {"page": {"status": 302, "redirect": trap_url(trap, "/")}},
        False, 1, "redirect to another origin (http://127.0.0.1:"),
    "login 307 within the origin": (
        lambda trap: {"routes": {"POST /api/auth/login": {"status": 307, "redirect": "/api/auth/login2"}}},
        False, 1, "HTTP 307 from "),
    "login 307 from https to http elsewhere": (
        lambda trap: {"routes": {"POST /api/auth/login": {"status": 307,
                                                            "redirect": trap_url(trap, "/api/auth/login")}}},
        True, 1, "HTTP 307 from "),
}


@pytest.mark.parametrize("name", list(REDIRECTS))
def test_redirects_never_carry_a_body_or_leave_the_origin(dxtrade_sim, loopback, home, tmp_path, name):
    content, tls, status, text = REDIRECTS[name]
    trap = loopback(Trap)
    sim = dxtrade_sim(scenario(tmp_path, content(trap)), tls=tls)
    result, _, _ = run(home, tmp_path, sim.url, "accounts", env=sim.env({}))
    assert result.returncode == status, result.stderr[-3000:]
    assert text in (result.stdout + result.stderr), result.stderr[-3000:]
    assert trap.hits == [], "nothing reaches another origin"
    logins = [r for r in sim.http_requests() if r["method"] == "POST"]
    assert len([r for r in logins if r["path"].startswith("/api/auth/login")]) <= 1
    assert not any(r["path"] == "/api/auth/login2" for r in logins), "the password is never posted again"


# ---------------------------------------------------------------- bodies too large to hold

def gzip_bomb(decoded):
    """A gzip stream of `decoded` zero bytes, made a piece at a time (about 1/1000 of the size)."""
    packer = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    piece = b"\0" * MiB
    parts = [packer.compress(piece) for _ in range(decoded // MiB)]
    return b"".join(parts) + packer.flush()


PAGE_HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"

# name: (proxy action on the start page, made when run; text on stderr)
OVERSIZED = {
    "endless start page": (lambda: ("stream", PAGE_HEAD, b"<p>" + b"x" * (MiB - 3), 400 * MiB),
                           "the answer is larger than 64 MiB"),
    "gzip bomb": (lambda: ("answer", reply(200, ["Content-Type: text/html", "Content-Encoding: gzip"],
                                           gzip_bomb(400 * MiB))),
                  "the decoded answer is larger than 64 MiB"),
}


@pytest.mark.parametrize("name", list(OVERSIZED))
def test_oversized_bodies_stop_at_the_cap(dxtrade_sim, loopback, home, tmp_path, name):
    make_action, text = OVERSIZED[name]
    action = make_action()
    sim = dxtrade_sim("demo")
    proxy = loopback(Proxy, sim_port(sim), {"GET /": action})
    result, seconds, peak_mib = run(home, tmp_path, proxy.url, "accounts", timeout=40)
    assert result.returncode == 1, result.stderr[-3000:]
    assert text in result.stderr, result.stderr[-3000:]
    assert peak_mib < 200, f"peak resident {peak_mib:.0f} MiB"
    assert seconds < 30
    assert not any(m == "POST" for m, _, _ in proxy.seen), "no login after a failed start page"


# ---------------------------------------------------------------- login replies built to hurt

def nested(levels):
    return "[" * levels + "]" * levels


# name: (login reply body, texts that must show)
LOGIN_REPLIES = {
    "a million levels deep": (nested(1_000_000), ["Login failed: [", "[cut: nested deeper than 32 levels]"]),
    "20,000 objects deep": ('{"a":' * 20_000 + "1" + "}" * 20_000, ['"a": {', "[cut: nested deeper than 32 levels]"]),
    "a 20 MB reason": (json.dumps({"loginInfoTO": {"reason": "r" * (20 * MiB), "successful": False}}),
                       ['"reason": "rrr', "[cut: only the first 4096 bytes are shown]"]),
    "the password echoed": (
        json.dumps({"loginInfoTO": {"successful": False, "reason": f"bad password {PASSWORD}x!"},
                    "echo": {"password": "not-the-password", "user": "someone", "csrfToken": "t-1",
                             "sessionId": "s-1", "form": CSRF}}),
        ['"password": "<redacted>"', '"reason": "bad password <redacted>x!"', '"form": "<redacted>"',
         '"csrfToken": "<redacted>"', '"sessionId": "<redacted>"', '"user": "someone"']),
}


@pytest.mark.parametrize("as_json", [False, True], ids=["text", "json"])
@pytest.mark.parametrize("name", list(LOGIN_REPLIES))
def test_login_replies_are_shown_bounded_and_masked(dxtrade_sim, home, tmp_path, name, as_json):
    body, shown = LOGIN_REPLIES[name]
    sim = dxtrade_sim(scenario(tmp_path, {"login": {"body": body}}))
    result, seconds, peak_mib = run(home, tmp_path, sim.url, *(["--json"] if as_json else []), "accounts",
                                    timeout=40)
    assert result.returncode == 1, result.stderr[-3000:]  # not a crash (a signal is negative)
    assert seconds < 20 and peak_mib < 300, (seconds, peak_mib)
    if as_json:
        assert result.stdout == ""
        error = json.loads(result.stderr.splitlines()[-1])["error"]
        assert error["kind"] == "credentials"
        message = error["message"]
    else:
        message = result.stderr[result.stderr.index("Login failed: "):]
    assert message.startswith("Connection failed: login failed: Login failed: ") or not as_json
    assert len(message) < 6000, len(message)
    for text in shown:
        assert text in message, message[:6000]
    masked = message.replace("<redacted>", "")
    assert "demo" not in masked and "not-the-password" not in masked and "t-1" not in masked
    assert CSRF not in result.stderr and "s-1" not in masked


def test_push_channel_redirect_to_another_origin_is_not_followed(dxtrade_sim, loopback, home, tmp_path):
    trap = loopback(Trap)
    sim = dxtrade_sim("demo")
    proxy = loopback(Proxy, sim_port(sim), {
        "GET /client/connector": ("answer", reply(307, [f"Location: {trap_url(trap, '/client/connector')}"]))})
    result, _, _ = run(home, tmp_path, proxy.url, "accounts")
    assert result.returncode == 1, result.stderr[-3000:]
    assert "redirect to another origin not followed" in result.stderr, result.stderr[-3000:]
    assert trap.hits == [], "the session cookies never reach another origin"
