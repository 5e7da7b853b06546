#!/usr/bin/python3
"""Turns the benchmark's JSON output into results.md and results.png.

    report.py RESULTS_JSON OUTPUT_DIR

Every kernel figure is set beside the arms of the same shape and team from
the same run: its ratio to the memory roofline and its speed-up over the
plain scalar loop. Prints which targets are met.
"""

import json
import sys
from collections import OrderedDict
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

ARMS = ["kernel", "scalar_loop", "roofline", "memset", "memcpy"]
TEAMS = ["default", "40"]
EMPTY_REGION = "empty_parallel_region"

# Targets: (size class, team) -> least kernel/roofline ratio.
ROOFLINE_TARGETS = {("dram", "default"): 0.9, ("dram", "40"): 0.85}
CACHE_SPEEDUP_TARGET = 6.0
LATENCY_TARGET = 1.5  # most kernel time per empty-region time


def median_runs(benchmarks):
    """Name -> run: the median of repetitions, or the single run."""
    medians = [b for b in benchmarks
               if b.get("run_type") == "aggregate"
               and b.get("aggregate_name") == "median"]
    runs = medians or [b for b in benchmarks if b.get("run_type") == "iteration"]
    return OrderedDict((b["run_name"], b) for b in runs)


def seconds(run):
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[run["time_unit"]]
    return run["real_time"] * scale


class Results:
    """Median runs indexed by shape, arm and team."""

    def __init__(self, runs):
        self.shapes = OrderedDict()  # (kernel, size class, rows x bytes) -> {}
        self.empty_region = {}  # team -> run
        for name, run in runs.items():
            parts = name.removesuffix("/real_time").split("/")
            if parts[0] == EMPTY_REGION:
                self.empty_region[parts[1]] = run
                continue
            kernel, size_class, dims, arm, team = parts
            self.shapes.setdefault((kernel, size_class, dims), {})[(arm, team)] = run

    def gbps(self, shape, arm, team):
        run = self.shapes[shape].get((arm, team))
        return run["bytes_per_second"] / 1e9 if run else None

    def roofline_ratio(self, shape, arm, team):
        value = self.gbps(shape, arm, team)
        roofline = self.gbps(shape, "roofline", team)
        return value / roofline if value and roofline else None

    def scalar_speedup(self, shape, team):
        kernel = self.gbps(shape, "kernel", team)
        scalar = self.gbps(shape, "scalar_loop", team)
        return kernel / scalar if kernel and scalar else None

    def latency_ratio(self, shape, team):
        kernel = self.shapes[shape].get(("kernel", team))
        empty = self.empty_region.get(team)
        return seconds(kernel) / seconds(empty) if kernel and empty else None


def shape_label(shape):
    kernel, size_class, dims = shape
    return f"{kernel} {dims} ({size_class})"


def fmt(value, digits=2, suffix=""):
    return "–" if value is None else f"{value:.{digits}f}{suffix}"


def human_bytes(count):
    for unit in ["B", "KiB", "MiB"]:
        if count < 1024:
            return f"{count:.0f} {unit}"
        count /= 1024
    return f"{count:.2f} GiB"


def cpu_description():
    model, cores, cpus = "unknown CPU", set(), 0
    physical = core = None
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        key, _, value = (part.strip() for part in line.partition(":"))
        if key == "model name":
            model = value
        elif key == "processor":
            cpus += 1
        elif key == "physical id":
            physical = value
        elif key == "core id":
            core = value
            cores.add((physical, core))
    return f"{model}, {len(cores) or cpus} cores, {cpus} logical CPUs"


def check_targets(results):
    """(met, description) for every target the run can judge."""
    checks = []
    for shape in results.shapes:
        kernel, size_class, dims = shape
        for team in TEAMS:
            if (size_class, team) in ROOFLINE_TARGETS:
                ratio = results.roofline_ratio(shape, "kernel", team)
                need = ROOFLINE_TARGETS[(size_class, team)]
                if ratio is not None:
                    checks.append((ratio >= need,
                                   f"{kernel} {dims}, team {team}: "
                                   f"{ratio:.2f} of roofline (needs >= {need})"))
            if size_class == "cache":
                speedup = results.scalar_speedup(shape, team)
                if speedup is not None:
                    checks.append((speedup >= CACHE_SPEEDUP_TARGET,
                                   f"{kernel} {dims}, team {team}: "
                                   f"{speedup:.1f}x the scalar loop "
                                   f"(needs >= {CACHE_SPEEDUP_TARGET:g}x)"))
            if size_class == "latency":
                ratio = results.latency_ratio(shape, team)
                if ratio is not None:
                    checks.append((ratio <= LATENCY_TARGET,
                                   f"{kernel} {dims}, team {team}: "
                                   f"{ratio:.2f}x the empty region "
                                   f"(needs <= {LATENCY_TARGET}x)"))
    return checks


