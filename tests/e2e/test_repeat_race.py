"""The repeat guard holds when two runs send the same order at the same
moment, each connecting itself or both through the agent: of each pair of
identical orders started together, exactly one reaches the broker, the other
is refused as a repeat and exits 1.
"""

import json
import os
import subprocess

import pytest

from conftest import cli_path
from simulator import dxtrade_sim  # noqa: F401 - fixture
from test_agent import agent  # noqa: F401 - fixture
from test_trading_dxtrade import dxtrade_config

pytestmark = [
    pytest.mark.skipif(not os.environ.get("DBUS_SESSION_BUS_ADDRESS"),
                       reason="needs a session bus with a keyring (run under tests/with-keyring.sh)"),
    pytest.mark.slow,
]

PAIRS = 20
AT_ONCE = 5  # pairs started together; each direct run connects first (about 8 s)
RUN_TIMEOUT = 60


@pytest.mark.parametrize("through_agent", [False, True], ids=["direct", "agent"])
def test_identical_orders_started_together_reach_the_broker_once(dxtrade_sim, agent, home, tmp_path,  # noqa: F811
                                                                 through_agent):
    sim = dxtrade_sim("demo", extra=["--market", "--seed", "3"])
    sim.control("pause")
    sim.control("price", {"symbol": "GME", "price": 20.0, "bid": 20.0, "ask": 20.01})
    config = dxtrade_config(home, sim)
    env = {k: v for k, v in sim.env().items() if not k.startswith("QUORVANE_")}
    env.update(HOME=str(home), XDG_STATE_HOME=str(tmp_path / "state"), XDG_RUNTIME_DIR=str(agent.socket.parent.parent))
    # The first run migrates the credentials into the keyring; after it the configuration stays as it is.
    first = subprocess.run([cli_path(), "--config", config, "status"], env=env, capture_output=True, text=True,
                           timeout=RUN_TIMEOUT)
    assert first.returncode == 0, first.stderr[-2000:]
    if through_agent:
        agent.start(config, env)

    results = {}
    for wave in range(0, PAIRS, AT_ONCE):
        running = []
        for quantity in range(wave + 1, wave + AT_ONCE + 1):  # one order per pair, its quantity its name
            args = [cli_path(), "--config", config, "buy", "GME", str(quantity), "--limit", "19.9", "--yes"]
            running += [(quantity, subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                                    text=True)) for _ in range(2)]
        for quantity, proc in running:
            out, err = proc.communicate(timeout=RUN_TIMEOUT)
            results.setdefault(quantity, []).append((proc.returncode, err))
            assert ("Through the agent" in err) == through_agent, err[-1500:]

    posted = [json.loads(r["body"])["quantity"] for r in sim.http_requests()
              if r["method"] == "POST" and r["path"] == "/api/orders/single"]
    for quantity in range(1, PAIRS + 1):
        assert posted.count(quantity) == 1, (quantity, posted, [err[-1500:] for _, err in results[quantity]])
        codes = sorted(code for code, _ in results[quantity])
        assert codes == [0, 1], (quantity, [[l for l in err.splitlines() if not l.startswith("[")][-4:] for _, err in results[quantity]])
        refused = next(err for code, err in results[quantity] if code == 1)
        assert "Refused: The same order (BUY " + str(quantity) + " GME LIMIT) was sent" in refused, refused[-1500:]
