#!/usr/bin/python3
"""The agent against a direct run, on the bundled DXtrade simulator (demo).

Measures, in one run: the median wall-clock of `status` run directly and
answered by the agent, and their ratio; the median wall-clock of a market
`buy --yes` run directly and on the agent's connection, from start to the
printed fill; the agent's CPU while idle and while ten symbols stream to a
`quote --watch` on it; its resident memory before and after 10,000 state
requests; 50 clients asking at once.

Usage (needs the private keyring): sh tests/with-keyring.sh /usr/bin/python3 bench/agent_bench.py [BUILD_DIR]
"""

import json
import os
import socket
import statistics
import subprocess
import threading
import time

from rig import Rig, arguments, simulator

COLD_RUNS, WARM_RUNS = 5, 50
BUY_COLD_RUNS, BUY_WARM_RUNS = 3, 15
STREAMED = ["AAPL", "MSFT", "TSLA", "NVDA", "GME", "AMC", "AMZN", "GOOGL", "META", "NFLX"]


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def ask(path, request):
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(10)
        s.connect(path)
        s.sendall(json.dumps(request).encode() + b"\n")
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            data += chunk
    return json.loads(data)


def main():
    build = arguments(__doc__).parse_args().build
    with simulator() as sim, Rig.dxtrade(build, sim) as rig:
        run = rig.run
        started = json.loads(run("--json", "agent", "start")[1].stdout)
        pid = started["pid"]
        sock = started["socket"]
        cold = [run("--no-agent", "status")[0] for _ in range(COLD_RUNS)]
        warm = []
        for _ in range(WARM_RUNS):
            took, r = run("status")
            assert "Answered by the agent" in r.stderr
            warm.append(took)
        cold_median, warm_median = statistics.median(cold), statistics.median(warm)
        print(f"status direct: median {cold_median * 1000:.0f} ms over {COLD_RUNS} runs")
        print(f"status warm:   median {warm_median * 1000:.1f} ms over {WARM_RUNS} runs "
              f"(min {min(warm) * 1000:.1f}, max {max(warm) * 1000:.1f})")
        print(f"ratio:         {cold_median / warm_median:.0f}x")

        before = cpu_seconds(pid)
        time.sleep(20)
        print(f"agent CPU idle (market walking, no quote subscriptions): "
              f"{(cpu_seconds(pid) - before) / 20 * 100:.2f} % of a core over 20 s")

        # Each buy a different quantity: the repeat guard refuses the same order within 10 s.
        buy_cold = [run("--no-agent", "buy", "AMC", str(1 + i), "--yes")[0] for i in range(BUY_COLD_RUNS)]
        buy_warm = []
        for i in range(BUY_WARM_RUNS):
            took, r = run("buy", "AMC", str(10 + i), "--yes")
            assert "Through the agent" in r.stderr and " is COMPLETED: filled " in r.stdout, r.stderr
            buy_warm.append(took)
        print(f"buy --yes direct: median {statistics.median(buy_cold) * 1000:.0f} ms over {BUY_COLD_RUNS} runs")
        print(f"buy --yes warm:   median {statistics.median(buy_warm) * 1000:.0f} ms over {BUY_WARM_RUNS} runs "
              f"(min {min(buy_warm) * 1000:.0f}, max {max(buy_warm) * 1000:.0f})")

        watch = subprocess.Popen([rig.cli, "--config", rig.config, "quote", "--watch", *STREAMED], env=rig.env,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        lines = 0
        try:
            time.sleep(5)  # subscribed and streaming
            before = cpu_seconds(pid)
            time.sleep(20)
            streaming = (cpu_seconds(pid) - before) / 20 * 100
        finally:
            watch.send_signal(2)
            out = watch.communicate(timeout=30)[0]
            lines = len(out.splitlines())
        print(f"agent CPU, ten symbols streaming to a quote --watch: {streaming:.2f} % of a core over 20 s "
              f"({lines} quote lines printed)")

        identity = {"broker": "dxtrade", "server": sim.url + "/", "account": None, "allowLive": False}
        rss_before = rss_kib(pid)
        start = time.monotonic()
        for _ in range(10_000):
            assert ask(sock, {"op": "state", "identity": identity})["ok"]
        took = time.monotonic() - start
        rss_after = rss_kib(pid)
        print(f"10,000 state requests: {took:.1f} s ({took / 10_000 * 1e6:.0f} us each); RSS {rss_before} KiB "
              f"before, {rss_after} KiB after ({(rss_after - rss_before) / rss_before * 100:+.1f} %)")

        answered = []
        barrier = threading.Barrier(50)

        def client():
            barrier.wait()
            answered.append(ask(sock, {"op": "state", "identity": identity})["ok"])

        threads = [threading.Thread(target=client) for _ in range(50)]
        start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        print(f"50 clients at once: {sum(answered)} of 50 answered in {(time.monotonic() - start) * 1000:.0f} ms")


if __name__ == "__main__":
    main()
