"""Decode throughput against CPython json.loads, measured in alternating pairs.

Usage: paired_p1.py DECODE_BENCH FRAMES_DIR [--pairs N] [--slice SECONDS]

On a shared machine the speed of both sides moves from moment to moment, so a
figure of ours and one of Python's taken minutes apart say little about their
ratio. Here one slice of ours (the bench binary in --serve mode, kept running)
and one slice of Python's json.loads (in this process) run back to back on the
same bytes, ours, Python, ours, Python ..., and each pair gives one ratio; the
report is the median ratio with its quartiles and extremes. Time is process CPU
time on both sides (a process waiting for a core is not charged), the wall-clock
ratio is printed beside it. Python's work is py_baseline.py's: json.loads on
every piece of the frame split at '|', skipping length prefixes and the
tracking id.

The same pairing checks that cost is linear in size: decoding a frame of N
orders against one of 250 orders, the throughput ratio stays near 1 (both
sides slow down once a frame's working set leaves the caches, so the ratio
against json.loads on the same large frame is printed too).
"""
import json
import statistics
import subprocess
import sys
import time


def python_pass(text):
    for piece in text.split("|"):
        if not piece or piece.isdigit() or len(piece) == 36:
            continue
        json.loads(piece)


def write_orders_frame(directory, count):
    """One ORDERS message of `count` orders, as decode_bench.cpp's orders_frame writes it."""
    orders = ",".join(
        '{"account":null,"orderId":%d,"orderCode":"OC%d","version":3,"type":"LIMIT","status":"WORKING",'
        '"finalStatus":false,"tif":"DAY","legs":[{"instrument":"AAPL","price":187.25,"legRatio":1,"quantity":100}],'
        '"instruments":{"AAPL":{"id":12345}},"orderChainId":%d,"quantity":-100,"limitPrice":187.25,'
        '"averagePrice":null,"createdTime":1714572187123}' % (100000 + i, i, 900000 + i) for i in range(count))
    message = '{"type":"ORDERS","accountId":"ACC1","body":[' + orders + "]}"
    path = f"{directory}/orders_{count}.txt"
    with open(path, "w", encoding="utf-8") as out:
        out.write(f"{len(message)}|{message}|")
    return path


class Ours:
    def __init__(self, binary):
        self.proc = subprocess.Popen([binary, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().split()
        if not answer or answer[0] == "error":
            sys.exit(f"decode bench refused: {line}")
        return answer

    def run(self, name, seconds):
        cpu_bps, wall_bps, _reps = self.ask(f"run {name} {seconds}")
        return float(cpu_bps), float(wall_bps)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def python_rate(text, size, seconds):
    cpu0, wall0 = time.process_time(), time.perf_counter()
    passes = 0
    while True:
        python_pass(text)
        passes += 1
        cpu = time.process_time() - cpu0
        if cpu >= seconds:
            break
    wall = time.perf_counter() - wall0
    return size * passes / cpu, size * passes / wall


def spread(ratios):
    q = statistics.quantiles(ratios, n=4) if len(ratios) >= 2 else [ratios[0]] * 3
    return f"IQR {q[0]:.2f}-{q[2]:.2f}, min {min(ratios):.2f}, max {max(ratios):.2f}"


def main():
    args = sys.argv[1:]
    pairs, slice_s = 21, 0.1
    if "--pairs" in args:
        i = args.index("--pairs")
        pairs = int(args[i + 1])
        del args[i:i + 2]
    if "--slice" in args:
        i = args.index("--slice")
        slice_s = float(args[i + 1])
        del args[i:i + 2]
    binary, frames = args
    ours = Ours(binary)
    try:
        for name in ("orders", "quotes"):
            path = f"{frames}/{name}_frame.txt"
            text = open(path, encoding="utf-8").read()
            size = len(text.encode())
            ours.ask(f"load {name} {path}")
            ours.run(name, slice_s)  # warm-up: caches, allocator, the tape's first growth
            python_rate(text, size, slice_s)
            cpu_ratios, wall_ratios, ours_mb, py_mb = [], [], [], []
            for _ in range(pairs):
                o_cpu, o_wall = ours.run(name, slice_s)
                p_cpu, p_wall = python_rate(text, size, slice_s)
                cpu_ratios.append(o_cpu / p_cpu)
                wall_ratios.append(o_wall / p_wall)
                ours_mb.append(o_cpu / 1e6)
                py_mb.append(p_cpu / 1e6)
            print(f"{name}_frame: ratio median {statistics.median(cpu_ratios):.2f}x ({spread(cpu_ratios)}; "
                  f"{pairs} pairs); ours median {statistics.median(ours_mb):.1f} MB/s, json.loads median "
                  f"{statistics.median(py_mb):.1f} MB/s; wall-clock ratio median {statistics.median(wall_ratios):.2f}x")
        base_count, counts = 250, (1000, 4000, 16000, 64000)
        base_path = write_orders_frame(frames, base_count)
        ours.ask(f"load n{base_count} {base_path}")
        for count in counts:
            path = write_orders_frame(frames, count)
            text = open(path, encoding="utf-8").read()
            size = len(text.encode())
            ours.ask(f"load n{count} {path}")
            ours.run(f"n{count}", slice_s)
            growth, against_python = [], []
            for _ in range(max(5, pairs // 4)):
                big, _ = ours.run(f"n{count}", 2 * slice_s)
                small, _ = ours.run(f"n{base_count}", 2 * slice_s)
                py, _ = python_rate(text, size, 2 * slice_s)
                growth.append(big / small)
                against_python.append(big / py)
            print(f"scaling: {count} orders ({size / 1e6:.1f} MB): throughput against {base_count} orders median "
                  f"{statistics.median(growth):.2f} ({spread(growth)}; 1.00 is linear); against json.loads on the "
                  f"same frame median {statistics.median(against_python):.2f}x")
    finally:
        ours.close()


if __name__ == "__main__":
    main()
