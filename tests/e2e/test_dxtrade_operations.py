"""The DXtrade handle's REST operations driven by the real binary: lookup,
locate accept / decline and the failure paths of order-history.

Like the connect tests these need the private keyring (tests/with-keyring.sh)
and wait for the connect's fixed drains.
"""

import os

import pytest

from simulator import dxtrade_sim  # noqa: F401 - fixture

pytestmark = pytest.mark.skipif(
    not os.environ.get("DBUS_SESSION_BUS_ADDRESS"),
    reason="needs a session bus with a keyring (run under tests/with-keyring.sh)",
)


def run_against(run_cli, home, sim, *command):
    config = home / "config.toml"
    config.write_text(
        "[broker]\nbroker_type = \"dxtrade\"\n"
        f"base_url = \"{sim.url}/\"\nusername = \"demo\"\npassword = \"demo\"\n\n"
        "[account]\nallow_live = false\n",
        encoding="utf-8")
    return run_cli("--config", str(config), *command, env=sim.env(), timeout=90)


def requests_to(sim, path):
    return [r for r in sim.http_requests() if r["path"] == path]


def test_lookup_shows_suggestion_and_borrow_flag(run_cli, home, dxtrade_sim):
    sim = dxtrade_sim("demo", tls=True)
    result = run_against(run_cli, home, sim, "lookup", "gme", "nope")
    assert result.returncode == 0, result.stderr
    assert result.stdout == ("=== GME ===\nDescription: GameStop Corp.\nType:        STOCK\nExchange:    NYSE\n"
                             "Borrow:      HTB (Hard to Borrow)\nPrice Incr:  0.01\nMarket Open: Yes\n\n")
    assert "No results for 'NOPE'\n" in result.stderr
    searches = requests_to(sim, "/api/suggest/multiasset")
    assert [r["query"] for r in searches] == [
        f"text={s}&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE" for s in ("GME", "NOPE")]
    info = requests_to(sim, "/api/instruments/info")
    assert [r["query"] for r in info] == ["symbol=GME&timezoneOffset=-300&withExDividends=true"]
    # The REST calls carry the session: cookies of the login and the page's token.
    headers = dict(info[0]["headers"])
    assert "JSESSIONID=sess-1" in headers["Cookie"]
    assert headers["X-CSRF-Token"] == "csrf-5f2c9a7e-demo"
    assert headers["X-Atmosphere-tracking-id"] != ""
    assert "csrf-5f2c9a7e-demo" not in result.stderr and "sess-1" not in result.stderr


def test_locate_accept_and_decline(run_cli, home, dxtrade_sim):
    sim = dxtrade_sim("demo")
    accepted = run_against(run_cli, home, sim, "locate", "accept", "SL-7001")
    assert accepted.returncode == 0, accepted.stderr
    assert accepted.stdout == "Locate SL-7001 accepted.\n"
    assert [r["query"] for r in requests_to(sim, "/api/shortlocate/accept")] == [
        "accountId=D1001&shortLocateOrderId=SL-7001"]
    assert "[sls] accept response (200): " in accepted.stderr

    failing = dxtrade_sim("ops-errors")
    declined = run_against(run_cli, home, failing, "locate", "decline", "SL-2")
    assert declined.returncode == 1
    assert "Failed to decline locate SL-2: HTTP error: Short locate decline failed: HTTP 403\n" in declined.stderr


def test_order_history_request_failure_is_reported(run_cli, home, dxtrade_sim):
    sim = dxtrade_sim("ops-errors")
    result = run_against(run_cli, home, sim, "order-history", "--from", "2026-12-01", "--to", "2026-12-02")
    assert result.returncode == 1
    assert "Request failed: HTTP error: HTTP 500 from " + sim.url + "/api/orders/historyToOrders?from=" \
        in result.stderr
    assert result.stderr.rstrip().endswith(": boom"), result.stderr[-300:]


def test_order_history_account_switch_refused(run_cli, home, dxtrade_sim):
    sim = dxtrade_sim("switch-refused")
    result = run_against(run_cli, home, sim, "order-history", "--account", "D1002")
    assert result.returncode == 1
    # The connect's own switch is lenient; the command's switch is not.
    assert "[auth] switch_account got 403 for account D1001: forbidden\n" in result.stderr
    assert ("Failed to switch to account D1002: HTTP error: HTTP 403 from "
            f"{sim.url}/api/accounts/switch?accountId=D1002: forbidden\n") in result.stderr
    assert requests_to(sim, "/api/orders/historyToOrders") == []
