"""Shared fixtures: the built binary and a throwaway HOME per test."""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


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
