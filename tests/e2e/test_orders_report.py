"""The orders report reads each column on its own: the first leg's value, else
the order's own, else 0 - also for orders pushed before the accounts (held in
the state until their account becomes current)."""

import os

import pytest

from simulator import dxtrade_sim  # noqa: F401 - fixture
from test_dxtrade_connect import connect_run

pytestmark = pytest.mark.skipif(
    not os.environ.get("DBUS_SESSION_BUS_ADDRESS"),
    reason="needs a session bus with a keyring (run under tests/with-keyring.sh)",
)


def test_each_column_falls_back_on_its_own(run_cli, home, dxtrade_sim):
    sim = dxtrade_sim("orders-legs")
    result = connect_run(run_cli, home, sim, ["orders"])
    assert result.returncode == 0, result.stderr
    row = "{:<10} {:>6} {:>8} {:>8} {:>10} {:>10}\n"
    assert result.stdout == (
        row.format("Symbol", "Side", "Type", "Qty", "Price", "Status") + "-" * 57 + "\n"
        + row.format("IBM", "SELL", "LIMIT", "7.0", "0.00", "WORKING")
        + row.format("MSFT", "BUY", "LIMIT", "40.0", "410.50", "WORKING")
        + row.format("NVDA", "BUY", "MARKET", "3.0", "0.00", "WORKING")
    )
