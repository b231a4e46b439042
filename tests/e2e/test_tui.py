"""quorvane-tui as a person sees it: the real program in a tmux pane against the
DXtrade simulator, read back with capture-pane.

Each test runs its own tmux server on a private socket. The program runs under
a shell that prints its exit status afterwards, so the pane shows whether the
terminal came back (alternate screen off, the shell's line visible). Waits poll
the pane with a deadline; the connect itself takes its fixed drains (several
seconds), so run with -n 2.
"""

import os
import pathlib
import re
import stat
import shlex
import signal
import subprocess
import time

import pytest

from conftest import ROOT, WAIT
from simulator import dxtrade_sim  # noqa: F401 - fixture

TUI = os.environ.get("QUORVANE_TUI") or str(ROOT / "build" / "tui" / "quorvane-tui")

needs_keyring = pytest.mark.skipif(
    not os.environ.get("DBUS_SESSION_BUS_ADDRESS"),
    reason="needs a session bus with a keyring (run under tests/with-keyring.sh)",
)


def write_config(home, base_url, extra="", top=""):
    path = home / "config.toml"
    path.write_text("\n".join([
        top,
        "[broker]",
        'broker_type = "dxtrade"',
        f'base_url = "{base_url}"',
        'username = "demo"',
        'password = "demo"',
        "",
        "[account]",
        "allow_live = false",
        "",
        extra,
    ]) + "\n", encoding="utf-8")
    return str(path)


class Pane:
    """One tmux server and session running quorvane-tui (or `program`) under sh."""

    def __init__(self, tmp_path, env, args, width=80, height=24, program=TUI):
        self.socket = str(tmp_path / "tmux.sock")
        self.env = env
        # No core file from the crash test; the pane works in the test's directory.
        quoted = " ".join(shlex.quote(a) for a in args)
        command = f"ulimit -c 0; {shlex.quote(program)} {quoted}; echo EXIT=$?; sleep 600"
        self.tmux("new-session", "-d", "-s", "t", "-c", str(tmp_path), "-x", str(width), "-y", str(height), "sh", "-c", command)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket, *args], env=self.env, capture_output=True, text=True,
                              timeout=30, check=True).stdout

    def capture(self, escapes=False):
        return self.tmux("capture-pane", "-p", *(["-e"] if escapes else []), "-t", "t")

    def lines(self):
        return self.capture().split("\n")

    def alternate_on(self):
        return self.tmux("display-message", "-p", "-t", "t", "#{alternate_on}").strip() == "1"

    def send(self, *keys):
        self.tmux("send-keys", "-t", "t", *keys)

    def wait_for(self, predicate, what, interval=0.1):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            text = self.capture()
            if predicate(text):
                return text
            time.sleep(interval)
        pytest.fail(f"the pane never showed {what}:\n{self.capture()}")

    def wait_text(self, needle):
        return self.wait_for(lambda text: needle in text, repr(needle))

    def program_pid(self):
        shell = int(self.tmux("display-message", "-p", "-t", "t", "#{pane_pid}").strip())
        children = pathlib.Path(f"/proc/{shell}/task/{shell}/children").read_text().split()
        return int(children[0])

    def close(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], env=self.env, capture_output=True, timeout=30)


@pytest.fixture
def pane(tmp_path, home):
    started = []

    def start(sim, args, extra_config="", top="", env=None, **size):
        full_env = {k: v for k, v in sim.env().items() if not k.startswith("QUORVANE_")}
        full_env["HOME"] = str(home)
        full_env.pop("TMUX", None)
        full_env.pop("NO_COLOR", None)
        full_env.update(env or {})
        config = write_config(home, sim.url, extra_config, top)
        p = Pane(tmp_path, full_env, ["--config", config, *args], **size)
        started.append(p)
        return p

    yield start
    for p in started:
        p.close()


def test_usage_errors_exit_2():
    result = subprocess.run([TUI, "--broker", "nasdaq"], capture_output=True, text=True, timeout=30)
    assert result.returncode == 2
    assert "--broker: nasdaq not in {dxtrade,ibkr}" in result.stderr
    result = subprocess.run([TUI, "--no-such-option"], capture_output=True, text=True, timeout=30)
    assert result.returncode == 2
    result = subprocess.run([TUI, "--help"], capture_output=True, text=True, timeout=30)
    assert result.returncode == 0
    assert result.stdout.startswith("Quorvane Trader terminal screen")


