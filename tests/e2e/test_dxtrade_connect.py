"""Connecting to DXtrade as a user does: the real binary against the simulator.

Credentials go into the configuration file in plain text; the first start moves
them into the keyring, so these tests need the private keyring of
tests/with-keyring.sh (CI runs the whole suite inside it). Every connect waits
for its fixed drains (12 s at most, 3 s after the accounts, 2 s pause and 2 s
drain after the switch), so each test here takes several seconds; run with -n 2.
"""

import json
import os
import re
import time

import pytest

from simulator import dxtrade_sim  # noqa: F401 - fixture

pytestmark = pytest.mark.skipif(
    not os.environ.get("DBUS_SESSION_BUS_ADDRESS"),
    reason="needs a session bus with a keyring (run under tests/with-keyring.sh)",
)

USER = "demo"
PASSWORD = "demo"


def write_config(home, base_url, account_id=None, allow_live=False):
    lines = [
        "[broker]",
        'broker_type = "dxtrade"',
        f'base_url = "{base_url}"',
        f'username = "{USER}"',
        f'password = "{PASSWORD}"',
        "",
        "[account]",
        f"allow_live = {'true' if allow_live else 'false'}",
    ]
    if account_id:
        lines.append(f'id = "{account_id}"')
    path = home / "config.toml"
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return str(path)


def connect_run(run_cli, home, sim, command, **config):
    path = write_config(home, sim.url, **config)
    started = time.monotonic()
    result = run_cli("--config", path, *command, env=sim.env(), timeout=90)
    result.elapsed = time.monotonic() - started
    return result


def connect_lines(stderr):
    return [line for line in stderr.splitlines() if line.startswith("[connect]")]


def ws_texts(sim):
    return [json.loads(e["data"]) for e in sim.record() if e.get("kind") == "ws-rx" and e.get("opcode") == "Text"]


def settings_puts(sim):
    return [r for r in sim.http_requests() if r["method"] == "PUT" and r["path"] == "/api/users/settings"]


def demo_status():
    rows = [("Equity:          ", 25000.0), ("Cash Balance:    ", 22999.75), ("Available Funds: ", 20000.0),
            ("Open P&L:        ", 125.5), ("Initial Margin:  ", 1500.0)]
    metrics = "".join(f"{label}{value:>12.2f}\n" for label, value in rows)
    return ("=== Account Status ===\nAccount:  D1001 (D1001)\nType:     Paper\n\n--- Metrics ---\n" + metrics +
            "\nPositions: 2\nOrders:    1\n")


DEMO_REPORTS = {
    "status": demo_status(),
    "positions": (f"{'Symbol':<10} {'Qty':>8} {'Cost':>12} {'Cost Basis':>12}\n" + "-" * 46 + "\n" +
                  f"{'AAPL':<10} {'100.0':>8} {'17250.00':>12} {'172.50':>12}\n" +
                  f"{'TSLA':<10} {'-20.0':>8} {'-4800.00':>12} {'240.00':>12}\n"),
    "orders": (f"{'Symbol':<10} {'Side':>6} {'Type':>8} {'Qty':>8} {'Price':>10} {'Status':>10}\n" + "-" * 57 + "\n" +
               f"{'MSFT':<10} {'BUY':>6} {'LIMIT':>8} {'50.0':>8} {'410.25':>10} {'WORKING':>10}\n"),
    "accounts": "=== Accounts ===\n  D1001 (D1001) - Paper  *\n  D1002 (D1002) - Paper \n",
}


@pytest.mark.parametrize("command", sorted(DEMO_REPORTS))
def test_reports_of_the_demo_paper_account(run_cli, home, dxtrade_sim, command):
    sim = dxtrade_sim("demo")
    result = connect_run(run_cli, home, sim, [command])
    assert result.returncode == 0, result.stderr
    assert result.stdout == DEMO_REPORTS[command]
    # No configured account: the server's current one is the target, switched to
    # without a second channel.
    assert connect_lines(result.stderr) == [
        '[connect] Account switch: target=D1001, current=Some("D1001"), needs_new_ws=false',
        "[connect] Pre-drain short locate: 2 destinations, 1 requests",
        "[connect] Post-drain short locate: 2 destinations, 1 requests",
        "[connect] Final short locate: 2 destinations, 1 requests",
    ]
    assert re.search(r'\[connect\] Final cookie keys: \[.*"JSESSIONID".*\]', result.stderr)
    assert "[ws/diag] persisted session saved" in result.stderr
    assert [e for e in sim.record() if e.get("kind") == "ws-open"][0]["channel"] == 1
    assert len([e for e in sim.record() if e.get("kind") == "ws-open"]) == 1
    switches = [r for r in sim.http_requests() if r["path"] == "/api/accounts/switch"]
    assert len(switches) == 1 and "accountId=D1001" in switches[0]["query"]
    # The user had no stock route: the server's default route is written over the channel.
    assert ws_texts(sim) == [{"body": {"settings": {"DEFAULT_ORDER_ROUTE_D1001 STOCK": "DEMO_ROUTE"}},
                              "type": "SAVE_USER_SETTINGS"}]
    assert settings_puts(sim) == []
    # Reports never start the stream.
    assert "stream START" not in result.stderr


