"""Medians, ratios and a chart from bench/rounds' results.txt."""
import statistics
import subprocess
import sys
from pathlib import Path

results, out = Path(sys.argv[1]), Path(sys.argv[2])
figures = {}  # (tool, metric) -> [values]
for line in results.read_text().splitlines():
    fields = dict(word.split("=", 1) for word in line.split())
    tool = fields.pop("tool")
    fields.pop("round")
    for metric, value in fields.items():
        figures.setdefault((tool, metric), []).append(float(value))

tools = ["device-console", "nc", "socat"]
# metric, heading, unit scale, better, target for the client's ratio to each peer
metrics = [
    ("mb_per_s", "throughput, MB/s", 1, "higher", ">= 1.2x nc, >= 2x socat"),
    ("cpu_s_per_gib", "CPU s per GiB", 1, "lower", "<= 0.85x nc"),
    ("p50_us", "latency p50, us", 1, "lower", "<= 1.0x nc, <= 0.8x socat"),
    ("p99_us", "latency p99, us", 1, "lower", "<= 1.0x nc, <= 0.8x socat"),
    ("idle_cpu_pct", "idle CPU, % of a core", 1, "lower", "< 0.1 %"),
    ("peak_rss_kib", "peak RSS, MiB", 1 / 1024, "lower", "<= 4 MiB"),
    ("syscalls_per_mib", "system calls per MiB", 1, "lower", "(strace, 64 MiB burst)"),
]
median = {(t, m): statistics.median(figures[(t, m)]) for t in tools for m, *_ in metrics}
rounds = len(figures[("device-console", "mb_per_s")])

rows = ["| figure | device-console | nc | socat | vs nc | vs socat | target |",
        "|---|---|---|---|---|---|---|"]
for metric, heading, scale, _, target in metrics:
    values = [median[(t, metric)] * scale for t in tools]
    ratios = [f"{values[0] / v:.2f}x" if v else "n/a (peer at 0)" for v in values[1:]]
    cells = [f"{v:.3f}" if v < 10 else f"{v:.1f}" for v in values]
    rows.append(f"| {heading} | " + " | ".join(cells) +
                f" | {ratios[0]} | {ratios[1]} | {target} |")
table = "\n".join(rows)
header = f"Medians of {rounds} interleaved rounds; ratios are device-console's figure over the peer's.\n"
(out / "table.md").write_text(header + "\n" + table + "\n")
print()
print(header)
print(table)

data = out / "chart.dat"
with data.open("w") as f:
    for t in tools:
        f.write(t + " " + " ".join(str(median[(t, m)] * s) for m, _, s, *_ in metrics) + "\n")
plots = []
for i, (metric, heading, _, better, _) in enumerate(metrics):
    plots.append(f'set title "{heading} ({better} is better)"\n'
                 f'plot "{data}" using {i + 2}:xtic(1) with boxes notitle lc rgb "#4477aa"')
script = f"""set terminal pngcairo size 1600,700 font ",10"
set output "{out / 'chart.png'}"
set style fill solid 0.8
set boxwidth 0.6
set yrange [0:*]
set grid ytics
set multiplot layout 2,4 title "device-console vs nc vs socat (medians of {rounds} rounds)"
""" + "\n".join(plots) + "\nunset multiplot\n"
subprocess.run(["gnuplot"], input=script, text=True, check=True)
print(f"\nchart: {out / 'chart.png'}")
