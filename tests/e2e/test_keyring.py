"""Plain-text credentials in the configuration file move into the desktop
keyring: a real gnome-keyring-daemon of the test's own (tests/with-keyring.sh)."""
import shutil
import subprocess
import time

import pytest

from conftest import WITH_KEYRING, cli_path

CONFIG = '[broker]\nbase_url = "http://127.0.0.1:9"\nusername = "bob"\npassword = "pw-S3cr3t"\n'

needs_keyring_tools = pytest.mark.skipif(
    not all(shutil.which(tool) for tool in ("dbus-run-session", "gnome-keyring-daemon", "secret-tool")),
    reason="needs dbus-run-session, gnome-keyring-daemon and secret-tool")


@needs_keyring_tools
def test_load_moves_credentials_into_the_keyring(tmp_path):
    # A keyring of its own: the suite's other tests keep their credentials in
    # the same entries of the shared one, and run beside this test.
    cfg = tmp_path / "config.toml"
    cfg.write_text(CONFIG)
    out = tmp_path / "out"
    script = (
        '"$1" --config "$2" accounts >"$3/cli" 2>&1 || true\n'
        'secret-tool lookup service quorvane username username >"$3/username"\n'
        'secret-tool lookup service quorvane username password >"$3/password"\n'
        'secret-tool search --all service quorvane username password >"$3/listing" 2>&1\n')
    out.mkdir()
    done = subprocess.run(["sh", str(WITH_KEYRING), "sh", "-c", script, "sh", cli_path(), str(cfg), str(out)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "pw-S3cr3t" not in (out / "cli").read_text()
    text = cfg.read_text()
    assert "username" not in text and "password" not in text, text
    assert 'base_url = "http://127.0.0.1:9"' in text
    assert (out / "username").read_text() == "bob"
    assert (out / "password").read_text() == "pw-S3cr3t"
    assert "label = quorvane password\n" in (out / "listing").read_text()


def test_unreachable_keyring_leaves_the_file_alone(run_cli, tmp_path):
    cfg = tmp_path / "config.toml"
    cfg.write_text(CONFIG)
    started = time.monotonic()
    r = run_cli("--config", str(cfg), "accounts", env={"DBUS_SESSION_BUS_ADDRESS": ""})
    assert time.monotonic() - started < 10
    assert "pw-S3cr3t" not in r.stdout + r.stderr
    assert cfg.read_text() == CONFIG
