"""The command line as a user meets it: grammar, exit statuses, start-up messages."""
import re
import time

import pytest


def test_no_arguments_shows_help_as_usage_error(run_cli):
    r = run_cli()
    assert r.returncode == 2
    assert r.stdout == ""
    assert "Quorvane Trader CLI" in r.stderr
    for name in ["status", "positions", "orders", "accounts", "probe-history", "order-history", "lookup", "locate"]:
        assert name in r.stderr


def test_help_lists_subcommands_in_order_on_stdout(run_cli):
    r = run_cli("--help")
    assert r.returncode == 0 and r.stderr == ""
    order = ["status", "positions", "orders", "accounts", "probe-history", "order-history", "lookup", "locate"]
    helps = ["Connect and show account status", "Connect and show open positions", "Connect and show pending orders",
             "Show accounts", "Probe trade journal and trade history endpoints (dumps raw JSON)",
             "Dump order history for a date range",
             "Look up a symbol and show instrument info (including ETB/HTB borrow status)", "Short locate operations"]
    positions = [r.stdout.index(f"  {name} ") for name in order]
    assert positions == sorted(positions)
    for h in helps:
        assert h in r.stdout
    assert "--config CONFIG" in r.stdout and "Path to config file" in r.stdout
    assert "--broker BROKER" in r.stdout and "Override broker type (dxtrade or ibkr)" in r.stdout


def test_version(run_cli):
    r = run_cli("--version")
    assert r.returncode == 0
    assert re.fullmatch(r"quorvane-cli 0\.9\.360 \([0-9a-z]+\)\n", r.stdout), r.stdout


def test_nested_help_texts(run_cli):
    r = run_cli("order-history", "--help")
    assert r.returncode == 0
    for text in ["--account ACCOUNT", "Account ID (if omitted, uses the default from config)", "--from FROM",
                 "Start date (YYYY-MM-DD). Defaults to today", "--to TO", "End date (YYYY-MM-DD). Defaults to today",
                 "--output OUTPUT", "Output format: table (default), csv, json", "table"]:
        assert text in r.stdout
    r = run_cli("locate", "request", "--help")
    for text in ["SYMBOL", "Symbol to locate", "QUANTITY", "Quantity of shares", "--destination DESTINATION",
                 "Destination (use 'locate destinations' to see options). If omitted, uses first available"]:
        assert text in r.stdout


@pytest.mark.parametrize("args", [
    ["status", "--config", "x.toml"],
    ["locate", "request", "AAPL", "abc"],
    ["locate", "request", "AAPL", "-5"],
    ["locate", "request", "AAPL", "99999999999999999999"],
    ["lookup"],
    ["bogus"],
])
def test_usage_errors_exit_2_on_stderr(run_cli, args):
    r = run_cli(*args)
    assert r.returncode == 2, r
    assert r.stdout == ""
    assert r.stderr


def test_locate_without_nested_subcommand_shows_its_help(run_cli):
    r = run_cli("locate")
    assert r.returncode == 2
    for name in ["destinations", "list", "request", "accept", "decline"]:
        assert name in r.stderr


def test_config_error_reported_before_broker_check(run_cli, tmp_path):
    missing = tmp_path / "nope.toml"
    r = run_cli("--config", str(missing), "--broker", "IBKR", "status")
    assert r.returncode == 1
    assert r.stderr == f"Error loading config: config error: Config file not found: {missing}. " \
                       f"Copy config.example.toml to {missing}\n"
    assert not missing.exists()


@pytest.mark.parametrize("xdg_config_home", ["", "relative", "/abs/conf"])
def test_default_config_path_under_xdg_config_home_else_home(run_cli, home, xdg_config_home):
    r = run_cli("status", env={"XDG_CONFIG_HOME": xdg_config_home})
    base = xdg_config_home if xdg_config_home.startswith("/") else home / ".config"
    expected = f"{base}/quorvane/config.toml"
    assert r.returncode == 1
    assert r.stderr == f"Error loading config: config error: Config file not found: {expected}. " \
                       f"Copy config.example.toml to {expected}\n"


def test_unknown_broker_override(run_cli, tmp_path):
    cfg = tmp_path / "c.toml"
    cfg.write_text('[broker]\nbase_url = "http://127.0.0.1:9"\n')
    r = run_cli("--config", str(cfg), "--broker", "IBKR", "status")
    assert r.returncode == 1
    assert r.stderr == "Unknown broker type 'IBKR' (expected: dxtrade, ibkr)\n"


def test_malformed_config_left_untouched(run_cli, tmp_path):
    cfg = tmp_path / "c.toml"
    text = '[broker]\nbase_url = "x"\nbase_url = "y"\nusername = "u"\npassword = "p"\n'
    cfg.write_text(text)
    r = run_cli("--config", str(cfg), "status")
    assert r.returncode == 1
    assert r.stderr.startswith(f"Error loading config: config error: Failed to parse {cfg}: ")
    assert cfg.read_text() == text


@pytest.mark.parametrize("override,expected", [(None, "Dxtrade"), ("ibkr", "Ibkr"), ("dxtrade", "Dxtrade")])
def test_connecting_line_names_the_chosen_broker(run_cli, tmp_path, override, expected):
    cfg = tmp_path / "c.toml"
    # Nothing listens on these ports: every connect fails fast.
    cfg.write_text('[broker]\nbase_url = "http://127.0.0.1:9"\ngateway_address = "127.0.0.1:9"\n'
                   '[broker.extra]\n')
    args = ["--config", str(cfg)] + (["--broker", override] if override else []) + ["accounts"]
    r = run_cli(*args, env={"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent"})
    assert r.returncode == 1
    assert r.stderr.startswith(f"Connecting to http://127.0.0.1:9 ({expected})...\n")
    assert "Connection failed: " in r.stderr
    assert r.stdout == ""


@pytest.mark.parametrize("args,message", [
    (["locate", "request", "GME", "0"], "Quantity must be a positive number.\n"),
    (["order-history", "-f", "2026-13-01"], "Invalid date '2026-13-01': input is out of range (expected YYYY-MM-DD)\n"),
    (["order-history", "-t", "2026-13-01"], "Invalid date '2026-13-01': input is out of range\n"),
    (["order-history", "-o", "xml"], "Unknown output format 'xml' (expected: table, csv, json)\n"),
    (["order-history", "-f", "2024-03-10", "-t", "2024-03-09"],
     "Invalid date range: it ends at 2024-03-10 04:59:59.999 UTC, before it starts at 2024-03-10 05:00:00 UTC\n"),
])
def test_bad_values_are_usage_errors_before_anything_connects(run_cli, tmp_path, args, message):
    # The configuration names a broker that would take seconds to fail; none is asked.
    cfg = tmp_path / "c.toml"
    cfg.write_text('[broker]\nbase_url = "http://127.0.0.1:9"\n')
    started = time.monotonic()
    r = run_cli("--config", str(cfg), *args)
    assert (r.returncode, r.stderr, r.stdout) == (2, message, "")
    assert time.monotonic() - started < 2
