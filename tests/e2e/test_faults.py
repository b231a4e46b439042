"""Faults a user can meet, played against the real binary: a server that drops
the WebSocket in the middle of a frame, a start page that never answers, a
certificate from an unknown CA, a keyring that is absent or locked, and a TWS
that sends malformed messages.

For each: the program ends within its stated limit (every run has a
subprocess timeout), exits with the right status, and no secret (the password,
a cookie value, the CSRF token) shows up in stdout or stderr.

The DXtrade cases get a private D-Bus bus with its own gnome-keyring-daemon
(see `private_keyring`), so their credentials never meet the keyring other
tests share, and a locked keyring can be made without disturbing anyone.
"""

import json
import os
import pathlib
import shutil
import struct
import subprocess
import tempfile
import time

import pytest

from simulator import dxtrade_sim  # noqa: F401 - fixture
from test_ibkr import fake_tws, write_config as write_ibkr_config  # noqa: F401 - fixture

USER = "trader7"
PASSWORD = "pw-F4ult-s3cret"
CSRF = "csrf-f4ult-77aa90"
PAGE_COOKIE = "pgck-0d1e5a"
SESSION_COOKIE = "sessck-b39f72"
LOGIN_PAGE_COOKIE = "pgck-2c8d41"
SECRETS = (PASSWORD, CSRF, PAGE_COOKIE, SESSION_COOKIE, LOGIN_PAGE_COOKIE)

BACKEND_HINT = ("No keyring backend available. Ensure gnome-keyring-daemon is running and the "
                "`QUORVANE_WITH_SECRET_SERVICE` feature is enabled.")

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

needs_keyring_tools = pytest.mark.skipif(
    not all(shutil.which(t) for t in ("dbus-daemon", "dbus-send", "gnome-keyring-daemon")),
    reason="needs dbus-daemon, dbus-send and gnome-keyring-daemon")


def assert_no_secret(result):
    seen = result.stdout + result.stderr
    for secret in SECRETS:
        assert secret not in seen, f"secret {secret!r} leaked"


def bus_call(env, *args):
    return subprocess.run(["dbus-send", "--session", "--print-reply=literal", "--reply-timeout=2000", *args],
                          env=env, capture_output=True, text=True, timeout=10)


class PrivateBus:
    """A session bus of its own (no service files, so nothing is activated on
    demand) and, when asked, a gnome-keyring-daemon on it."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="quorvane-faults-")
        self.socket = os.path.join(self.dir, "bus")
        self.procs = []
        self.env = {
            "DBUS_SESSION_BUS_ADDRESS": f"unix:path={self.socket}",
            "XDG_DATA_HOME": os.path.join(self.dir, "data"),
            "XDG_RUNTIME_DIR": os.path.join(self.dir, "run"),
            "XDG_CONFIG_HOME": os.path.join(self.dir, "config"),
            "DISPLAY": "", "WAYLAND_DISPLAY": "", "GNOME_KEYRING_CONTROL": "", "SSH_AUTH_SOCK": "",
        }
        for key in ("XDG_DATA_HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME"):
            os.makedirs(self.env[key], mode=0o700)
        config = os.path.join(self.dir, "bus.conf")
        pathlib.Path(config).write_text(BUS_CONFIG.format(socket=self.socket))
        self._spawn(["dbus-daemon", "--config-file", config, "--nofork"])
        self._wait(lambda: os.path.exists(self.socket), "bus socket")

    def full_env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVANE_")}
        env.update(self.env)
        env["HOME"] = self.dir
        return env

    def _spawn(self, args, stdin=None):
        proc = subprocess.Popen(args, env=self.full_env(), stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if stdin:
            proc.stdin.write(stdin)
            proc.stdin.close()
        self.procs.append(proc)
        return proc

    def _wait(self, ready, what):
        deadline = time.monotonic() + 15
        while not ready():
            if time.monotonic() > deadline:
                raise RuntimeError(f"private bus: no {what} after 15 s")
            time.sleep(0.1)

    def _has_default_collection(self):
        r = bus_call(self.full_env(), "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                     "org.freedesktop.Secret.Service.ReadAlias", "string:default")
        return "/collection/" in r.stdout

    def start_keyring(self, locked=False):
        """A keyring whose default collection is unlocked, or (locked=True)
        one that exists but is locked: the daemon is started once with the
        password to create it, then again without."""
        daemon = self._spawn(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                             stdin=b"testpass")
        self._wait(self._has_default_collection, "default collection")
        if locked:
            self._stop(daemon)
            self._wait(lambda: "true" not in bus_call(
                self.full_env(), "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets").stdout, "daemon exit")
            self._spawn(["gnome-keyring-daemon", "--foreground", "--components=secrets"])
            self._wait(lambda: "true" in bus_call(
                self.full_env(), "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets").stdout, "locked daemon")

    def _stop(self, proc):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=5)
        self.procs.remove(proc)

    def close(self):
        for proc in reversed(list(self.procs)):
            self._stop(proc)
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def private_bus():
    buses = []

    def make():
        bus = PrivateBus()
        buses.append(bus)
        return bus

    yield make
    for bus in buses:
        bus.close()


@pytest.fixture
def private_keyring(private_bus):
    bus = private_bus()
    bus.start_keyring()
    return bus


def fault_scenario(tmp_path, **extra):
    """A simulator scenario file with this module's distinctive secrets."""
    scenario = {
        "user": USER, "password": PASSWORD, "csrf": CSRF,
        "page": {"cookies": [f"DXSESSIONPAGE={PAGE_COOKIE}; Path=/; HttpOnly"]},
        "login": {"cookies": [f"JSESSIONID={SESSION_COOKIE}; Path=/; HttpOnly",
                              f"DXSESSIONPAGE={LOGIN_PAGE_COOKIE}; Path=/"]},
        "accounts": [{"id": "D1001", "accountCode": "D1001", "paperMoney": True}],
    }
    for key, value in extra.items():
        scenario[key] = value
    path = tmp_path / f"scenario-{len(list(tmp_path.glob('scenario-*')))}.json"
    path.write_text(json.dumps(scenario))
    return str(path)


