#!/usr/bin/python3
"""Runs the benchmark in rounds and writes results.json.

    rounds.py BUILD_DIR RESULTS_JSON

Each round runs one qkp_bench process per team setting (the two in turns
of order from round to round, so that ratios between the teams pair by
round), the torch arms of each, then the cross effect: the benchmark's arm,
a plain C probe and torch. /proc/stat is read around every round; a round
with more steal or other work than NOISE_LIMITS is run again, and counted
as dropped. Environment: QKP_BENCH_ROUNDS (default 5), QKP_BENCH_SECONDS
(budget for the rounds, default 780), QKP_BENCH_QUIET_WAIT (seconds to wait
for a quiet machine first, default 120), QKP_BENCH_FILTER (an extra
--benchmark_filter for a shorter run), QKP_BENCH_MIN_TIME (seconds per arm,
default 0.05).
"""

import json
import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TEAMS = ["default", "40"]
TORCH_ROUNDS = 3
NOISE_LIMITS = {"steal_percent": 3.0, "other_work_percent": 10.0}
# A figure whose rounds spread wider than this (slowest over fastest) is
# unstable and judged by no target.
STABLE_SPREAD = 1.25
# The cross effect counts when a region takes this many times longer while
# the other thread's pool idles; the benchmark's alone figure and the C
# probe's must lie within this factor of each other.
CROSS_EFFECT_FACTOR = 3.0
TEAM_ARMS = "^(int8|int4|compress|region)/"
SINGLE_ARMS = "^single/"
CROSS_ARMS = "^cross/"
TARGETS = {"dram": 0.95, "cache": 0.9}
DRAM_TARGET_SIZES = [
    "int8/12288x4096",
    "int4/16384x2048",
    "int4/65024x2048",
    "compress/32768x2048",
]


def cpu_jiffies():
    """All CPUs' time: total, busy (outside idle, iowait, steal), steal."""
    fields = [int(x) for x in Path("/proc/stat").read_text().split()[1:9]]
    user, nice, system, idle, iowait, irq, softirq, steal = fields
    return {
        "total": sum(fields),
        "steal": steal,
        "busy": user + nice + system + irq + softirq,
    }


def own_jiffies():
    """CPU time of this process and of its finished children."""
    tick = os.sysconf("SC_CLK_TCK")
    used = 0.0
    for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN):
        usage = resource.getrusage(who)
        used += usage.ru_utime + usage.ru_stime
    return used * tick


class Noise:
    """Steal and other processes' work over a stretch of time, as shares of
    all CPUs' time."""

    def __init__(self):
        self.start, self.own = cpu_jiffies(), own_jiffies()

    def shares(self):
        end, own = cpu_jiffies(), own_jiffies()
        total = max(end["total"] - self.start["total"], 1)
        other = end["busy"] - self.start["busy"] - (own - self.own)
        return {
            "steal_percent": round(
                100 * (end["steal"] - self.start["steal"]) / total, 2
            ),
            "other_work_percent": round(100 * max(other, 0) / total, 2),
        }


def quiet(shares):
    return all(shares[k] <= limit for k, limit in NOISE_LIMITS.items())


def wait_for_quiet(limit_seconds):
    start = time.monotonic()
    while True:
        noise = Noise()
        time.sleep(3)
        shares = noise.shares()
        waited = round(time.monotonic() - start)
        if quiet(shares) or waited >= limit_seconds:
            return {"quiet": quiet(shares), "waited_seconds": waited, **shares}


def quietly(command, env=None):
    """Runs a process; its messages are shown only if it fails."""
    result = subprocess.run(
        command, capture_output=True, text=True, env={**os.environ, **(env or {})}
    )
    if result.returncode:
        sys.exit(f"{command[0]} failed:\n{result.stderr}")
    return result.stdout


def run_json(command):
    return json.loads(quietly(command))