def test_installed_with_its_man_page(tmp_path):
    build = pathlib.Path(TUI).resolve().parents[1]
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix)], check=True, capture_output=True,
                   timeout=120)
    version = subprocess.run([str(prefix / "bin" / "quorvane-tui"), "--version"], capture_output=True, text=True,
                             timeout=30)
    assert version.stdout.startswith("quorvane-tui 0.9.360 (")
    assert (prefix / "share" / "man" / "man1" / "quorvane-tui.1").read_text().startswith(".TH QUORVANE-TUI 1")


def test_a_missing_configuration_is_reported_before_the_screen(tmp_path):
    missing = tmp_path / "none.toml"
    result = subprocess.run([TUI, "--config", str(missing)], capture_output=True, text=True, timeout=30)
    assert result.returncode == 1
    assert result.stderr == (f"Error loading config: config error: Config file not found: {missing}. "
                             f"Copy config.example.toml to {missing}\n")


@needs_keyring
def test_screen_layout_keys_resize_and_quit(pane, dxtrade_sim):
    p = pane(dxtrade_sim("demo"), ["aapl", "TSLA"])
    text = p.wait_text("DXtrade D1001")
    lines = p.lines()
    assert re.match(r"^ DXtrade D1001  PAPER   UNARMED  Connected +\d\d:\d\d:\d\d ET$", lines[0]), lines[0]
    assert lines[1].startswith(" Equity 25,000.00  Cash ")
    # DXtrade quotes carry no previous close: no CHG column.
    assert lines[2].startswith(">WATCH            BID        ASK       LAST      VOLUME BORROW")
    assert lines[3].startswith(">AAPL ")
    assert lines[4].startswith(" TSLA ")
    for header in ("L2 BID", "T&S TIME", " POSITIONS ", " ORDERS ", " MESSAGES "):
        assert header in text
    assert lines[23].startswith("[AAPL] / symbol")
    assert p.alternate_on()

    # A typed symbol is focused and joins the watch list after the others.
    p.send("/", "msft", "Enter")
    p.wait_for(lambda t: t.split("\n")[23].startswith("[MSFT]"), "MSFT in focus")
    assert p.lines()[5].startswith(">MSFT ")

    # Hotkeys are listed in the help; any key closes it.
    p.send("?")
    help_text = p.wait_text(" Help ")
    for binding in ("Shift+!        limit_buy qty 1", "Alt+1          limit_sell qty 1 offset 0.05",
                    "Shift+X        close_position"):
        assert binding in help_text
    p.send("x")
    p.wait_for(lambda t: " Help " not in t, "the help closed")

    # Too small, then room to spare, then back to 80x24. Out of sight no key
    # but q acts: A does not arm.
    p.tmux("resize-window", "-t", "t", "-x", "70", "-y", "20")
    p.wait_text("Terminal too small")
    assert "70x20, need at least 80x24" in p.capture()
    p.send("A")
    p.tmux("resize-window", "-t", "t", "-x", "160", "-y", "48")
    wide = p.wait_for(lambda t: len(t.split("\n")[2]) > 100, "the wide layout")
    assert " UNARMED " in wide.split("\n")[0]
    assert re.search(r"WATCH .* L2 BID .* T&S TIME", wide.split("\n")[2])
    p.tmux("resize-window", "-t", "t", "-x", "80", "-y", "24")
    p.wait_for(lambda t: t.split("\n")[2].startswith(">WATCH") and len(t.split("\n")[2]) <= 80, "80x24 again")

    p.send("q")
    p.wait_text("EXIT=0")
    assert not p.alternate_on()
    assert "DXtrade D1001" not in p.capture()


# SIGTERM stops the frame loop, which closes curses; SIGSEGV stands for a
# crash: the handler writes the terminal's restore sequences and resets its
# modes before the default action ends the process.
@needs_keyring
@pytest.mark.parametrize("sig,status", [(signal.SIGTERM, 130), (signal.SIGSEGV, 128 + signal.SIGSEGV)])
def test_a_signal_restores_the_terminal_and_no_color_is_honoured(pane, dxtrade_sim, sig, status):
    p = pane(dxtrade_sim("demo"), ["AAPL"], env={"NO_COLOR": "1"})
    p.wait_text("DXtrade D1001")
    assert not COLOUR.search(p.capture(escapes=True))
    assert " PAPER " in p.capture()
    os.kill(p.program_pid(), sig)
    p.wait_text(f"EXIT={status}")
    assert not p.alternate_on()
    # The shell's terminal answers again: what is typed echoes as typed.
    p.send("echo typed-after", "Enter")
    p.wait_text("typed-after")