def dx_config(tmp_path, base_url, credentials=True):
    lines = ["[broker]", 'broker_type = "dxtrade"', f'base_url = "{base_url}"']
    if credentials:
        lines += [f'username = "{USER}"', f'password = "{PASSWORD}"']
    lines += ["", "[account]", "allow_live = false"]
    path = tmp_path / "config.toml"
    path.write_text("\n".join(lines) + "\n")
    return path


def run_timed(args, env, timeout):
    started = time.monotonic()
    result = subprocess.run(args, env=env, capture_output=True, text=True, timeout=timeout)
    result.elapsed = time.monotonic() - started
    return result


def cli(*args):
    from conftest import cli_path
    return [cli_path(), *args]


# --- DXtrade: the WebSocket dropped mid-frame --------------------------------

GUARD_UNKNOWN = ("Connection failed: live account guard: account unknown is not a paper account (paperMoney=None). "
                 "Set allow_live = true to trade on live accounts.\n")


@needs_keyring_tools
@pytest.mark.parametrize("cut_frame,outcome", [
    # The tracking-id frame is cut: the drain ends with nothing learned, the
    # handshake still succeeds, and the guard refuses an account it never saw.
    (0, "guard"),
    # The accounts message itself is cut: the same.
    (1, "guard"),
    # Cut after the accounts and metrics, inside the positions message: the
    # second drain ends there and the report shows what was read.
    (3, "partial report"),
])
def test_websocket_cut_mid_frame_during_the_first_drain(tmp_path, dxtrade_sim, private_keyring, cut_frame, outcome):
    sim = dxtrade_sim(fault_scenario(tmp_path, ws={"cut_frame": cut_frame}))
    config = dx_config(tmp_path, sim.url)
    result = run_timed(cli("--config", str(config), "status"), private_keyring.full_env(), timeout=60)
    assert [e for e in sim.record() if e.get("kind") == "ws-cut"]
    if outcome == "guard":
        assert result.returncode == 1, result.stderr
        assert result.stdout == ""
        assert result.stderr.endswith(GUARD_UNKNOWN), result.stderr
    else:
        assert result.returncode == 0, result.stderr
        assert "Account:  D1001 (D1001)\n" in result.stdout
        assert "Equity:              25000.00\n" in result.stdout
        assert result.stdout.endswith("Positions: 0\nOrders:    0\n"), result.stdout
    assert result.elapsed < 10, result.elapsed  # ended at the cut, not at a drain deadline
    assert_no_secret(result)


@needs_keyring_tools
def test_websocket_cut_mid_frame_while_listening(tmp_path, dxtrade_sim, private_keyring):
    # The locate request is accepted but no quote ever comes; the channel is
    # cut while the command waits for it: a disconnect, not the 30-second wait.
    sim = dxtrade_sim(fault_scenario(tmp_path, ws={"cut_after": 12.0},
                                     routes={"POST /api/shortlocate/issue": {"body": {"status": "OK"}}}))
    config = dx_config(tmp_path, sim.url)
    result = run_timed(cli("--config", str(config), "locate", "request", "GME", "100"),
                       private_keyring.full_env(), timeout=60)
    assert [e for e in sim.record() if e.get("kind") == "ws-cut"]
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""
    waiting = result.stderr.index("Waiting for quote (up to 30s)...\n")
    assert result.stderr.index("[ws/diag] DISCONNECT_CAUSE=read_error") > waiting
    assert result.stderr.endswith("WS disconnected.\n"), result.stderr[-500:]
    assert "Timed out waiting for locate quote." not in result.stderr
    assert result.elapsed < 28, result.elapsed  # the 30-second window would end later
    assert_no_secret(result)


# --- DXtrade: HTTP faults ----------------------------------------------------