def markdown_table(results):
    lines = ["| shape | team | threads | arm | bytes per call | GB/s | "
             "ratio to roofline | speed-up over scalar loop |",
             "|---|---|---:|---|---:|---:|---:|---:|"]
    for shape in results.shapes:
        for team in TEAMS:
            for arm in ARMS:
                value = results.gbps(shape, arm, team)
                if value is None:
                    continue
                ratio = None if arm == "roofline" else results.roofline_ratio(
                    shape, arm, team)
                speedup = results.scalar_speedup(shape, team) if arm == "kernel" else None
                run = results.shapes[shape][(arm, team)]
                moved = run["bytes_per_second"] * seconds(run)
                lines.append(f"| {shape_label(shape)} | {team} | "
                             f"{run['threads']:.0f} | {arm} | "
                             f"{human_bytes(moved)} | {value:.3g} | "
                             f"{fmt(ratio)} | "
                             f"{fmt(speedup, 1, 'x')} |")
    return lines


def latency_table(results):
    lines = ["| shape | team | kernel call (us) | empty parallel region (us) | "
             "kernel / empty region |",
             "|---|---|---:|---:|---:|"]
    for shape in results.shapes:
        if shape[1] != "latency":
            continue
        for team in TEAMS:
            kernel = results.shapes[shape].get(("kernel", team))
            empty = results.empty_region.get(team)
            if not kernel or not empty:
                continue
            lines.append(f"| {shape_label(shape)} | {team} | "
                         f"{seconds(kernel) * 1e6:.2f} | "
                         f"{seconds(empty) * 1e6:.2f} | "
                         f"{fmt(results.latency_ratio(shape, team))} |")
    return lines


def write_markdown(results, context, checks, path):
    cpu = cpu_description()
    lines = [
        "# Kernel throughput",
        "",
        f"Machine: {cpu}; last-level cache "
        f"{int(context.get('last_level_cache_bytes', 0)) >> 20} MiB; "
        f"runtime default team {context.get('default_team_size', '?')} threads. "
        f"Run {context.get('date', '?')}, load average at the start "
        f"{context.get('load_average', '?')}.",
        "",
        "GB/s counts bytes read plus bytes written, median of the repetitions. "
        "Ratios compare arms of the same shape and team from the same run. "
        "The roofline arm moves exactly the kernel's bytes with no arithmetic; "
        "memset writes and memcpy copies the output's size.",
        "",
        "## Targets",
        "",
    ]
    lines += [f"- {'met' if met else 'MISSED'}: {text}" for met, text in checks]
    lines += ["", "## Smallest calls against an empty parallel region", ""]
    lines += latency_table(results)
    lines += ["", "## All arms", ""]
    lines += markdown_table(results)
    path.write_text("\n".join(lines) + "\n")


def write_plot(results, path):
    shapes = list(results.shapes)
    figure, axes = plt.subplots(len(TEAMS), 1, figsize=(16, 10), sharex=True)
    width = 0.8 / len(ARMS)
    for axis, team in zip(axes, TEAMS):
        for index, arm in enumerate(ARMS):
            values = [results.gbps(shape, arm, team) or 0 for shape in shapes]
            positions = [x + (index - (len(ARMS) - 1) / 2) * width
                         for x in range(len(shapes))]
            axis.bar(positions, values, width, label=arm)
        axis.set_yscale("log")
        axis.set_ylabel("GB/s (read + written)")
        axis.set_title(f"team: {team}")
        axis.grid(axis="y", which="both", alpha=0.3)
    axes[0].legend(ncol=len(ARMS), loc="upper left")
    axes[-1].set_xticks(range(len(shapes)))
    axes[-1].set_xticklabels([shape_label(s) for s in shapes], rotation=45,
                             ha="right")
    figure.suptitle(f"Kernel throughput on {cpu_description()}")
    figure.tight_layout()
    figure.savefig(path, dpi=110)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    data = json.loads(Path(sys.argv[1]).read_text())
    output = Path(sys.argv[2])
    results = Results(median_runs(data["benchmarks"]))
    checks = check_targets(results)
    write_markdown(results, data.get("context", {}), checks, output / "results.md")
    write_plot(results, output / "results.png")
    met = sum(1 for ok, _ in checks if ok)
    print(f"targets met: {met} of {len(checks)}")
    for ok, text in checks:
        print(f"  {'met   ' if ok else 'MISSED'} {text}")


if __name__ == "__main__":
    main()
