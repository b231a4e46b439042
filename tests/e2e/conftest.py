"""Shared fixtures: the built binary and a throwaway HOME per test."""
import os
import pathlib
import subprocess
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
# Runs a command in a private D-Bus session with an unlocked gnome-keyring of its own.
WITH_KEYRING = ROOT / "tests" / "with-keyring.sh"
WAIT = 60.0  # the longest a test waits for what it expects to see


def wait_until(probe, what, timeout=WAIT):
    """Polls `probe()` until it returns something true; that value."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"never saw {what}")
        time.sleep(0.1)


def cli_path() -> str:
    path = os.environ.get("QUORVANE_CLI") or str(ROOT / "build" / "cli" / "quorvane-cli")
    if not os.access(path, os.X_OK):
        pytest.exit(f"quorvane-cli not built at {path} (set QUORVANE_CLI)", returncode=1)
    return path


@pytest.fixture
def home(tmp_path):
    """An empty HOME so nothing of the developer's own configuration leaks in."""
    h = tmp_path / "home"
    h.mkdir()
    return h


@pytest.fixture
def run_cli(home):
    """Runs the binary as a user would; returns the CompletedProcess."""

    def run(*args, env=None, timeout=120, input=None):
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVANE_")}
        full_env["HOME"] = str(home)
        if env:
            full_env.update(env)
        return subprocess.run([cli_path(), *args], capture_output=True, text=True, env=full_env,
                              timeout=timeout, input=input)

    return run


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: waits out a command's listening window (run in parallel, -n 8)")
    _own_worker_keyring()


def pytest_unconfigure(config):
    if _worker_keyring is not None:
        _worker_keyring.stdin.close()
        _worker_keyring.wait(timeout=30)


# Every xdist worker gets a keyring of its own: gnome-keyring-daemon reloads a
# collection whose file another client's write changed, and while it does the
# "default" alias reads "/", so a test storing credentials could fail a lookup
# of a test running beside it on a shared daemon.
_worker_keyring = None


def _own_worker_keyring():
    global _worker_keyring
    if not os.environ.get("PYTEST_XDIST_WORKER") or os.environ.get("QUORVANE_TEST_KEYRING") != "1":
        return
    # The child prints its bus address, then lives until this worker closes its stdin.
    hold = "import os, sys; print(os.environ['DBUS_SESSION_BUS_ADDRESS'], flush=True); sys.stdin.read()"
    _worker_keyring = subprocess.Popen(
        ["sh", str(WITH_KEYRING), "/usr/bin/python3", "-c", hold],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    address = _worker_keyring.stdout.readline().strip()
    if not address:
        raise RuntimeError("tests/with-keyring.sh gave this worker no keyring")
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = address
