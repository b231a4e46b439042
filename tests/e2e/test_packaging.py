"""`cmake --install` puts the binary, the man page and the completions where users expect them."""
import pathlib
import subprocess

from conftest import cli_path


def test_install_layout(tmp_path):
    build = pathlib.Path(cli_path()).resolve().parents[1]
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix)], check=True, capture_output=True,
                   timeout=120)
    binary = prefix / "bin" / "quorvane-cli"
    assert subprocess.run([str(binary), "--version"], capture_output=True, text=True,
                          timeout=30).stdout.startswith("quorvane-cli 0.9.360 (")
    man = prefix / "share" / "man" / "man1" / "quorvane-cli.1"
    assert man.read_text().startswith(".TH QUORVANE-CLI 1")
    agent = prefix / "bin" / "quorvane-agent"
    assert subprocess.run([str(agent), "--version"], capture_output=True, text=True,
                          timeout=30).stdout.startswith("quorvane-agent 0.9.360 (")
    assert (prefix / "share" / "man" / "man1" / "quorvane-agent.1").read_text().startswith(".TH QUORVANE-AGENT 1")
    unit = (prefix / "lib" / "systemd" / "user" / "quorvane-agent.service").read_text()
    assert "\nExecStart=quorvane-agent\n" in unit
    bash_completion = prefix / "share" / "bash-completion" / "completions" / "quorvane-cli"
    subprocess.run(["bash", "-n", str(bash_completion)], check=True, timeout=30)
    assert (prefix / "share" / "zsh" / "vendor-completions" / "_quorvane-cli").read_text().startswith("#compdef")
    doc = prefix / "share" / "doc"
    assert sorted(p.name for p in doc.iterdir()) == ["quorvane-cli"]
    assert (doc / "quorvane-cli" / "config.example.toml").is_file()