@needs_keyring_tools
def test_stalled_start_page_ends_at_the_request_limit(tmp_path, dxtrade_sim, private_keyring):
    sim = dxtrade_sim(fault_scenario(tmp_path, page={"delay": 50.0}))
    config = dx_config(tmp_path, sim.url)
    result = run_timed(cli("--config", str(config), "status"), private_keyring.full_env(), timeout=60)
    assert result.returncode == 1
    assert result.stdout == ""
    assert 29 <= result.elapsed < 40, result.elapsed
    last = result.stderr.splitlines()[-1]
    assert last.startswith(f"Connection failed: HTTP error: request to {sim.url} failed: "), result.stderr
    assert "timed out" in last, last
    assert_no_secret(result)


@needs_keyring_tools
def test_certificate_from_an_unknown_ca(tmp_path, dxtrade_sim, private_keyring):
    sim = dxtrade_sim(fault_scenario(tmp_path), tls=True)
    config = dx_config(tmp_path, sim.url)
    env = private_keyring.full_env()
    env["SSL_CERT_FILE"] = ""  # the simulator's CA is not trusted
    env.pop("SSL_CERT_DIR", None)
    result = run_timed(cli("--config", str(config), "status"), env, timeout=60)
    assert result.returncode == 1
    assert result.stdout == ""
    last = result.stderr.splitlines()[-1]
    assert last.startswith(f"Connection failed: HTTP error: request to {sim.url} failed: "), result.stderr
    assert "certificate" in last, last
    assert result.elapsed < 15
    assert sim.http_requests() == []  # nothing got past the TLS handshake
    assert_no_secret(result)


# --- Keyring absent or locked ------------------------------------------------

def expect_storage_failure(result, cause):
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.endswith(
        "Connection failed: config error: Failed to load credentials: Couldn't access platform secure storage: "
        f"{cause} \u2014 {BACKEND_HINT}\n"), result.stderr
    assert result.elapsed < 10  # reported at once, no prompt awaited
    assert_no_secret(result)


@needs_keyring_tools
@pytest.mark.parametrize("credentials_in_file", [True, False])
@pytest.mark.parametrize("keyring,cause", [
    ("no bus", "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)"),
    ("dead bus", "cannot connect to the D-Bus session bus: Failed to connect to socket "),
    ("bus without keyring", "no Secret Service on the D-Bus session bus (The name org.freedesktop.secrets was not "
                            "provided by any .service files)"),
    ("locked", "unlocking the default collection needs an interactive prompt, which is not shown"),
])
def test_keyring_absent_or_locked(tmp_path, private_bus, keyring, cause, credentials_in_file):
    bus = private_bus()
    env = bus.full_env()
    if keyring == "no bus":
        env["DBUS_SESSION_BUS_ADDRESS"] = ""
    elif keyring == "dead bus":
        env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={tmp_path}/no-such-bus"
    elif keyring == "locked":
        bus.start_keyring(locked=True)
    config = dx_config(tmp_path, "http://127.0.0.1:9", credentials=credentials_in_file)
    before = config.read_text()
    result = run_timed(cli("--config", str(config), "status"), env, timeout=30)
    if keyring == "dead bus":
        assert f"Failed to connect to socket {tmp_path}/no-such-bus" in result.stderr
        cause = cause + f"{tmp_path}/no-such-bus: No such file or directory"
    expect_storage_failure(result, cause)
    assert config.read_text() == before  # credentials stay where they were


# --- TWS sending malformed messages -----------------------------------------

def tws_frame(*fields):
    body = b"".join(f.encode() + b"\0" for f in fields)
    return struct.pack(">I", len(body)) + body


MANAGED_ACCOUNTS_FAILED = "Connection failed: config error: Failed to get managed accounts: connection reset: "


@pytest.mark.parametrize("case,raw,close,error", [
    # A frame announcing 64 bytes of which 10 arrive, then the socket closes.
    ("truncated", struct.pack(">I", 64) + b"15\x001\x00DU12", True, "server closed the connection"),
    # A length far past any message the client accepts: refused before reading it.
    ("oversized length", struct.pack(">I", 0x40000000) + b"x" * 16, False,
     "protocol error: declared message length 1073741824 exceeds the limit of 16777215"),
    # A zero-length frame.
    ("empty frame", struct.pack(">I", 0), False, "protocol error: empty message (length 0)"),
    # A message id that is no number, then an account summary row whose
    # request id and version are garbled: both are skipped, the report is whole.
    ("garbage fields", tws_frame("x!", "??", "\x7f") + tws_frame("63", "one", "zz", "DU1", "NetLiquidation", "")
     + tws_frame("", "", ""), False, None),
])
def test_tws_malformed_messages(run_cli, fake_tws, tmp_path, case, raw, close, error):
    fake = fake_tws(raw_after_start=raw.hex(), close_after_raw=close)
    started = time.monotonic()
    r = run_cli("--config", write_ibkr_config(tmp_path, fake.port), "status", timeout=60)
    assert time.monotonic() - started < 20
    if error is None:
        assert r.returncode == 0, r.stderr
        assert r.stdout.startswith("=== Account Status ===\nAccount:  DU1234567 (DU1234567)\n"), r.stdout
        assert "Equity:             100200.00\n" in r.stdout
    else:
        assert r.returncode == 1, r.stderr
        assert r.stdout == ""
        assert r.stderr.endswith(MANAGED_ACCOUNTS_FAILED + error + "\n"), r.stderr
