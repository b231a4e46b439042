"""What the Python benches share: the command line ([BUILD_DIR]), the two rigs
in market mode and paused, a configuration with a private runtime and state
directory (so its agent meets no other), and the run of the IBKR and the
DXtrade half of a bench.

The rigs are the end-to-end tests' own (tests/e2e): the DXtrade simulator and
the fake TWS, configured as the tests configure them.
"""

import argparse
import contextlib
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from simulator import Simulator  # noqa: E402
from test_trading_dxtrade import dxtrade_config_text  # noqa: E402
from test_trading_ibkr import MarketTws, ibkr_config_text  # noqa: E402


def arguments(doc):
    """A parser taking [BUILD_DIR] (default: the repository's build), its help the bench's docstring."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"), help="the build directory")
    return parser


@contextlib.contextmanager
def simulator():
    """The DXtrade simulator in market mode (seed 1, the demo account)."""
    sim = Simulator("demo", extra=["--market", "--seed", "1"]).start()
    try:
        yield sim
    finally:
        sim.stop()


@contextlib.contextmanager
def tws():
    """The fake TWS in market mode (seed 4)."""
    fake = MarketTws(pathlib.Path(tempfile.mkdtemp(prefix="bench-tws-")))
    try:
        yield fake
    finally:
        fake.stop()


@contextlib.contextmanager
def paused_simulator(symbol, **touch):
    """simulator(), paused, `symbol` at `touch` (price, bid, ask...)."""
    with simulator() as sim:
        sim.control("pause")
        sim.control("price", {"symbol": symbol, **touch})
        yield sim


@contextlib.contextmanager
def paused_tws(symbol, **touch):
    """tws(), paused, `symbol` at `touch` (price, bid, ask...)."""
    with tws() as fake:
        fake.control(op="pause")
        fake.control(op="price", symbol=symbol, **touch)
        yield fake


class Rig:
    """`config_text` in a work directory of its own, with a private runtime directory (0700) and state directory
    over `env` (default: this process's); run() times a command on it; leaving the block stops its agent."""

    def __init__(self, build, config_text, env=None):
        self.cli = os.path.join(build, "cli", "quorvane-cli")
        self.work = tempfile.mkdtemp(prefix="bench-rig-")
        runtime = os.path.join(self.work, "runtime")
        os.mkdir(runtime, 0o700)
        self.config = os.path.join(self.work, "config.toml")
        with open(self.config, "w") as f:
            f.write(config_text)
        self.env = {**(os.environ if env is None else env), "XDG_RUNTIME_DIR": runtime,
                    "XDG_STATE_HOME": os.path.join(self.work, "state")}

    @classmethod
    def dxtrade(cls, build, sim, extra=""):
        return cls(build, dxtrade_config_text(sim, extra), sim.env())

    @classmethod
    def ibkr(cls, build, fake, **text):
        return cls(build, ibkr_config_text(fake.port, **text))

    def run(self, *args):
        """(wall seconds, the finished process) of one command on the rig; a failed command ends the bench."""
        start = time.perf_counter()
        r = subprocess.run([self.cli, "--config", self.config, *args], capture_output=True, text=True, env=self.env,
                           timeout=120)
        took = time.perf_counter() - start
        if r.returncode != 0:
            raise SystemExit(f"{' '.join(args)}: exit {r.returncode}: {r.stderr[-2000:]}")
        return took, r

    def __enter__(self):
        return self

    def __exit__(self, *_):
        subprocess.run([self.cli, "--config", self.config, "agent", "stop"], capture_output=True, env=self.env,
                       timeout=30)


def run_halves(doc, ibkr, dxtrade):
    """The bench's main: the machine line, then ibkr(build) and, with a session bus, dxtrade(build)."""
    build = arguments(doc).parse_args().build
    print(f"machine: {os.cpu_count()} cores, load average {open('/proc/loadavg').read().split()[:3]}")
    ibkr(build)
    if os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        dxtrade(build)
    else:
        print("DXtrade: skipped (run under tests/with-keyring.sh)")
