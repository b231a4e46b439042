"""The agent: one live session served over the user's socket. Reads answered
by it print what a direct run prints; the socket is the user's alone; a
broken request or a broken stream leaves it serving and says so.

Needs the private keyring (tests/with-keyring.sh); each test has its own
runtime directory, so its agent and socket are its own.
"""

import json
import os
import re
import signal
import socket
import stat
import subprocess
import time

import pytest

from conftest import WITH_KEYRING, cli_path
from simulator import dxtrade_sim  # noqa: F401 - fixture
from test_trading_dxtrade import dxtrade_config
from test_trading_ibkr import MarketTws, ibkr_config
from test_tui import Pane

pytestmark = [
    pytest.mark.skipif(not os.environ.get("DBUS_SESSION_BUS_ADDRESS"),
                       reason="needs a session bus with a keyring (run under tests/with-keyring.sh)"),
    pytest.mark.slow,
]

READS = [("status",), ("positions",), ("orders",), ("orders", "--long"), ("accounts",), ("locate", "list"),
         ("locate", "destinations"), ("--json", "status"), ("--json", "orders")]


@pytest.fixture
def agent(run_cli, home, tmp_path):
    """agent.run(config, *args, env=None) runs the CLI with this test's runtime directory;
    agent.start(config, env) starts an agent there; it is stopped after the test."""
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)

    class Agent:
        socket = runtime / "quorvane" / "agent.sock"
        pid = None

        def run(self, config, *args, env=None, timeout=90):
            return run_cli("--config", config, *args, env={**(env or {}), "XDG_RUNTIME_DIR": str(runtime)},
                           timeout=timeout)

        def popen(self, config, *args, env=None):
            full = {k: v for k, v in os.environ.items() if not k.startswith("QUORVANE_")}
            full.update({"HOME": str(home), **(env or {}), "XDG_RUNTIME_DIR": str(runtime)})
            return subprocess.Popen([cli_path(), "--config", config, *args], env=full, text=True,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)

        def start(self, config, env=None):
            r = self.run(config, "--json", "agent", "start", env=env)
            assert r.returncode == 0, r.stderr
            self.pid = json.loads(r.stdout)["pid"]
            return r

    a = Agent()
    yield a
    if a.pid:
        try:
            os.kill(a.pid, 15)
        except ProcessLookupError:
            pass