def test_handshake_request_as_the_browser_sends_it(run_cli, home, dxtrade_sim):
    sim = dxtrade_sim("route-set", tls=True)
    result = connect_run(run_cli, home, sim, ["status"])
    assert result.returncode == 0, result.stderr
    upgrade = [r for r in sim.http_requests() if r["path"] == "/client/connector"][0]
    names = [name for name, _ in upgrade["headers"]]
    assert names == ["Host", "Cookie", "Origin", "Connection", "Upgrade", "Sec-WebSocket-Version", "Sec-WebSocket-Key"]
    headers = dict(upgrade["headers"])
    host = sim.url.split("://", 1)[1]
    assert headers["Host"] == host and headers["Origin"] == sim.url
    assert headers["Connection"] == "Upgrade" and headers["Upgrade"] == "websocket"
    assert headers["Sec-WebSocket-Version"] == "13" and len(headers["Sec-WebSocket-Key"]) == 24
    assert "JSESSIONID=sess-1" in headers["Cookie"].split("; ")
    assert upgrade["query"].startswith("X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript&")
    assert upgrade["query"].endswith("&sessionState=dx-new&guest-mode=false")
    # The wire log masks the cookie value in the handshake line.
    tx = [line for line in result.stderr.splitlines() if "[wire/ws-handshake-tx]" in line]
    assert len(tx) == 1 and "wss://" in tx[0] and "sess-1" not in tx[0]
    assert re.search(r"\[wire/ws-handshake\] status=101 headers=\[.*upgrade=\"websocket\"", result.stderr)
    # A user route already set for the account: nothing is written.
    assert ws_texts(sim) == [] and settings_puts(sim) == []


def test_a_configured_account_other_than_the_servers_reopens_the_channel(run_cli, home, dxtrade_sim):
    sim = dxtrade_sim("second-account")
    result = connect_run(run_cli, home, sim, ["locate", "destinations"], account_id="D2002")
    assert result.returncode == 0, result.stderr
    lines = connect_lines(result.stderr)
    assert lines[:6] == [
        '[connect] Account switch: target=D2002, current=Some("D1001"), needs_new_ws=true',
        "[connect] Pre-drain short locate: 2 destinations, 1 requests",
        "[connect] Post-drain short locate: 2 destinations, 1 requests",
        "[connect] Saved 2 destinations and 1 locates before new WS",
        "[connect] New WS handshake: 0 destinations, 0 requests",
        "[connect] Final short locate: 2 destinations, 1 requests",
    ]
    assert "[wire/ws-tx] opcode=Close len=0 local_initiated reason=account_switch" in result.stderr
    opened = [e for e in sim.record() if e.get("kind") == "ws-open"]
    assert [(e["channel"], e["account"]) for e in opened] == [(1, "D1001"), (2, "D2002")]
    # The destinations the new channel did not deliver were carried over.
    assert "LOCA" in result.stdout and "LOCB" in result.stdout
    # D2002 has no default route: SMART is written, on the second channel.
    texts = [e for e in sim.record() if e.get("kind") == "ws-rx" and e.get("opcode") == "Text"]
    assert [(e["channel"], json.loads(e["data"])) for e in texts] == [
        (2, {"body": {"settings": {"DEFAULT_ORDER_ROUTE_D2002 STOCK": "SMART"}}, "type": "SAVE_USER_SETTINGS"})]


