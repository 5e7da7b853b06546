#!/usr/bin/python3
"""Turns results.json into results.md and results.png beside it.

    report.py RESULTS_JSON

Every figure is written `median [low–high]` over the rounds, followed by
its verdict where a target judges it: the form the README copies and
bench/tests/test_readme_figures.py reads back.
"""

import json
import math
import sys
from pathlib import Path

TEAMS = ["default", "40"]
SPEED_COLUMNS = {
    "kernel GB/s": "kernel_gbps",
    "kernel / probe": "kernel / probe",
    "over torch": "kernel over torch",
    "over oneDNN": "kernel over oneDNN",
}
PLOTTED = {
    "kernel": "kernel_gbps",
    "fastest probe": "probe_gbps",
    "torch": "torch_gbps",
    "oneDNN": "onednn_gbps",
}


def fig(value):
    """Three significant digits, never in exponent form."""
    digits = max(0, 2 - math.floor(math.log10(abs(value)))) if value else 0
    return f"{value:.{digits}f}"


def ranged(figure):
    """median [low–high] and the verdict, – for a figure not measured, or
    why there is none ("not available")."""
    if figure is None:
        return "–"
    if isinstance(figure, str):
        return figure
    text = f"{fig(figure['median'])} [{fig(figure['low'])}–{fig(figure['high'])}]"
    return f"{text} {figure['verdict']}" if figure.get("verdict") else text


def table(header, rows, labels=2):
    """A Markdown table: `labels` columns of names, then figures."""
    lines = ["| " + " | ".join(header) + " |"]
    lines.append("|---" * labels + "|---:" * (len(header) - labels) + "|")
    return lines + ["| " + " | ".join(row) + " |" for row in rows]


def used_rounds(results):
    rounds = results["rounds"]
    return [r for r in rounds if r["kept"]] if results["run"]["quiet"] else rounds


def run_line(results):
    """Date, CPU, rounds and steal of the run: the README quotes it."""
    run, used = results["run"], used_rounds(results)
    steal = [r["steal_percent"] for r in used]
    line = (
        f"Run of {run['started']} on {run['machine']['cpu_model']} "
        f"({run['machine']['logical_cpus']} CPUs): {run['kept_rounds']} of "
        f"{len(results['rounds'])} rounds kept, steal {min(steal)}–{max(steal)} % "
        f"per round, {run['seconds']} s."
    )
    if not run["quiet"]:
        line += " Unstable run: too few quiet rounds, so no verdicts."
    return line


def speed_table(results):
    rows = [
        [f"`{shape}`", team] + [ranged(figures[k]) for k in SPEED_COLUMNS.values()]
        for team in TEAMS
        for shape, figures in results["speed"][team].items()
    ]
    return table(["shape", "team", *SPEED_COLUMNS], rows)


def most_often(variants):
    """The variant most rounds found fastest, with how many did."""
    found = [v for v in variants if v]
    if not found:
        return "–"
    variant = max(sorted(set(found)), key=found.count)
    return f"{variant} ({found.count(variant)} of {len(variants)} rounds)"


def peers_table(results):
    rows = []
    for team in TEAMS:
        for shape, figures in results["speed"][team].items():
            rows.append(
                [f"`{shape}`", team, most_often(figures["fastest_probe"])]
                + [ranged(figures[k]) for k in list(PLOTTED.values())[1:]]
            )
    header = ["shape", "team", "fastest probe", "probe GB/s", "torch GB/s"]
    return table(header + ["oneDNN GB/s"], rows)


def ceilings_table(results):
    rows = [
        [team, ranged(c["memset"]), ranged(c["memcpy"])]
        for team, c in results["ceilings"].items()
    ]
    return table(["team", "memset GB/s", "memcpy GB/s"], rows, labels=1)


def threads_table(results):
    rows = [
        [f"`{case}`", label, ranged(f["us"]), ranged(f.get("over_alone"))]
        for label, cases in results["threads"].items()
        for case, f in cases.items()
    ]
    return table(["case", "environment", "region µs", "over alone"], rows)


