"""Tables and a chart from bench/rounds' figures: median [min-max] per placement.

  report.py RESULTS OUT   results.txt gives table.md and chart.png, batch.txt gives batch.md

A ratio to a peer is taken round by round, in the same placement, and its
median and range reported, so that a change of load between rounds moves
both programs and not the ratio.
"""
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

results, out = Path(sys.argv[1]), Path(sys.argv[2])
machine = []  # the "# name: value" lines
figures = {}  # (placement, tool, metric) -> {round: value}
tools = []
for line in results.read_text().splitlines():
    if line.startswith("#"):
        machine.append(line.lstrip("# "))
        continue
    fields = dict(word.split("=", 1) for word in line.split())
    key = fields.pop("placement"), fields.pop("tool")
    round_ = int(fields.pop("round"))
    for metric, value in fields.items():
        figures.setdefault(key + (metric,), {})[round_] = float(value)

placements = ["free", "split", "same"]
where = {"free": "free (no pinning)", "split": "split (program | device, reader)",
         "same": "same core"}


def number(v):
    return f"{v:.3f}" if abs(v) < 10 else f"{v:.1f}"


def spread(values, form=number):
    """median [min-max] of the values."""
    if not values:
        return "-"
    return f"{form(statistics.median(values))} [{form(min(values))}-{form(max(values))}]"


def values(placement, tool, metric, scale=1):
    return [v * scale for v in figures.get((placement, tool, metric), {}).values()]


def ratios(placement, tool, peer, metric):
    """The tool's figure over the peer's, round by round."""
    mine = figures.get((placement, tool, metric), {})
    theirs = figures.get((placement, peer, metric), {})
    return [mine[r] / theirs[r] for r in mine if theirs.get(r)]


def times(v):
    return f"{v:.2f}x"


tools = next(line for line in machine if line.startswith("programs:")).split()[1:]
header = "\n".join(f"- {line}" for line in machine)
rounds = next(line for line in machine if line.startswith("rounds:")).split()[-1]

if results.name == "batch.txt":
    # Candidates for the receive batch bound against nc: the best is the one
    # whose worst placement is best.
    candidates = [t for t in tools if t.startswith("batch-")]
    worst = {c: min(statistics.median(ratios(p, c, "nc", "mb_per_s")) for p in placements)
             for c in candidates}
    winner = max(candidates, key=worst.get)
    rows = ["| receives per batch | " + " | ".join(f"MB/s vs nc, {p}" for p in placements) +
            " | worst | " + " | ".join(f"CPU/GiB vs nc, {p}" for p in placements) + " | " +
            " | ".join(f"calls/MiB, {p}" for p in placements) + " | CPU 0 busy %, split |",
            "|---" * (3 + 3 * len(placements)) + "|"]
    for c in candidates + ["nc"]:
        through = [spread(ratios(p, c, "nc", "mb_per_s"), times) for p in placements]
        cpu = [spread(ratios(p, c, "nc", "cpu_s_per_gib"), times) for p in placements]
        calls = [spread(values(p, c, "syscalls_per_mib"), lambda v: f"{v:.0f}") for p in placements]
        name = c.removeprefix("batch-")
        rows.append(f"| {name} | " + " | ".join(through) +
                    f" | {times(worst[c]) if c in worst else '-'} | " + " | ".join(cpu) + " | " +
                    " | ".join(calls) + " | " +
                    spread(values("split", c, "cpu0_busy_pct"), lambda v: f"{v:.0f}") + " |")
    text = (f"# Receive batch bound: candidates\n\n{header}\n\n"
            f"Burst of the client built with each bound and of nc, {rounds} interleaved rounds; "
            "ratios round by round in the same placement, median [min-max]; worst is the "
            "lowest of the three throughput medians.\n\n" + "\n".join(rows) +
            f"\n\nBest worst placement: {winner.removeprefix('batch-')} receives per batch "
            f"({times(worst[winner])} nc).\n")
    (out / "batch.md").write_text(text)
    print("\n" + text)
    sys.exit(0)

me, peers = tools[0], tools[1:]
# metric, heading, scale, better, target: {peer: ratio} or a bound on the figure itself
metrics = [
    ("mb_per_s", "throughput, MB/s", 1, "higher", {"nc": 1.0, "socat": 1.1}),
    ("cpu_s_per_gib", "CPU s per GiB", 1, "lower", {"nc": 1.0}),
    ("p50_us", "latency p50, us", 1, "lower", {"nc": 1.0}),
    ("p99_us", "latency p99, us", 1, "lower", {"nc": 1.0}),
    ("idle_cpu_pct", "idle CPU, % of a core", 1, "lower", 0.1),
    ("peak_rss_kib", "peak RSS, MiB", 1 / 1024, "lower", 4.0),
    ("syscalls_per_mib", "system calls per MiB", 1, "lower", None),
    ("switches_per_mib", "context switches per MiB", 1, "lower", None),
]
charted = metrics[:]
# Where the time went on the burst: each CPU's busy share, and what the host took.
cpus = sorted({m for (_, _, m) in figures if m.endswith("_busy_pct")}, key=lambda m: int(m[3:-9]))
metrics += [(m, f"burst: CPU {m[3:-9]} busy, %", 1, "", None) for m in cpus]
metrics += [("steal_pct", "burst: stolen by the host, %", 1, "lower", None)]