def bench_process(build, team, pattern):
    """One qkp_bench process: seconds per call of each arm, the arms'
    counters, and the context."""
    min_time = os.environ.get("QKP_BENCH_MIN_TIME", "0.05")
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        quietly(
            [
                str(build / "bench/qkp_bench"),
                f"--benchmark_filter={pattern}",
                "--benchmark_enable_random_interleaving=true",
                f"--benchmark_min_time={min_time}",
                f"--benchmark_out={out.name}",
                "--benchmark_out_format=json",
            ],
            {"QKP_BENCH_TEAM": team},
        )
        data = json.loads(Path(out.name).read_text())
    seconds, counters = {}, {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            sys.exit(f"{b['name']}: {b['error_message']}")
        # The arm's name without what Google Benchmark adds: /min_time:0.100,
        # /real_time, /manual_time.
        parts = b["run_name"].split("/")
        name = "/".join(p for p in parts if ":" not in p and not p.endswith("_time"))
        # Small calls by their tenth percentile, the rest by the mean.
        seconds[name] = b.get("p10_seconds") or (
            b["real_time"] * {"ms": 1e-3, "us": 1e-6}[b["time_unit"]]
        )
        if "moved_bytes" in b:
            counters[name.rsplit("/", 1)[0]] = {
                k: b[k] for k in b if k.startswith("rule_") or k == "moved_bytes"
            }
    return seconds, counters, data["context"]


def torch_shapes(arms):
    return sorted({n.rsplit("/", 1)[0] for n in arms if n.endswith("/kernel")})


def run_round(build, order, team_filter, with_torch):
    module = str(build / "lib" / "quantization_kernels_parallel.so")
    torch_script = str(Path(__file__).with_name("torch_arms.py"))
    noise = Noise()
    record = {"order": order, "teams": {}, "context": {}}
    for team in order:
        pattern = team_filter or (
            TEAM_ARMS + ("|" + SINGLE_ARMS if team == "default" else "")
        )
        arms, counters, context = bench_process(build, team, pattern)
        peers = {}
        if with_torch:
            peers = run_json(
                ["/usr/bin/python3", torch_script, module, team, *torch_shapes(arms)]
            )
        for shape, seconds in peers.get("seconds", {}).items():
            arms[f"{shape}/torch"] = seconds["torch"]
            arms[f"{shape}/kernel_via_ctypes"] = seconds["kernel_via_ctypes"]
        record["teams"][team] = {"arms": arms, "counters": counters, "torch": peers}
        record["context"][team] = context
    cross, _, _ = bench_process(build, "default", CROSS_ARMS)
    record["cross"] = {
        "bench": cross,
        "c_probe": run_json([str(build / "bench/qkp_empty_region_probe")]),
        "torch": run_json(["/usr/bin/python3", torch_script, module, "cross-effect"]),
    }
    record.update(noise.shares())
    record["kept"] = quiet(record)
    record["with_torch"] = with_torch
    return record


def summary(values):
    low, high = min(values), max(values)
    return {
        "median": statistics.median(values),
        "low": low,
        "high": high,
        "stable": high <= STABLE_SPREAD * low,
        "rounds": values,
    }


def paired(rounds, pick):
    """A figure of each round, e.g. a ratio of two arms of one process."""
    values = [v for v in (pick(r) for r in rounds) if v is not None]
    return summary(values) if values else None


def arm_seconds(r, team, name):
    """Seconds per call of an arm in round r; the probe is the faster of
    its two store paths."""
    arms = r["teams"][team]["arms"]
    if name.endswith("/probe"):
        found = [arms.get(f"{name}_{p}") for p in ("regular", "streaming")]
        return min((v for v in found if v), default=None)
    return arms.get(name)


def speed_over(seconds, other_seconds):
    """How many times the other arm's speed the first arm runs at."""
    if seconds is None or other_seconds is None:
        return None
    return other_seconds / seconds


def verdict(figure, target, run_quiet, level):
    """met or missed only when the whole range of a stable figure is on one
    side of the target; "level" targets are met by a range reaching them."""
    if target is None:
        return None
    if not run_quiet or not figure["stable"]:
        return "unstable"
    if figure["low"] >= target or (level and figure["high"] >= target):
        return "met"
    return "missed" if figure["high"] < target else "undecided"


# Label, then the two arms: the ratio is the first's speed over the
# second's, each round's pair from one process.
COMPARISONS = [
    ("kernel / probe", "kernel", "probe"),
    ("kernel over plain loop", "kernel", "scalar_loop"),
    ("kernel over oneDNN", "kernel", "onednn"),
    ("kernel over torch", "kernel_via_ctypes", "torch"),
    ("streaming over regular stores", "kernel_streaming", "kernel_regular"),
]


def target_of(shape, label, team):
    """(target, level) of the speed targets, or (None, False)."""
    kernel, group, size = shape.split("/")
    if label == "kernel over torch":
        return 1.0, False
    if label == "kernel over oneDNN" and group == "dram":
        return 1.0, True
    if label == "kernel / probe":
        if group == "dram" and f"{kernel}/{size}" in DRAM_TARGET_SIZES:
            return TARGETS["dram"], False
        if group == "cache" and team == "default":
            return TARGETS["cache"], False
    return None, False


def ratios(rounds, run_quiet):
    """Every ratio the README and the tables quote, paired by round."""
    found = []
    names = rounds[0]["teams"]["default"]["arms"]

    def add(label, team, arm, other_arm, target=None, level=False):
        figure = paired(rounds, lambda r: speed_over(arm(r), other_arm(r)))
        if figure:
            judged = verdict(figure, target, run_quiet, level)
            found.append(
                {
                    "label": label,
                    "team": team,
                    **figure,
                    "target": target,
                    "level": level,
                    "verdict": judged,
                }
            )

    groups = ("cache", "dram", "sweep")
    for shape in sorted(
        {n.rsplit("/", 1)[0] for n in names if n.split("/")[1] in groups}
    ):
        for team in TEAMS:
            for label, arm, other in COMPARISONS:
                add(
                    f"{shape} {label}",
                    team,
                    lambda r, t=team, a=arm: arm_seconds(r, t, f"{shape}/{a}"),
                    lambda r, t=team, a=other: arm_seconds(r, t, f"{shape}/{a}"),
                    *target_of(shape, label, team),
                )
        add(
            f"{shape} team 40 over team default",
            "both",
            lambda r: arm_seconds(r, "40", f"{shape}/kernel"),
            lambda r: arm_seconds(r, "default", f"{shape}/kernel"),
        )
    return found


def cross_effect(rounds, run_quiet):
    figures = {}
    for state in ("alone", "pool_idle", "after_undo"):
        for arm in ("empty_region", "int8_256x1024"):
            figures[f"bench {arm} {state}"] = paired(
                rounds, lambda r: r["cross"]["bench"].get(f"cross/{arm}/{state}")
            )
    for state in ("alone", "pool_idle"):
        figures[f"C probe empty_region {state}"] = paired(
            rounds, lambda r: r["cross"]["c_probe"][state]["p10_seconds"]
        )
        figures[f"torch mul {state}"] = paired(
            rounds, lambda r: r["cross"]["torch"].get(state, {}).get("p10_seconds")
        )
    bench_alone = figures["bench empty_region alone"]["median"]
    bench_idle = figures["bench empty_region pool_idle"]["median"]
    probe_alone = figures["C probe empty_region alone"]["median"]
    probe_idle = figures["C probe empty_region pool_idle"]["median"]
    bench_slowed = bench_idle >= CROSS_EFFECT_FACTOR * bench_alone
    probe_slowed = probe_idle >= CROSS_EFFECT_FACTOR * probe_alone
    agree = bench_slowed == probe_slowed and max(
        bench_alone, probe_alone
    ) <= CROSS_EFFECT_FACTOR * min(bench_alone, probe_alone)
    threads = rounds[-1]["cross"]["torch"].get("torch_threads")
    return {
        "figures": figures,
        "agree": agree,
        "slowed": bench_slowed and probe_slowed,
        "published": agree and run_quiet,
        "torch_threads": threads,
    }


def json_text(results):
    """Indented JSON with each list of numbers on one line."""
    text = json.dumps(results, indent=1)
    numbers = re.compile(r"\[\s*([-0-9.e+]+(?:,\s*[-0-9.e+]+)*)\s*\]")
    return numbers.sub(lambda m: "[" + " ".join(m[1].split()) + "]", text) + "\n"


def machine():
    model = "unknown CPU"
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
    return {
        "cpu_model": model,
        "logical_cpus": os.cpu_count(),
        "allowed_cpus": len(os.sched_getaffinity(0)),
    }


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    build, output = Path(sys.argv[1]), Path(sys.argv[2])
    wanted = int(os.environ.get("QKP_BENCH_ROUNDS", "5"))
    budget = float(os.environ.get("QKP_BENCH_SECONDS", "780"))
    team_filter = os.environ.get("QKP_BENCH_FILTER")
    started = time.time()
    run = {
        "started": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
        "machine": machine(),
        "load_before": os.getloadavg(),
        "quiet_wait": wait_for_quiet(
            float(os.environ.get("QKP_BENCH_QUIET_WAIT", "120"))
        ),
        "noise_limits": NOISE_LIMITS,
        "stable_spread": STABLE_SPREAD,
        "rounds_wanted": wanted,
        "filter": team_filter,
    }
    rounds, round_seconds = [], 0.0
    while sum(r["kept"] for r in rounds) < wanted and len(rounds) < 2 * wanted:
        if rounds and time.time() - started + round_seconds > budget:
            break
        order = TEAMS if len(rounds) % 2 == 0 else TEAMS[::-1]
        start = time.time()
        # torch is far behind on most shapes: TORCH_ROUNDS kept rounds tell.
        with_torch = sum(r["kept"] and r["with_torch"] for r in rounds) < TORCH_ROUNDS
        rounds.append(run_round(build, order, team_filter, with_torch))
        round_seconds = time.time() - start
        r = rounds[-1]
        print(
            f"round {len(rounds)} ({' then '.join(order)}): {round_seconds:.0f} s, "
            f"steal {r['steal_percent']} %, other work {r['other_work_percent']} %"
            f"{'' if r['kept'] else ': dropped'}",
            file=sys.stderr,
        )
    kept = [r for r in rounds if r["kept"]]
    run_quiet = len(kept) >= min(wanted, 3)
    used = kept if run_quiet else rounds
    run.update(
        {
            "quiet": run_quiet,
            "rounds": [
                {
                    k: r[k]
                    for k in (
                        "order",
                        "steal_percent",
                        "other_work_percent",
                        "kept",
                        "with_torch",
                    )
                }
                for r in rounds
            ],
            "dropped_rounds": len(rounds) - len(kept),
            "seconds": round(time.time() - started),
            "load_after": os.getloadavg(),
        }
    )
    arms = {
        team: {
            name: paired(used, lambda r: arm_seconds(r, team, name))
            for name in used[0]["teams"][team]["arms"]
        }
        for team in TEAMS
    }
    results = {
        "run": run,
        "context": used[-1]["context"],
        "counters": used[-1]["teams"]["default"]["counters"],
        "torch": {
            t: next((r["teams"][t]["torch"] for r in used if r["with_torch"]), {})
            for t in TEAMS
        },
        "arms": arms,
        "ratios": ratios(used, run_quiet),
        "cross_effect": cross_effect(used, run_quiet),
    }
    output.write_text(json_text(results))


if __name__ == "__main__":
    main()