def ask(path, payload, timeout=10):
    """One raw request on the agent socket; the answer object."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(timeout)
        s.connect(str(path))
        s.sendall(payload)
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return json.loads(data)


def test_dxtrade_reads_warm_print_what_cold_prints(agent, home, dxtrade_sim):
    sim = dxtrade_sim("demo")
    config = dxtrade_config(home, sim)
    started = agent.start(config, sim.env())
    assert agent.socket.exists()
    assert stat.S_IMODE(agent.socket.stat().st_mode) == 0o600
    assert stat.S_IMODE(agent.socket.parent.stat().st_mode) == 0o700
    logins = len([r for r in sim.http_requests() if r["path"] == "/api/auth/login"])
    for args in READS:
        warm = agent.run(config, *args, env=sim.env())
        cold = agent.run(config, "--no-agent", *args, env=sim.env())
        assert warm.returncode == cold.returncode == 0, (args, warm.stderr, cold.stderr)
        assert warm.stdout == cold.stdout, args
        assert "Answered by the agent" in warm.stderr and "Connecting to" not in warm.stderr, args
        assert "Answered by the agent" not in cold.stderr
    # The warm runs logged in nowhere: only the agent's login and the cold runs'.
    assert len([r for r in sim.http_requests() if r["path"] == "/api/auth/login"]) == logins + len(READS)
    # The environment switch forces the direct path too.
    forced = agent.run(config, "status", env={**sim.env(), "QUORVANE_NO_AGENT": "1"})
    assert "Connecting to" in forced.stderr and "Answered by the agent" not in forced.stderr

    status = agent.run(config, "agent", "status", env=sim.env())
    assert status.returncode == 0
    assert f"Agent pid {agent.pid} on {agent.socket}\n" in status.stdout
    assert "Stream: Connected" in status.stdout and "Serves this configuration: yes" in status.stdout
    assert "demo" not in status.stdout + started.stdout + started.stderr  # no credential anywhere

    # A configuration naming another account is not served: it connects itself.
    other = dxtrade_config(home, sim, 'id = "D1002"\n')
    mismatch = agent.run(other, "status", env=sim.env())
    assert mismatch.returncode == 0 and "Answered by the agent" not in mismatch.stderr

    second = agent.run(config, "agent", "start", env=sim.env())
    assert second.returncode == 1 and "already running" in second.stderr

    stopped = agent.run(config, "agent", "stop")
    assert stopped.returncode == 0 and stopped.stdout == f"Agent stopped (pid {agent.pid})\n"
    assert not agent.socket.exists()
    gone = agent.run(config, "agent", "status")
    assert gone.returncode == 1 and gone.stderr == f"No agent is running on {agent.socket}\n"


def test_requests_that_break_the_rules_are_refused_and_the_agent_keeps_serving(agent, home, dxtrade_sim):
    sim = dxtrade_sim("demo")
    config = dxtrade_config(home, sim)
    agent.start(config, sim.env())
    cases = [
        (b"not json\n", "malformed"),
        (b'{"op": 7}\n', "malformed"),
        (b'{"op": "state"}\n', "malformed"),
        (b'{"op": "launch"}\n', "unknown-op"),
        (b'{"op": "state", "pad": "' + b"x" * (100 * 1024) + b'"}\n', None),
    ]
    for payload, code in cases:
        answer = ask(agent.socket, payload)
        assert answer["ok"] is False, payload[:40]
        if code:
            assert answer["code"] == code
        else:
            assert answer["error"] == "request too large"
    # A client that connects and says nothing is dropped.
    with socket.socket(socket.AF_UNIX) as silent:
        silent.settimeout(15)
        silent.connect(str(agent.socket))
        start = time.monotonic()
        assert silent.recv(10) == b""
        assert time.monotonic() - start < 12
    hello = ask(agent.socket, b'{"op": "hello"}\n')
    assert hello["ok"] and hello["agent"]["pid"] == agent.pid
    assert not any(k in json.dumps(hello) for k in ("password", "sess-1", "csrf"))
    state = ask(agent.socket, json.dumps({"op": "state", "identity": {
        "broker": "dxtrade", "server": sim.url + "/", "account": None, "allowLive": False}}).encode() + b"\n")
    assert state["ok"] and state["state"]["positions"]
    assert not any(k in json.dumps(state) for k in ("sess-1", "csrf-5f2c9a7e"))
    warm = agent.run(config, "positions", env=sim.env())
    assert warm.returncode == 0 and "Answered by the agent" in warm.stderr


def test_a_command_that_logs_in_as_someone_else_is_not_answered_by_the_agent(tmp_path, dxtrade_sim):
    # A keyring of its own (the suite's other tests share the entries of the
    # common one): the agent logs in as demo; then the keyring's user name
    # changes, as when the trader stores another login. Reads and orders must
    # not be served on the agent's login any more: they connect as the
    # keyring says (and here fail that login, nothing sent), until the
    # keyring names demo again.
    sim = dxtrade_sim("demo")
    cfg = dxtrade_config(tmp_path, sim)
    out = tmp_path / "out"
    out.mkdir()
    script = (
        'cli=$1 cfg=$2 out=$3\n'
        'name() { printf %s "$1" | secret-tool store --label="quorvane username" service quorvane username username; }\n'
        'step() { n=$1; shift; "$cli" --config "$cfg" "$@" >"$out/$n.out" 2>"$out/$n.err"; echo $? >"$out/$n.rc"; }\n'
        'step start --json agent start\n'
        'step same status\n'
        'name someone-else\n'
        'step other status\n'
        'step buy buy AAPL 1 --yes\n'
        'step long positions --long\n'
        'name demo\n'
        'step back status\n'
        'step stop agent stop\n')
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVANE_")}
    done = subprocess.run(["sh", str(WITH_KEYRING), "sh", "-c", script, "sh", cli_path(), str(cfg), str(out)],
                          capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    read = lambda name: (out / name).read_text()  # noqa: E731
    assert read("start.rc").strip() == "0", read("start.err")
    assert "Answered by the agent" in read("same.err")
    for step in ("other", "buy", "long"):
        err = read(f"{step}.err")
        assert "Answered by the agent" not in err and "Through the agent" not in err, (step, err)
        assert "Connecting to" in err and read(f"{step}.rc").strip() == "1", (step, err)
    logins = [json.loads(r["body"])["username"] for r in sim.http_requests() if r["path"] == "/api/auth/login"]
    assert logins == ["demo", "someone-else", "someone-else", "someone-else"], logins
    assert not [r for r in sim.http_requests() if "/orders" in r["path"] and r["method"] != "GET"]
    assert "Answered by the agent" in read("back.err")
    assert read("back.out") == read("same.out")
    assert read("stop.rc").strip() == "0", read("stop.err")


def test_unsafe_or_stale_socket(agent, home, dxtrade_sim):
    sim = dxtrade_sim("demo")
    config = dxtrade_config(home, sim)
    # A socket left by a dead agent: commands connect directly and say nothing of it; a new agent replaces it.
    agent.socket.parent.mkdir(mode=0o700)
    with socket.socket(socket.AF_UNIX) as dead:
        dead.bind(str(agent.socket))
    os.chmod(agent.socket, 0o600)
    cold = agent.run(config, "accounts", env=sim.env())
    assert cold.returncode == 0 and "agent" not in cold.stderr.lower()
    agent.start(config, sim.env())
    # A socket others may use is not trusted.
    os.chmod(agent.socket, 0o666)
    refused = agent.run(config, "accounts", env=sim.env())
    assert refused.returncode == 0 and refused.stdout == cold.stdout
    assert "Not using the agent:" in refused.stderr and "Connecting to" in refused.stderr
    os.chmod(agent.socket, 0o600)
    assert "Answered by the agent" in agent.run(config, "accounts", env=sim.env()).stderr


def test_stream_down_reads_say_stale(agent, home, dxtrade_sim):
    sim = dxtrade_sim("demo")
    config = dxtrade_config(home, sim)
    agent.start(config, sim.env())
    before = agent.run(config, "positions", env=sim.env())
    before_doc = json.loads(agent.run(config, "--json", "positions", env=sim.env()).stdout)
    assert "stale" not in before_doc
    sim.stop()  # the server goes away: the agent's stream ends and reconnects fail
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        status = agent.run(config, "agent", "status")
        if "Stream: Down" in status.stdout:
            break
        time.sleep(0.2)
    assert "Stream: Down" in status.stdout
    stale = agent.run(config, "positions")
    assert stale.returncode == 0 and stale.stdout == before.stdout
    assert "Warning: the agent's broker stream is down" in stale.stderr and "s old" in stale.stderr
    doc = json.loads(agent.run(config, "--json", "positions").stdout)
    assert doc.pop("stale")["ageSeconds"] >= 0
    assert doc == before_doc
    # Orders are refused while the stream is down; nothing is written or sent.
    state = home / "state"
    refused = agent.run(config, "buy", "AAPL", "1", "--yes", env={"XDG_STATE_HOME": str(state)})
    assert refused.returncode == 1, refused.stderr
    assert "Refused: the agent's broker stream is down" in refused.stderr and "Connecting to" not in refused.stderr
    assert not (state / "quorvane" / "audit.jsonl").exists()


def test_ibkr_reads_warm_print_what_cold_prints(agent, tmp_path):
    fake = MarketTws(tmp_path)
    try:
        fake.control(op="pause")
        config = ibkr_config(tmp_path, fake)
        reads = [("status",), ("positions",), ("orders",), ("accounts",), ("--json", "status")]
        # Direct runs first: while the agent holds the configured client id, TWS refuses a second connection with it.
        cold = {args: agent.run(config, *args) for args in reads}
        agent.start(config)
        for args in reads:
            warm = agent.run(config, *args)
            assert warm.returncode == cold[args].returncode == 0, (args, warm.stderr, cold[args].stderr)
            assert "Answered by the agent" in warm.stderr
            if args[0] != "--json":
                assert warm.stdout == cold[args].stdout, args
                continue
            # A direct run ends before TWS's first daily P&L update; the agent's state has it.
            warm_doc, cold_doc = json.loads(warm.stdout), json.loads(cold[args].stdout)
            for doc in (warm_doc, cold_doc):
                for key in ("dayNetPl", "dayOpenPl", "dayClosedPl"):
                    doc["metrics"].pop(key)
            assert warm_doc == cold_doc
    finally:
        fake.stop()


# ---------------------------------------------------------------- commands on the agent's session

def paused_market(dxtrade_sim):
    sim = dxtrade_sim("demo", extra=["--market", "--seed", "3"])
    sim.control("pause")
    sim.control("price", {"symbol": "AAPL", "price": 100.0, "bid": 100.0, "ask": 100.01})
    return sim


def audit_events(path):
    lines = [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()] if path.exists() else []
    return [(l["event"], l["command"] if l["event"] == "intent" else l["outcome"]) for l in lines]


def order_posts(sim):
    return [r for r in sim.http_requests() if r["method"] == "POST" and r["path"] == "/api/orders/single"]


def without_times(text):
    """A quote table without its first column (the time each line was printed)."""
    return [line[26:] if line[:4].isdigit() else line for line in text.splitlines()]


def test_dxtrade_orders_quotes_and_lookups_run_on_the_agents_session(agent, home, tmp_path, dxtrade_sim):
    sim = paused_market(dxtrade_sim)
    config = dxtrade_config(home, sim)
    env = {**sim.env(), "XDG_STATE_HOME": str(tmp_path / "state")}
    audit = tmp_path / "state" / "quorvane" / "audit.jsonl"
    cold = {args: agent.run(config, "--no-agent", *args, env=env) for args in [("quote", "AAPL"), ("lookup", "AAPL")]}
    agent.start(config, env)
    logins = len([r for r in sim.http_requests() if r["path"] == "/api/auth/login"])

    for args, direct in cold.items():
        warm = agent.run(config, *args, env=env)
        assert warm.returncode == direct.returncode == 0, (args, warm.stderr)
        assert "Through the agent (pid" in warm.stderr and "Connecting to" not in warm.stderr, args
        assert without_times(warm.stdout) == without_times(direct.stdout), args

    placed = agent.run(config, "buy", "aapl", "10", "--limit", "95.5", "--tif", "gtc", "--yes", "--wait", "2", env=env)
    assert placed.returncode == 0, placed.stderr[-3000:]
    assert "Connecting to" not in placed.stderr and "Limit price:     95.5" in placed.stderr
    order_id = re.search(r"^Order (\d+) acknowledged: WORKING$", placed.stdout, re.M).group(1)
    assert f"Order {order_id} is WORKING: filled 0 of 10" in placed.stdout
    assert len(order_posts(sim)) == 1

    filled = agent.run(config, "buy", "AAPL", "7", "--yes", env=env)
    assert filled.returncode == 0, filled.stderr[-3000:]
    assert re.search(r"^Order \d+ is COMPLETED: filled 7 of 7 at 100\.01$", filled.stdout, re.M), filled.stdout

    cancelled = agent.run(config, "cancel", order_id, "--yes", "--wait", "5", env=env)
    assert cancelled.returncode == 0 and f"Order {order_id} cancelled" in cancelled.stdout, cancelled.stderr[-3000:]

    part = agent.run(config, "close", "AAPL", "--quantity", "40", "--yes", env=env)
    assert part.returncode == 0, part.stderr[-3000:]
    assert re.search(r"^Close order \d+ is COMPLETED: filled 40 of 40 at 100$", part.stdout, re.M), part.stdout
    assert next(p["quantity"] for p in sim.market()["positions"] if p["symbol"] == "AAPL") == 67

    # The rules run as on a direct run: the second sell beyond the long is refused, nothing sent.
    refused = agent.run(config, "sell", "AAPL", "500", "--yes", env=env)
    assert refused.returncode == 1 and "Refused:" in refused.stderr
    assert len(order_posts(sim)) == 3
    assert audit_events(audit) == [("intent", "buy"), ("outcome", "acknowledged"), ("intent", "buy"),
                                   ("outcome", "acknowledged"), ("intent", "cancel"), ("outcome", "cancelled"),
                                   ("intent", "close"), ("outcome", "acknowledged")]
    assert len([r for r in sim.http_requests() if r["path"] == "/api/auth/login"]) == logins, "nothing logged in again"


def test_after_the_agent_reconnects_commands_run_on_its_new_connection(agent, home, tmp_path, dxtrade_sim):
    sim = paused_market(dxtrade_sim)
    config = dxtrade_config(home, sim)
    env = {**sim.env(), "XDG_STATE_HOME": str(tmp_path / "state")}
    agent.start(config, env)
    watching = agent.popen(config, "quote", "--watch", "AAPL", env=env)
    try:
        assert watching.stdout.readline().startswith("Time")  # attached and quoting
        assert " AAPL " in watching.stdout.readline()
        sim.control("disconnect")  # the server closes the agent's push channel; the agent reconnects
        deadline = time.monotonic() + 30
        link = {}
        while time.monotonic() < deadline:
            link = ask(agent.socket, b'{"op": "hello"}\n')["agent"]["link"]
            if link["state"] == "Connected" and link["connections"] >= 2:
                break
            time.sleep(0.2)
        assert link["state"] == "Connected" and link["connections"] >= 2, link
        # A command attached to the old connection was let go: its stream ended.
        assert watching.wait(timeout=30) == 1
        err = watching.stderr.read()
        assert "Through the agent" in err and "Quote stream closed." in err, err[-2000:]
    finally:
        if watching.poll() is None:
            watching.kill()
    bought = agent.run(config, "buy", "AAPL", "5", "--yes", env=env)
    assert bought.returncode == 0 and "Through the agent" in bought.stderr, bought.stderr[-3000:]
    assert re.search(r"^Order \d+ is COMPLETED: filled 5 of 5", bought.stdout, re.M), bought.stdout
    assert len(order_posts(sim)) == 1


def test_agent_killed_after_taking_an_order_is_an_unknown_outcome(agent, home, tmp_path, dxtrade_sim):
    sim = paused_market(dxtrade_sim)
    config = dxtrade_config(home, sim)
    env = {**sim.env(), "XDG_STATE_HOME": str(tmp_path / "state")}
    audit = tmp_path / "state" / "quorvane" / "audit.jsonl"
    agent.start(config, env)
    # The order reaches the market and its answer never comes; the agent dies while the command waits.
    sim.control("drop-ack", {"place": True, "mode": "hang"})
    buying = agent.popen(config, "buy", "AAPL", "3", "--limit", "99", "--yes", "--wait", "30", env=env)
    deadline = time.monotonic() + 20
    while not order_posts(sim) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert len(order_posts(sim)) == 1
    os.kill(agent.pid, signal.SIGKILL)
    out, err = buying.communicate(timeout=30)
    assert buying.returncode == 3, err[-3000:]
    assert "outcome is UNKNOWN" in err and "Through the agent" in err
    time.sleep(1)
    assert len(order_posts(sim)) == 1, "never sent again"
    assert audit_events(audit) == [("intent", "buy"), ("outcome", "unknown")]


def test_ibkr_orders_run_on_the_agents_connection(agent, tmp_path):
    fake = MarketTws(tmp_path)
    try:
        fake.control(op="pause")
        fake.control(op="price", symbol="AAPL", price=100.0, bid=100.0, ask=100.01)
        config = ibkr_config(tmp_path, fake)
        env = {"XDG_STATE_HOME": str(tmp_path / "state")}
        agent.start(config, env)
        # The agent holds the configured client id; the command shares its connection instead of being refused.
        bought = agent.run(config, "buy", "AAPL", "30", "--yes", env=env)
        assert bought.returncode == 0, bought.stderr[-3000:]
        assert "Through the agent" in bought.stderr
        assert re.search(r"^Order \d+ is FILLED: filled 30 of 30 at 100\.01$", bought.stdout, re.M), bought.stdout
        quoted = agent.run(config, "quote", "AAPL", env=env)
        assert quoted.returncode == 0 and quoted.stdout.splitlines()[1].split()[1:4] == ["AAPL", "100.00", "100.01"]
        accounts = fake.control(op="state")["state"]["accounts"]
        assert sum(p["quantity"] for a in accounts.values() for p in a["positions"] if p["symbol"] == "AAPL") == 30
        assert audit_events(tmp_path / "state" / "quorvane" / "audit.jsonl") == [("intent", "buy"),
                                                                                ("outcome", "acknowledged")]
    finally:
        fake.stop()


def test_ibkr_screen_and_commands_share_the_agents_one_connection(agent, home, tmp_path):
    fake = MarketTws(tmp_path)
    screen = None
    try:
        fake.control(op="pause")
        fake.control(op="price", symbol="AAPL", price=100.0, bid=100.0, ask=100.01)
        config = ibkr_config(tmp_path, fake)
        state = {"XDG_STATE_HOME": str(tmp_path / "state")}
        agent.start(config, state)
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVANE_") and k not in ("TMUX", "NO_COLOR")}
        env.update(HOME=str(home), XDG_RUNTIME_DIR=str(agent.socket.parent.parent), **state)
        # The screen takes the configured client id too: on its own TWS would refuse it while the agent holds it.
        screen = Pane(tmp_path, env, ["--config", config, "AAPL"], width=120, height=40)
        screen.wait_for(lambda t: re.match(r"^ IBKR DU1234567 .* Connected ", t.split("\n")[0]), "Connected")
        screen.wait_for(re.compile(r"^>AAPL +100\.00 +100\.01 ", re.M).search, "the AAPL quote")
        bought = agent.run(config, "buy", "AAPL", "30", "--yes", env=state)
        assert bought.returncode == 0 and "Through the agent" in bought.stderr, bought.stderr[-3000:]
        screen.wait_for(lambda t: re.search(r"FILL +BUY 30 AAPL @ 100\.01", t), "the command's fill on the screen")
        status = agent.run(config, "status", env=state)
        assert status.returncode == 0 and "Answered by the agent" in status.stderr
        assert len(fake.records("handshake")) == 1, "one connection to TWS: the agent's"
    finally:
        if screen:
            screen.close()
        fake.stop()


def identity_of(sim):
    return {"broker": "dxtrade", "server": sim.url + "/", "account": None, "allowLive": False}


def limit_buy(symbol, quantity, price):
    return {"symbol": symbol, "side": "BUY", "quantity": float(quantity), "type": "LIMIT", "limit_price": price,
            "stop_price": None, "time_in_force": "DAY", "position_effect": "OPENING", "instrument_id": None}


def test_a_hung_order_holds_only_its_caller_and_nothing_goes_out_after_its_deadline(agent, home, tmp_path,
                                                                                     dxtrade_sim):
    sim = paused_market(dxtrade_sim)
    sim.control("price", {"symbol": "MSFT", "price": 300.0, "bid": 300.0, "ask": 300.01})
    config = dxtrade_config(home, sim)
    env = {**sim.env(), "XDG_STATE_HOME": str(tmp_path / "state")}
    audit = tmp_path / "state" / "quorvane" / "audit.jsonl"
    agent.start(config, env)
    # The broker takes the next order at once and answers it 8 s later.
    sim.control("drop-ack", {"mode": "late", "seconds": 8})
    hung_at = time.monotonic()
    hung = agent.popen(config, "buy", "AAPL", "3", "--limit", "99", "--yes", "--wait", "2", env=env)
    while not order_posts(sim) and time.monotonic() - hung_at < 5:
        time.sleep(0.05)
    assert len(order_posts(sim)) == 1

    # Another front end's order goes while that one hangs.
    other = agent.run(config, "buy", "MSFT", "2", "--limit", "299", "--yes", env=env)
    assert other.returncode == 0 and "Through the agent" in other.stderr, other.stderr[-3000:]
    assert time.monotonic() - hung_at < 8, "the other order waited for the hung one"

    out, err = hung.communicate(timeout=30)
    assert hung.returncode == 3 and "outcome is UNKNOWN" in err, err[-3000:]
    assert time.monotonic() - hung_at < 8, "the caller reported before the broker answered"

    # A caller's next order waits behind its own hung one; withdrawn at its deadline, it is never sent.
    sim.control("drop-ack", {"mode": "late", "seconds": 4})
    attached = ask(agent.socket, json.dumps({"op": "attach", "identity": identity_of(sim),
                                             "protocol": 1}).encode() + b"\n")
    assert attached["ok"], attached

    def call(quantity, deadline):
        s = socket.socket(socket.AF_UNIX)
        s.settimeout(15)
        s.connect(str(agent.socket))
        s.sendall(json.dumps({"op": "call", "identity": identity_of(sim), "connection": attached["connection"],
                              "stream": 4242, "method": "place_order", "deadline": int(deadline * 1000),
                              "args": {"request": limit_buy("AAPL", quantity, 98.0)}}).encode() + b"\n")
        return s

    first = call(1, time.monotonic() + 20)
    while len(order_posts(sim)) < 3 and time.monotonic() - hung_at < 30:
        time.sleep(0.05)
    assert len(order_posts(sim)) == 3
    second = call(2, time.monotonic() + 1)
    time.sleep(1)
    second.sendall(b'{"op":"withdraw"}\n')
    answer = json.loads(second.makefile().readline())
    assert answer["ok"] is False and answer["failure"]["cause"] == "refused", answer
    assert json.loads(first.makefile().readline())["ok"] is True  # the broker's late answer, to a caller still there
    time.sleep(1)
    assert len(order_posts(sim)) == 3, "the withdrawn order went out"
    first.close()
    second.close()

    # The hung order's answer came after its caller stopped waiting: the agent wrote it down.
    deadline = time.monotonic() + 10
    while ("outcome", "late") not in audit_events(audit) and time.monotonic() < deadline:
        time.sleep(0.2)
    lines = [json.loads(l) for l in audit.read_text(encoding="utf-8").splitlines()]
    aapl = next(l["id"] for l in lines if l["event"] == "intent" and l.get("symbol") == "AAPL")
    assert [l["outcome"] for l in lines if l["event"] == "outcome" and l["id"] == aapl] == ["unknown", "late"]
    late = lines[-1]
    assert late["outcome"] == "late" and late["result"] == "acknowledged" and late["order_id"], late


def test_stop_behind_a_hung_broker_request_refuses_new_connections_and_ends(agent, home, tmp_path, dxtrade_sim):
    sim = paused_market(dxtrade_sim)
    config = dxtrade_config(home, sim)
    env = {**sim.env(), "XDG_STATE_HOME": str(tmp_path / "state")}
    agent.start(config, env)
    # The order reaches the market and its answer never comes.
    sim.control("drop-ack", {"place": True, "mode": "hang"})
    buying = agent.popen(config, "buy", "AAPL", "3", "--limit", "99", "--yes", "--wait", "4", env=env)
    deadline = time.monotonic() + 20
    while not order_posts(sim) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert len(order_posts(sim)) == 1
    started = time.monotonic()
    stopping = agent.popen(config, "agent", "stop")
    # Once the stop is taken nothing more is accepted: a new client is refused at once, not left unread.
    while time.monotonic() - started < 3:
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.connect(str(agent.socket))
        except (ConnectionRefusedError, FileNotFoundError):
            break
        time.sleep(0.05)
    else:
        pytest.fail("the stopping agent still accepts connections")
    out, err = buying.communicate(timeout=30)
    assert buying.returncode == 3 and "outcome is UNKNOWN" in err, err[-3000:]
    stopped_out, stopped_err = stopping.communicate(timeout=30)
    assert stopping.returncode == 0, stopped_err
    assert stopped_out == f"Agent stopped (pid {agent.pid})\n"
    assert "Waiting for the broker requests under way" in stopped_err
    assert time.monotonic() - started < 10
    assert not agent.socket.exists()
    assert len(order_posts(sim)) == 1


def test_wait_that_loses_its_stream_after_the_acknowledgement_says_so(agent, home, tmp_path, dxtrade_sim):
    sim = paused_market(dxtrade_sim)
    config = dxtrade_config(home, sim)
    env = {**sim.env(), "XDG_STATE_HOME": str(tmp_path / "state")}
    agent.start(config, env)
    following = agent.popen(config, "buy", "AAPL", "4", "--limit", "95", "--yes", "--wait", "30", env=env)
    assert re.match(r"^Order \d+ acknowledged: WORKING$", following.stdout.readline())
    os.kill(agent.pid, signal.SIGKILL)
    out, err = following.communicate(timeout=30)
    assert following.returncode == 0, err[-3000:]
    assert re.search(r"^Order \d+ is WORKING: filled 0 of 4$", out, re.M), out
    assert re.search(r"^Stopped following order \d+: the stream ended \(the connection to the agent was lost\)",
                     err, re.M), err[-3000:]


def test_agent_status_and_stop_say_why_an_unsafe_socket_was_not_used(agent, home, dxtrade_sim):
    config = dxtrade_config(home, dxtrade_sim("demo"))
    agent.socket.parent.mkdir(mode=0o700)
    os.chmod(agent.socket.parent, 0o777)  # as a directory another user made or opened would be
    for args in (("agent", "status"), ("agent", "stop")):
        r = agent.run(config, *args)
        assert r.returncode == 1, (args, r.stderr)
        assert r.stderr == (f"No usable agent on {agent.socket}: {agent.socket.parent} is writable by other users "
                            "(mode 0777)\n"), args


def test_agent_start_beside_a_running_agent_says_which_configuration_it_serves(agent, home, dxtrade_sim):
    sim = dxtrade_sim("demo")
    config = dxtrade_config(home, sim)
    agent.start(config, sim.env())
    same = agent.run(config, "agent", "start", env=sim.env())
    assert same.returncode == 0 and same.stdout == ""
    assert same.stderr == f"An agent is already running (pid {agent.pid}) on {agent.socket} and serves this configuration\n"
    doc = json.loads(agent.run(config, "--json", "agent", "start", env=sim.env()).stdout)
    assert (doc["pid"], doc["socket"], doc["alreadyRunning"]) == (agent.pid, str(agent.socket), True)
    other = agent.run(dxtrade_config(home, sim, 'id = "D1002"\n'), "agent", "start", env=sim.env())
    assert other.returncode == 1
    assert other.stderr == (f"An agent is already running (pid {agent.pid}) on {agent.socket} for another "
                            f"configuration (dxtrade {sim.url}/ account (the login's)); stop it first with "
                            "'quorvane-cli agent stop'\n")