COLOUR = re.compile(r"\x1b\[[0-9;]*(3[0-7]|4[0-7])m")


@needs_keyring
def test_start_up_problems_are_listed_and_colour_falls_back_to_dark(pane, dxtrade_sim):
    hotkeys = "\n".join([
        "[[hotkeys]]", 'key = "Hyper+1"', 'action = "limit_buy"', "quantity = 1",
        "[[hotkeys]]", 'key = "F5"', 'action = "fly"',
        "[[hotkeys]]", 'key = "F6"', 'action = "limit_sell"', "quantity = 100", "price_offset = 0.02",
    ])
    p = pane(dxtrade_sim("demo"), ["AAPL"], top='theme = "neon"', extra_config=hotkeys)
    text = p.wait_text("DXtrade D1001")
    assert p.lines()[23].startswith("2 hotkey(s) ignored: ? lists them")
    assert "hotkey \"F5\" (fly): unknown action; ignored" in text
    p.send("Tab", "Tab", "Tab", "j", "j", "j", "j", "j")  # scroll the log down to the oldest lines
    p.wait_text("ERROR  Unknown theme \"neon\": using dark (themes: dark, light, mono)")
    p.send("?")
    help_text = p.wait_text("Ignored at start-up")
    assert "F6             limit_sell qty 100 offset 0.02" in help_text
    assert "hotkey \"Hyper+1\" (limit_buy): unknown modifier 'Hyper'; ignored" in help_text
    assert "hotkey \"F5\" (fly): unknown action; ignored" in help_text
    assert COLOUR.search(p.capture(escapes=True))


@needs_keyring
def test_a_typed_symbol_streams_quotes_depth_and_prints_and_resumes_after_a_drop(pane, dxtrade_sim, tmp_path):
    sim = dxtrade_sim("demo", extra=["--market", "--seed", "1"])
    log = tmp_path / "tui-debug.log"
    p = pane(sim, [], extra_config=f'[tui]\ndebug_log = "{log}"\n')
    p.wait_text("DXtrade D1001")
    p.send("/", "aapl", "Enter")
    quote = re.compile(r"^>AAPL +(\d+\.\d\d) +(\d+\.\d\d) +(\d+\.\d\d) ")
    first = p.wait_for(lambda t: quote.match(t.split("\n")[3]), "a quote for AAPL").split("\n")[3]
    p.wait_for(lambda t: re.match(r"^ +\d+\.\d\d +[\d,]+ +\d +\d+\.\d\d +[\d,]+ +\d", t.split("\n")[8]),
               "a level 2 row")
    p.wait_for(lambda t: re.search(r"[-+ ]\d\d:\d\d:\d\d +\d+\.\d\d +[\d,]+ +[A-Z]+ +(ASK|BID|MID)?$",
                                   t.split("\n")[8]), "a print")
    p.wait_for(lambda t: t.split("\n")[3][:40] != first[:40], "the quote moving")

    # A drop: the top bar counts down to the retry, then connects again and
    # the quote moves again on the fresh subscriptions.
    sim.control("disconnect", {})
    p.wait_for(lambda t: re.search(r"Reconnecting \((retry in \d+ s|connecting)\)", t.split("\n")[0]),
               "the reconnecting state")
    p.wait_for(lambda t: re.search(r"connection lost \(.+\); reconnecting", t), "the connection lost line")
    p.wait_for(lambda t: " Connected " in t.split("\n")[0], "Connected again")
    p.wait_text("reconnected: quotes, depth and prints subscribed again")
    again = p.capture().split("\n")[3]
    p.wait_for(lambda t: quote.match(t.split("\n")[3]) and t.split("\n")[3][:40] != again[:40],
               "the quote moving after the reconnect")
    p.send("q")
    p.wait_text("EXIT=0")
    # The reconnect's diagnostics went to the private debug log, none over the screen.
    text = log.read_text(encoding="utf-8", errors="replace")
    assert "[connect]" in text and "[wire/ws-rx]" in text
    assert stat.S_IMODE(log.stat().st_mode) == 0o600
