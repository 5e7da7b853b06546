#!/usr/bin/python3
"""Turns results.json into results.md and results.png.

    report.py RESULTS_JSON

Every figure is the median over the rounds with the rounds' range in
brackets, the form in which the README copies a few of them and
bench/tests/test_readme_figures.py reads them back.
"""

import json
import math
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

TEAMS = ["default", "40"]
# The speed targets, each as one sentence and the ratios that judge it.
CONCLUSIONS = [
    (
        "On DRAM shapes each kernel reaches at least 0.95 of the same-team probe "
        "with both team settings",
        lambda r: "/dram/" in r["label"] and r["label"].endswith("/ probe"),
    ),
    (
        "Cache-resident shapes reach at least 0.9 of the probe (default team)",
        lambda r: "/cache/" in r["label"] and r["label"].endswith("/ probe"),
    ),
    (
        "Each kernel is ahead of torch on every shape and team",
        lambda r: r["label"].endswith("over torch"),
    ),
    (
        "int8 expansion is at least level with oneDNN at DRAM sizes",
        lambda r: r["label"].endswith("over oneDNN"),
    ),
]


def fig(value):
    """Three significant digits, never in exponent form."""
    digits = max(0, 2 - math.floor(math.log10(abs(value)))) if value else 0
    return f"{value:.{digits}f}"


def ranged(summary, scale=1.0, unit=""):
    """median [low–high], the form the README test reads."""
    m, lo, hi = (summary[k] * scale for k in ("median", "low", "high"))
    return f"{fig(m)}{unit} [{fig(lo)}–{fig(hi)}{unit}]"


def duration(summary):
    scale, unit = (1e3, " ms") if summary["median"] >= 1e-3 else (1e6, " µs")
    return ranged(summary, scale, unit)


def throughput(summary, moved):
    """GB/s of an arm's seconds per call: the fast end comes from the
    fastest round."""
    return {
        "median": moved / summary["median"] / 1e9,
        "low": moved / summary["high"] / 1e9,
        "high": moved / summary["low"] / 1e9,
    }


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |"]
    lines.append("|---" + "|---:" * (len(header) - 1) + "|")
    return lines + ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]


class Results:
    def __init__(self, data):
        self.data = data
        self.run = data["run"]
        self.ratios = {(r["label"], r["team"]): r for r in data["ratios"]}
        self.cross = data["cross_effect"]

    def ratio(self, label, team):
        figure = self.ratios.get((label, team))
        return ranged(figure) if figure else "–"

    def shapes(self, *groups):
        """In the order groups, kernels and sizes are given."""
        kernels = ["int8", "int4", "compress"]

        def order(shape):
            kernel, group, size = shape.split("/")
            rows, width = (int(x) for x in size.split("x"))
            return groups.index(group), kernels.index(kernel), rows * width

        found = [s for s in self.data["counters"] if s.split("/")[1] in groups]
        return sorted(found, key=order)

    def arm(self, team, name):
        return self.data["arms"][team].get(name)


def run_lines(res):
    run, machine = res.run, res.run["machine"]
    context = res.data["context"]["default"]
    rounds = run["rounds"]
    steal = [r["steal_percent"] for r in rounds]
    other = [r["other_work_percent"] for r in rounds]
    lines = [
        f"Run of {run['started']} ({run['seconds']} s): {machine['cpu_model']}, "
        f"{machine['logical_cpus']} CPUs ({machine['allowed_cpus']} allowed), "
        f"last-level cache {int(context['last_level_cache_bytes']) >> 20} MiB as the "
        f"library reads it, dispatched target {context['dispatched_target']}, "
        f"{context['compiler']}, Highway {context['highway']}, oneDNN "
        f"{context.get('onednn', 'not built')}, torch "
        f"{res.data['torch']['default'].get('torch', 'not installed')}. "
        f"{len(rounds) - run['dropped_rounds']} of {len(rounds)} rounds kept "
        f"({run['dropped_rounds']} dropped); per round, steal {min(steal)} to "
        f"{max(steal)} % and other work {min(other)} to {max(other)} % of the "
        f"CPUs' time; one-minute load {run['load_before'][0]:.1f} before, "
        f"{run['load_after'][0]:.1f} after.",
    ]
    if run.get("filter"):
        lines.append(f"Only the arms matching `{run['filter']}` ran.")
    if not run["quiet"]:
        lines.append(
            "**This run is unstable**: fewer than "
            f"{min(run['rounds_wanted'], 3)} rounds stayed under "
            f"{run['noise_limits']['steal_percent']} % steal and "
            f"{run['noise_limits']['other_work_percent']} % other work, so it "
            "draws no verdict; its figures say only what a busy machine gives."
        )
    return lines