def verdict(placement, metric, scale, better, target):
    """Whether the median meets the target, and by how much it misses."""
    if target is None or not values(placement, me, metric):
        return ""
    if isinstance(target, float):
        median = statistics.median(values(placement, me, metric, scale))
        met = median < target if metric == "idle_cpu_pct" else median <= target
        return "met" if met else f"missed by {number(median - target)}"
    missed = []
    for peer, bound in target.items():
        each = ratios(placement, me, peer, metric)
        median = statistics.median(each)
        short = bound / median - 1 if better == "higher" else median / bound - 1
        if short > 0:
            # How often a round met it tells noise from a real lag.
            met = sum(r >= bound if better == "higher" else r <= bound for r in each)
            missed.append(f"vs {peer} {times(median)}, {short * 100:.0f} % short, "
                          f"met in {met} of {len(each)} rounds")
    return "met" if not missed else "missed: " + "; ".join(missed)


def target_text(better, target):
    if target is None:
        return "-"
    if isinstance(target, float):
        return f"< {target}" if target < 1 else f"<= {target:g}"
    sign = ">=" if better == "higher" else "<="
    return ", ".join(f"{sign} {bound}x {peer}" for peer, bound in target.items())


rows = [f"| figure | placement | {' | '.join(tools)} | " +
        " | ".join(f"vs {p}" for p in peers) + " | target | |",
        "|---" * (4 + len(tools) + len(peers)) + "|"]
for metric, heading, scale, better, target in metrics:
    for placement in placements:
        cells = [spread(values(placement, t, metric, scale)) for t in tools]
        against = [spread(ratios(placement, me, p, metric), times) if better else "-" for p in peers]
        rows.append(f"| {heading} | {placement} | " + " | ".join(cells + against) +
                    f" | {target_text(better, target)} | "
                    f"{verdict(placement, metric, scale, better, target)} |")
table = "\n".join(rows)
count = len(values("free", me, "mb_per_s"))
idle = {p: len(values(p, me, "idle_cpu_pct")) for p in placements}
text = (f"# Benchmark results\n\n{header}\n\n"
        f"Median [min-max] of {count} interleaved rounds in each placement: "
        + "; ".join(f"{p}: {where[p]}" for p in placements) +
        ". Idle is measured in one placement per round, in turn (" +
        ", ".join(f"{idle[p]} in {p}" for p in placements) +
        f"). Ratios are {me}'s figure over the peer's, taken round by round in the same "
        "placement. System calls are counted by perf on a 64 MiB burst, context switches "
        "(voluntary and not) on the timed one.\n\n" + table + "\n")
(out / "table.md").write_text(text)
print("\n" + text)

# The chart: every round as a dot, the median as a bar across the min-max range.
colours = ["#4477aa", "#ee6677", "#228833"]
gap = len(tools) + 1
with tempfile.TemporaryDirectory() as scratch:
    plots = []
    for metric, heading, scale, better, _ in charted:
        data = Path(scratch) / f"{metric}.dat"
        with data.open("w") as f:
            for t, tool in enumerate(tools):
                for g, placement in enumerate(placements):
                    vs = values(placement, tool, metric, scale)
                    if vs:
                        x = g * gap + t
                        f.write(f"{x} {statistics.median(vs)} {min(vs)} {max(vs)} " +
                                " ".join(map(str, vs)) + "\n")
                f.write("\n\n")
        parts = []
        for t, tool in enumerate(tools):
            # The key goes where the chart is empty: the peers sit at zero when idle.
            title = f'title "{tool}"' if metric == "idle_cpu_pct" else "notitle"
            parts.append(f'"{data}" index {t} using 1:2:3:4 with yerrorbars pt 5 ps 1.2 '
                         f'lw 2 lc rgb "{colours[t]}" {title}')
            parts.extend(f'"{data}" index {t} using ($1 + 0.35):{c} with points pt 7 ps 0.5 '
                         f'lc rgb "{colours[t]}" notitle' for c in range(5, 5 + int(rounds)))
        plots.append(f'set title "{heading} ({better} is better)"\nplot ' + ", ".join(parts))
    xtics = ", ".join(f'"{p}" {g * gap + (len(tools) - 1) / 2}' for g, p in enumerate(placements))
    script = f"""set terminal pngcairo size 1800,800 font ",10"
set output "{out / 'chart.png'}"
set xrange [-1:{len(placements) * gap - 1}]
set yrange [0:*]
set xtics ({xtics})
set grid ytics
set key center right
set multiplot layout 2,4 title "{me} vs {', '.join(peers)}: median, min-max and every round, per placement"
""" + "\n".join(plots) + "\nunset multiplot\n"
    subprocess.run(["gnuplot"], input=script, text=True, check=True, stderr=subprocess.DEVNULL)
print(f"chart: {out / 'chart.png'}")