@pytest.mark.parametrize("scenario,account,paper", [("live", "L3003", "Some(false)"), ("no-account", "unknown", "None")])
def test_live_account_guard(run_cli, home, dxtrade_sim, scenario, account, paper):
    sim = dxtrade_sim(scenario)
    result = connect_run(run_cli, home, sim, ["status"])
    assert result.returncode == 1
    assert result.stdout == ""
    assert (f"Connection failed: live account guard: account {account} is not a paper account "
            f"(paperMoney={paper}). Set allow_live = true to trade on live accounts.") in result.stderr
    assert "persisted session saved" not in result.stderr
    if scenario == "no-account":
        # Nothing to switch to: no switch request and no "[connect]" switch lines.
        assert connect_lines(result.stderr) == []
        assert not [r for r in sim.http_requests() if r["path"] == "/api/accounts/switch"]


@pytest.mark.parametrize("scenario", ["live", "no-account"])
def test_allow_live_lets_the_connect_through(run_cli, home, dxtrade_sim, scenario):
    sim = dxtrade_sim(scenario)
    result = connect_run(run_cli, home, sim, ["accounts"], allow_live=True)
    assert result.returncode == 0, result.stderr
    if scenario == "live":
        assert result.stdout == "=== Accounts ===\n  L3003 (LIVE3003) - Live STOCK *\n"
    else:
        assert result.stdout == "=== Accounts ===\n"
        assert ws_texts(sim) == [] and settings_puts(sim) == []  # no target, no route write


def test_wrong_password_fails_the_connect(run_cli, home, dxtrade_sim):
    sim = dxtrade_sim("wrong-password")
    result = connect_run(run_cli, home, sim, ["status"])
    assert result.returncode == 1
    assert "Connection failed: login failed: " in result.stderr
    assert not [r for r in sim.http_requests() if r["path"] == "/client/connector"]


def test_server_close_during_the_first_drain_is_a_stale_session(run_cli, home, dxtrade_sim):
    sim = dxtrade_sim("close-during-drain")
    result = connect_run(run_cli, home, sim, ["status"])
    assert result.returncode == 1
    assert ("Connection failed: WebSocket error: server closed connection during handshake (stale session)"
            in result.stderr)
    assert '[wire/ws-rx] opcode=Close len=24 text="code=Normal reason=\\"bye\\""' in result.stderr
    assert result.elapsed < 10  # failed at the close, not after the 12-second drain


def test_listening_command_exits_promptly_while_the_stream_thread_runs(run_cli, home, dxtrade_sim):
    sim = dxtrade_sim("demo")
    result = connect_run(run_cli, home, sim, ["locate", "request", "GME", "100"])
    assert result.returncode == 0, result.stderr
    assert "SL-7001" in result.stdout
    assert "[ws/diag] stream START keepalive_secs=DISABLED http_refresh_secs=DISABLED periodic_log_secs=30" \
        in result.stderr
    # The quote arrives right after the request: the program ends long before
    # the 30-second window, although the stream thread is still reading.
    connected = result.stderr.index("stream START")
    assert connected > 0
    assert result.elapsed < 25, result.elapsed


def test_route_is_written_over_rest_when_the_channel_is_gone(run_cli, home, dxtrade_sim):
    # The server closes the channel while the connect pauses after the switch:
    # the push-channel write fails and the REST form goes out instead.
    sim = dxtrade_sim("close-after-switch")
    result = connect_run(run_cli, home, sim, ["status"])
    assert result.returncode == 0, result.stderr
    assert "WARNING" not in result.stderr
    assert ws_texts(sim) == []
    puts = settings_puts(sim)
    assert len(puts) == 1
    assert json.loads(puts[0]["body"]) == {"settings": {"DEFAULT_ORDER_ROUTE_D1001 STOCK": "DEMO_ROUTE"}}
    names = [name for name, _ in puts[0]["headers"]]
    assert [n for n in names if n in ("Content-Type", "X-CSRF-Token", "Cookie")] == \
        ["Content-Type", "X-CSRF-Token", "Cookie"]
    headers = dict(puts[0]["headers"])
    assert headers["Content-Type"] == "application/json; charset=UTF-8"
    assert headers["X-CSRF-Token"] == "csrf-5f2c9a7e-demo"
    ws_tx = result.stderr.index('[wire/ws-tx] opcode=Text len=')
    http_tx = result.stderr.index("[wire/http-tx] method=PUT")
    assert ws_tx < http_tx
    assert "csrf-5f2c9a7e-demo" not in result.stderr