def conclusion_lines(res):
    lines = []
    for words, chosen in CONCLUSIONS:
        judged = [r for r in res.data["ratios"] if r["target"] and chosen(r)]
        if not judged:
            continue
        counts = {}
        for r in judged:
            counts.setdefault(r["verdict"], []).append(r)
        parts = [
            f"{verdict} on {len(found)} of {len(judged)}"
            for verdict, found in sorted(counts.items())
        ]
        lines.append(f"- {words}: {', '.join(parts)}.")
    return lines


def verdict_table(res):
    rows = []
    labels = [
        f"{shape} {what}"
        for what in ("kernel / probe", "kernel over torch", "kernel over oneDNN")
        for shape in res.shapes("dram", "cache")
    ]
    for label in labels:
        r = res.ratios.get((label, TEAMS[0]))
        if not r or not r["target"]:
            continue
        other = res.ratios.get((label, TEAMS[1]))
        target = f"{'level with' if r.get('level') else '≥'} {r['target']}"
        verdicts = [r["verdict"] or "–", (other or {}).get("verdict") or "–"]
        rows.append(
            [
                f"`{label}`",
                ranged(r),
                res.ratio(label, TEAMS[1]),
                target,
                " / ".join(verdicts),
            ]
        )
    return table(
        [
            "ratio (kernel's speed over the other's)",
            "team default",
            "team 40",
            "target",
            "verdict",
        ],
        rows,
    )


def method_paragraph(res):
    return [
        "`bench/run` builds the benchmark (Google Benchmark, `bench/`) and runs "
        "it in rounds: one process per team setting, their order swapped every "
        "round, every arm in random order; then the torch arms beside the kernel "
        "called from Python, and the cross effect. Peers (torch, oneDNN, the "
        "plain loop, the forced store paths) are checked bit for bit against the "
        "kernel before they are timed. Each figure below is the median of the "
        "rounds' ratios with their range in brackets; a figure whose rounds "
        f"spread wider than {res.run['stable_spread']}x is unstable, and a "
        "target is met or missed only where the whole range of a stable figure "
        "lies on one side of it (undecided otherwise). This page has every arm "
        "and `results.json` every round.",
    ]