def linear_section(results):
    """The linear layers' table and the package's call overhead."""
    linear = results.get("linear")
    if not linear:
        return []
    comparisons = [k for k in next(iter(linear.values())) if k != "kernel_gbps"]
    rows = [
        [f"`{shape}`", ranged(f["kernel_gbps"])] + [ranged(f[k]) for k in comparisons]
        for shape, f in linear.items()
    ]
    target = results["context"]["default"]["dispatched_target"]
    lines = [
        "## Linear layers",
        "",
        "Ratios are the kernel's speed over the other's; GB/s counts the "
        "kernel's codes. The targets judge AVX-512 targets only; this run's "
        f"is {target}.",
        "",
        *table(["shape", "kernel GB/s of codes", *comparisons], rows, labels=1),
    ]
    overhead = results.get("python_overhead")
    if overhead:
        lines += [
            "",
            "The package's `int8_linear(x, codes, scales, out=y)` over a direct "
            "ctypes call on the same arrays (x 1 x 64, a 64 x 64 weight), on "
            f"Python {overhead['python']}, in µs more per call: {ranged(overhead)} "
            "(goal: at most 5 µs on Python 3.11).",
        ]
    return lines + [""]


def write_markdown(results, path):
    setup = results["region_cost"]
    torch = results["torch"]["default"]
    context = results["context"]["default"]
    lines = [
        "# Kernel throughput",
        "",
        run_line(results),
        f"Target {context['dispatched_target']}, {context['compiler']}, oneDNN "
        f"{context.get('onednn', 'not built')}, torch "
        f"{torch.get('torch') or torch.get('skipped')}. Method: "
        "[docs/benchmark.md](../../docs/benchmark.md).",
        "",
        "## Speed",
        "",
        "Ratios are the kernel's speed over the other's; GB/s counts bytes "
        "read plus written.",
        "",
        *speed_table(results),
        "",
        "## Peers and the fastest probe",
        "",
        *peers_table(results),
        "",
        *linear_section(results),
        "## Ceilings",
        "",
        *ceilings_table(results),
        "",
        "## Threads",
        "",
        f"One timed call: {setup['call']}; the default team has "
        f"{setup['threads']} threads on {setup['cpus']} CPUs.",
        "",
        *threads_table(results),
    ]
    path.write_text("\n".join(lines) + "\n")


def write_plot(results, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    speed = results["speed"]["default"]
    figure, axis = plt.subplots(figsize=(11, 5))
    width = 0.8 / len(PLOTTED)
    for index, (label, key) in enumerate(PLOTTED.items()):
        found = [(x, f[key]) for x, f in enumerate(speed.values()) if f[key]]
        if not found:
            continue
        offset = (index - (len(PLOTTED) - 1) / 2) * width
        medians = [f["median"] for _, f in found]
        errors = [
            [f["median"] - f["low"] for _, f in found],
            [f["high"] - f["median"] for _, f in found],
        ]
        positions = [x + offset for x, _ in found]
        axis.bar(positions, medians, width, yerr=errors, capsize=2, label=label)
    for kind, style in (("memset", "--"), ("memcpy", ":")):
        ceiling = results["ceilings"]["default"][kind]
        if ceiling:
            axis.axhline(ceiling["median"], color="grey", ls=style, label=kind)
    axis.set_xticks(range(len(speed)))
    axis.set_xticklabels(speed, rotation=20, ha="right")
    axis.set_ylabel("GB/s (read + written)")
    axis.grid(axis="y", alpha=0.3)
    axis.margins(y=0.25)
    axis.legend(ncol=3, loc="upper left")
    state = "" if results["run"]["quiet"] else ", UNSTABLE RUN"
    axis.set_title(f"Default team: median over rounds, bars low–high{state}")
    figure.tight_layout()
    figure.savefig(path, dpi=80)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    source = Path(sys.argv[1])
    results = json.loads(source.read_text())
    write_markdown(results, source.with_name("results.md"))
    write_plot(results, source.with_name("results.png"))
    print(run_line(results))


if __name__ == "__main__":
    main()
