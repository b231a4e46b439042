"""scripts/demo.sh against the seeded market simulator: a real, repeatable paper account."""

import os
import subprocess

import pytest

from conftest import ROOT, cli_path

pytestmark = pytest.mark.slow


def demo(*args, seed=None):
    cli_path()  # stops the run when the binary is not built
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVANE_")}
    if seed is not None:
        env["DEMO_SEED"] = seed
    return subprocess.run(["bash", str(ROOT / "scripts" / "demo.sh"), *args], capture_output=True, text=True,
                          env=env, timeout=120, cwd=ROOT)


def test_status_is_the_seeded_market_account_and_repeats():
    first = demo()
    assert first.returncode == 0, first.stderr[-2000:]
    lines = first.stdout.splitlines()
    assert lines[:3] == ["=== Account Status ===", "Account:  D1001 (D1001)", "Type:     Paper"]
    assert "Cash Balance:        76198.60" in lines and "Positions: 2" in lines
    assert demo().stdout == first.stdout, "seed 1 gives the same account every run"
    other = demo(seed="2")
    assert other.returncode == 0 and other.stdout != first.stdout


def test_lookup_shows_easy_and_hard_to_borrow():
    result = demo("lookup", "aapl", "gme")
    assert result.returncode == 0, result.stderr[-2000:]
    blocks = result.stdout.split("\n\n")
    assert blocks[0].startswith("=== AAPL ===") and "Borrow:      ETB (Easy to Borrow)" in blocks[0]
    assert blocks[1].startswith("=== GME ===") and "Borrow:      HTB (Hard to Borrow)" in blocks[1]


def test_locate_list_and_request():
    listed = demo("locate", "list")
    assert listed.returncode == 0
    assert listed.stdout.splitlines()[2].split() == ["7001", "GME", "100", "Quoted", "100", "0.0500", "5.00"]
    requested = demo("locate", "request", "AMC", "300")
    assert requested.returncode == 0, requested.stderr[-2000:]
    out = requested.stdout.splitlines()
    assert out[:5] == ["=== Short Locate Result ===", "ID:          7002", "Symbol:      AMC",
                       "Requested:   300 shares", "Status:      Quoted"]
    assert "Rate/Share:  $0.0300" in out and "Total Cost:  $9.00" in out
    assert "To accept:  quorvane-cli locate accept 7002" in out