def cross_effect_paragraph(res):
    cross, figures = res.cross, res.cross["figures"]
    text = (
        "`set_num_threads` can cost the rest of the process: while one host "
        "thread's 40-thread pool exists, even idle, the OpenMP runtime (libgomp) "
        "counts more threads than CPUs and stops spin-waiting in every team of "
        "the process, so each short parallel region on another host thread "
        "waits for its threads to wake. "
    )
    if cross["published"]:
        f = {k: duration(v) for k, v in figures.items() if v}
        text += (
            ("In this run" if cross["slowed"] else "This run does not show it")
            + ", an empty "
            "default-team region on another host thread took "
            f"{f['bench empty_region alone']} alone and "
            f"{f['bench empty_region pool_idle']} while the pool idled (a plain C "
            f"program without the library: {f['C probe empty_region alone']} and "
            f"{f['C probe empty_region pool_idle']}); an int8 256 x 1024 call "
            f"{f['bench int8_256x1024 alone']} and "
            f"{f['bench int8_256x1024 pool_idle']}"
        )
        if "torch mul alone" in f:
            text += (
                f"; `torch.mul` on 256 x 1024 floats {f['torch mul alone']} and "
                f"{f['torch mul pool_idle']}"
            )
        text += (
            ". Once that thread has restored its setting and made one more call,"
            f" the region takes {f['bench empty_region after_undo']}. "
        )
    else:
        reason = (
            "the machine was busy"
            if not res.run["quiet"]
            else "the benchmark's arm and a plain C program without the library "
            "disagree"
        )
        text += (
            f"This run does not put figures on it: {reason} "
            "(the table below gives both measurements). "
        )
    threads = cross.get("torch_threads") or {}
    if threads.get("after_set_num_threads"):
        text += (
            "On the calling thread itself torch follows the setting: "
            f"`torch.get_num_threads()` gave {threads['after_set_num_threads']} "
            "after `set_num_threads`. "
        )
    text += (
        "To undo it, save the team size before `set_num_threads` and restore "
        "that value after the calls: `saved = torch.get_num_threads()`, then "
        "`torch.set_num_threads(saved)` (Python), or `int saved = "
        "omp_get_max_threads();`, then `omp_set_num_threads(saved);` (C/C++), on "
        "that thread. Do not restore the number of cores: under an affinity "
        "mask (`taskset`, a container's CPU set) fewer CPUs are allowed, and a "
        "team that large oversubscribes them; a user measured 451 µs with 15 "
        "threads against 195 µs with 8 on 8 allowed CPUs."
    )
    return [text]


def main_table(res, team):
    rows = []
    for shape in res.shapes("cache", "dram"):
        counters = res.data["counters"][shape]
        kernel = res.arm(team, f"{shape}/kernel")
        if not kernel:
            continue
        gbps = throughput(kernel, counters["moved_bytes"])
        rows.append(
            [
                f"`{shape}`",
                f"{counters['moved_bytes'] / 2**20:.0f} MiB",
                "streaming" if counters["rule_streams"] else "regular",
                ranged(gbps),
                "yes" if kernel["stable"] else "no",
            ]
            + [
                res.ratio(f"{shape} {what}", team)
                for what in (
                    "kernel / probe",
                    "kernel over plain loop",
                    "kernel over torch",
                    "kernel over oneDNN",
                    "streaming over regular stores",
                )
            ]
        )
    return table(
        [
            "shape",
            "moved",
            "stores",
            "kernel GB/s",
            "stable",
            "kernel / probe",
            "over plain loop",
            "over torch",
            "over oneDNN",
            "streaming over regular",
        ],
        rows,
    )


def sweep_table(res):
    rows = []
    cache = int(res.data["context"]["default"]["last_level_cache_bytes"])
    for shape in res.shapes("sweep"):
        moved = res.data["counters"][shape]["moved_bytes"]
        rows.append(
            [f"`{shape}`", f"{moved / cache:.1f}"]
            + [res.ratio(f"{shape} streaming over regular stores", t) for t in TEAMS]
        )
    return table(["shape", "moved / cache"] + [f"team {t}" for t in TEAMS], rows)


def single_thread_table(res):
    shapes = sorted(
        {
            n.rsplit("/", 1)[0]
            for n in res.data["arms"]["default"]
            if n.startswith("single/")
        }
    )
    targets = res.data["context"]["default"]["runnable_targets"].split(",")
    rows = []
    for shape in shapes:
        plain = res.arm("default", f"{shape}/scalar_loop")
        cells = [f"`{shape}`"]
        for target in targets:
            arm = res.arm("default", f"{shape}/{target}")
            cells.append(f"{plain['median'] / arm['median']:.1f}x" if arm else "–")
        rows.append(cells + [duration(plain)])
    return table(
        ["shape"] + [f"{t} over plain loop" for t in targets] + ["plain loop per call"],
        rows,
    )


