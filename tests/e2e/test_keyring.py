"""Plain-text credentials in the configuration file move into the desktop
keyring: a real gnome-keyring-daemon when run under tests/with-keyring.sh."""
import fcntl
import os
import shutil
import subprocess
import time

import pytest

CONFIG = '[broker]\nbase_url = "http://127.0.0.1:9"\nusername = "bob"\npassword = "pw-S3cr3t"\n'

needs_test_keyring = pytest.mark.skipif(
    not os.environ.get("DBUS_SESSION_BUS_ADDRESS") or not os.environ.get("QUORVANE_TEST_KEYRING")
    or not shutil.which("secret-tool"),
    reason="needs the private test keyring of tests/with-keyring.sh and secret-tool")


def secret_tool(*args):
    return subprocess.run(["secret-tool", *args], capture_output=True, text=True, timeout=10)


@pytest.fixture
def real_entries():
    """Exclusive use of the entries "username" and "password" of service
    "quorvane" (the unit tests take the same lock), cleared before and after."""
    path = os.path.join(os.environ.get("XDG_RUNTIME_DIR", "/tmp"), "quorvane-keyring-tests.lock")
    with open(path, "a+") as lock:
        deadline = time.monotonic() + 60
        while True:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    pytest.fail("could not take the keyring test lock")
                time.sleep(0.02)
        secret_tool("clear", "service", "quorvane")
        yield
        secret_tool("clear", "service", "quorvane")


@needs_test_keyring
def test_load_moves_credentials_into_the_keyring(run_cli, tmp_path, real_entries):
    cfg = tmp_path / "config.toml"
    cfg.write_text(CONFIG)
    r = run_cli("--config", str(cfg), "accounts")
    assert "pw-S3cr3t" not in r.stdout + r.stderr
    text = cfg.read_text()
    assert "username" not in text and "password" not in text, text
    assert 'base_url = "http://127.0.0.1:9"' in text
    assert secret_tool("lookup", "service", "quorvane", "username", "username").stdout == "bob"
    assert secret_tool("lookup", "service", "quorvane", "username", "password").stdout == "pw-S3cr3t"
    listing = secret_tool("search", "--all", "service", "quorvane", "username", "password")
    assert "label = quorvane password\n" in listing.stdout + listing.stderr


def test_unreachable_keyring_leaves_the_file_alone(run_cli, tmp_path):
    cfg = tmp_path / "config.toml"
    cfg.write_text(CONFIG)
    started = time.monotonic()
    r = run_cli("--config", str(cfg), "accounts", env={"DBUS_SESSION_BUS_ADDRESS": ""})
    assert time.monotonic() - started < 10
    assert "pw-S3cr3t" not in r.stdout + r.stderr
    assert cfg.read_text() == CONFIG