def cross_table(res):
    rows = [
        [name, duration(value)] for name, value in res.cross["figures"].items() if value
    ]
    return table(["tenth-percentile call", "median [rounds]"], rows) + [
        "",
        f"The benchmark's arm and the plain C program agree: "
        f"{'yes' if res.cross['agree'] else 'NO'}; published: "
        f"{'yes' if res.cross['published'] else 'no'}.",
    ]


def rounds_table(res):
    rows = [
        [
            i + 1,
            " then ".join(r["order"]),
            r["steal_percent"],
            r["other_work_percent"],
            "kept" if r["kept"] else "dropped",
        ]
        for i, r in enumerate(res.run["rounds"])
    ]
    return table(["round", "order", "steal %", "other work %", ""], rows)


def write_markdown(res, path):
    lines = [
        "# Kernel throughput",
        "",
        *method_paragraph(res),
        "",
        *run_lines(res),
        "",
        *conclusion_lines(res),
        "",
        "## Speed targets",
        "",
        *verdict_table(res),
        "",
        "## Rounds",
        "",
        *rounds_table(res),
    ]
    for team in TEAMS:
        threads = res.data["context"][team]["threads"]
        lines += [
            "",
            f"## Team {team} ({threads} threads)",
            "",
            "GB/s counts bytes read plus written; ratios are the kernel's "
            "speed over the other arm's, paired by round.",
            "",
            *main_table(res, team),
        ]
        region = res.arm(team, "region/empty")
        if region:
            lines += ["", f"Empty parallel region: {duration(region)}."]
    lines += [
        "",
        "## Team 40 over team default",
        "",
        *table(
            ["shape", "kernel speed, team 40 over default"],
            [
                [f"`{s}`", res.ratio(f"{s} team 40 over team default", "both")]
                for s in res.shapes("cache", "dram")
            ],
        ),
        "",
        "## Streaming stores over regular ones, in the sweep",
        "",
        *sweep_table(res),
        "",
        "## One thread, each SIMD target",
        "",
        *single_thread_table(res),
        "",
        "## Cross effect of set_num_threads",
        "",
        *cross_effect_paragraph(res),
        "",
        *cross_table(res),
        "",
    ]
    path.write_text("\n".join(lines) + "\n")


def write_plot(res, path):
    shapes = res.shapes("cache", "dram")
    arms = ["kernel", "probe_streaming", "probe_regular", "scalar_loop", "onednn"]
    figure, axes = plt.subplots(len(TEAMS), 1, figsize=(15, 9), sharex=True)
    width = 0.8 / len(arms)
    for axis, team in zip(axes, TEAMS):
        for index, arm in enumerate(arms):
            values, errors = [], [[], []]
            for shape in shapes:
                s = res.arm(team, f"{shape}/{arm}")
                g = (
                    throughput(s, res.data["counters"][shape]["moved_bytes"])
                    if s
                    else {"median": 0, "low": 0, "high": 0}
                )
                values.append(g["median"])
                errors[0].append(g["median"] - g["low"])
                errors[1].append(g["high"] - g["median"])
            positions = [
                x + (index - (len(arms) - 1) / 2) * width for x in range(len(shapes))
            ]
            axis.bar(positions, values, width, yerr=errors, label=arm)
        axis.set_ylabel("GB/s (read + written)")
        axis.set_title(f"team {team}")
        axis.grid(axis="y", alpha=0.3)
    axes[0].legend(ncol=len(arms), loc="upper left")
    axes[-1].set_xticks(range(len(shapes)))
    axes[-1].set_xticklabels(shapes, rotation=30, ha="right")
    state = "" if res.run["quiet"] else " (UNSTABLE RUN)"
    figure.suptitle(f"Medians over the rounds, bars the rounds' range{state}")
    figure.tight_layout()
    figure.savefig(path, dpi=80)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    source = Path(sys.argv[1])
    res = Results(json.loads(source.read_text()))
    write_markdown(res, source.with_name("results.md"))
    write_plot(res, source.with_name("results.png"))
    print("\n".join(run_lines(res) + conclusion_lines(res) + cross_table(res)))


if __name__ == "__main__":
    main()
