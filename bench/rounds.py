#!/usr/bin/python3
"""Runs the benchmark in rounds and writes results.json.

    rounds.py BUILD_DIR RESULTS_JSON
    rounds.py --summarise-again RESULTS_JSON   figures anew from its rounds

A round runs, for each team setting (their order swapped every round),
one qkp_bench process and (in the first TORCH_ROUNDS kept rounds) one
torch_arms.py process on the same shapes, then qkp_region_cost once per
environment of THREAD_ENVIRONMENTS.
/proc/stat is read around every round; a round with more steal or other
work than NOISE_LIMITS is run again and counted as dropped. Environment:
QKP_BENCH_ROUNDS (kept rounds, default 5), QKP_BENCH_SECONDS (budget for
the whole run, default 600), QKP_BENCH_QUIET_WAIT (seconds to wait for a
quiet machine first, default 120), QKP_BENCH_FILTER (a --benchmark_filter
for a shorter run), QKP_BENCH_TORCH_PYTHON (the Python that runs the torch
arms, default /usr/bin/python3; bench/run sets build/torch-venv's).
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
HEADLINE_SHAPES = [
    "int8/cache/1024x1024",
    "int4/cache/1024x1024",
    "compress/cache/1024x1024",
    "int8/dram/12288x4096",
    "int4/dram/16384x2048",
    "compress/dram/32768x2048",
]
PROBE_LOOPS = ("x4", "x1", "paced")
PROBES = [f"probe_{s}_{n}" for s in ("regular", "streaming") for n in PROBE_LOOPS]
LINEAR_CODINGS = ["int8_row", "int8_g32", "int4_row", "int4_g32"]
# The linear layers' comparisons: name in the results, then where the
# rounds hold it: an arm of qkp_bench or a peer of torch_arms.py.
LINEAR_PEERS = {
    "kernel / read bound": ("arm", "probe_read"),
    "over int8 per row": ("arm", "int8_row"),
    "over F.linear": ("torch", "F.linear"),
    "over quantize_dynamic": ("torch", "quantize_dynamic"),
    "over _weight_int8pack_mm": ("torch", "_weight_int8pack_mm"),
    "over _weight_int4pack_mm_for_cpu": ("torch", "_weight_int4pack_mm_for_cpu"),
}
# Their targets on AVX-512 machines, by coding (batch 1) or batch: int4
# with g = 32 taking at most 0.70 of int8 per row's time.
LINEAR_TARGETS = {
    ("int8_row", "kernel / read bound"): 0.8,
    ("int8_g32", "kernel / read bound"): 0.8,
    ("int8_row", "over quantize_dynamic"): 0.8,
    ("int8_row", "over _weight_int8pack_mm"): 3.0,
    ("int4_g32", "over int8 per row"): 1 / 0.70,
    ("int4_g32", "over _weight_int4pack_mm_for_cpu"): 5.0,
    ("b8", "over F.linear"): 1.0,
    ("b32", "over F.linear"): 1.0,
}
# The package's extra microseconds per call, at most, on this Python.
PYTHON_OVERHEAD_GOAL = {"python": "3.11", "us": 5.0}
# torch is far behind on every shape: its figures come from the first
# TORCH_ROUNDS kept rounds, which keeps the run within its budget.
TORCH_ROUNDS = 3
ARM_COUNTERS = ["ratio_median", "ratio_q1", "ratio_q3", "kernel_gbps"]
ARM_COUNTERS += ["other_gbps", "pairs", "moved_bytes"]
# The region cost under each mitigation a user can set; the inherited
# environment loses these variables, so "default" is the runtime's own.
THREAD_ENVIRONMENTS = {
    "default": {},
    "wait_policy_active": {"OMP_WAIT_POLICY": "active"},
    "wait_policy_passive": {"OMP_WAIT_POLICY": "passive"},
    "spincount_infinite": {"GOMP_SPINCOUNT": "infinite"},
}
NOISE_LIMITS = {"steal_percent": 3.0, "other_work_percent": 10.0}
# A figure is stable when every round lies this close to the median.
STABLE_WITHIN = 0.05
# A kernel further ahead of its fastest probe than this shows that the
# probe is no bound, and no verdict is drawn from it.
PROBE_LEAD_LIMIT = 1.02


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
    used = 0.0
    for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN):
        usage = resource.getrusage(who)
        used += usage.ru_utime + usage.ru_stime
    return used * os.sysconf("SC_CLK_TCK")


class Noise:
    """Steal and other processes' work over a stretch of time, as shares of
    all CPUs' time."""

    def __init__(self):
        self.start, self.own = cpu_jiffies(), own_jiffies()

    def shares(self):
        end, own = cpu_jiffies(), own_jiffies()
        total = max(end["total"] - self.start["total"], 1)
        other = end["busy"] - self.start["busy"] - (own - self.own)
        steal = end["steal"] - self.start["steal"]
        return {
            "steal_percent": round(100 * steal / total, 2),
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


def run_process(command, env=None):
    """A process's output; its messages are shown only if it fails."""
    inherited = {
        k: v
        for k, v in os.environ.items()
        if k not in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")
    }
    result = subprocess.run(
        command, capture_output=True, text=True, env={**inherited, **(env or {})}
    )
    if result.returncode:
        sys.exit(f"{' '.join(command)} failed:\n{result.stderr}")
    return result.stdout


def run_json(command, env=None):
    return json.loads(run_process(command, env))


def arm_name(run_name):
    """The arm without what Google Benchmark appends, such as
    /iterations:150 or /manual_time."""
    parts = run_name.split("/")
    return "/".join(p for p in parts if ":" not in p and not p.endswith("_time"))


def bench_arms(output):
    """The paired arms' counters and the ceilings of qkp_bench's JSON."""
    arms, ceilings = {}, {}
    for entry in output["benchmarks"]:
        name = arm_name(entry["run_name"])
        if entry.get("error_occurred"):
            sys.exit(f"qkp_bench {name}: {entry.get('error_message')}")
        if entry.get("run_type") == "aggregate":
            continue
        if name.startswith("ceiling/"):
            ceilings[name.split("/", 1)[1]] = entry["gbps"]
        else:
            arms[name] = {k: entry[k] for k in ARM_COUNTERS if k in entry}
    return arms, ceilings


def bench_process(build, team, pattern):
    command = [str(build / "bench/qkp_bench"), "--benchmark_out_format=json"]
    if pattern:
        command.append(f"--benchmark_filter={pattern}")
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        run_process([*command, f"--benchmark_out={out.name}"], {"QKP_BENCH_TEAM": team})
        text = Path(out.name).read_text()
    # Empty when the filter leaves this team no arm (linear arms are the
    # default team's).
    output = json.loads(text) if text else {"benchmarks": [], "context": {}}
    return (*bench_arms(output), output["context"])


def torch_process(build, team, arms):
    shapes = [s for s in HEADLINE_SHAPES if any(n.startswith(s + "/") for n in arms)]
    shapes += sorted({n.rsplit("/", 1)[0] for n in arms if n.startswith("linear/")})
    if not shapes:
        return {"skipped": "no headline shape ran"}
    script = str(Path(__file__).with_name("torch_arms.py"))
    module = str(build / "lib/quantization_kernels_parallel.so")
    python = os.environ.get("QKP_BENCH_TORCH_PYTHON", "/usr/bin/python3")
    return run_json([python, script, module, team, *shapes])


def run_round(build, order, pattern, with_torch):
    noise, started = Noise(), time.monotonic()
    record = {"order": order, "teams": {}, "context": {}}
    for team in order:
        arms, ceilings, context = bench_process(build, team, pattern)
        torch = (
            torch_process(build, team, arms)
            if with_torch
            else {"skipped": f"torch runs in the first {TORCH_ROUNDS} kept rounds"}
        )
        record["teams"][team] = {"arms": arms, "ceilings": ceilings, "torch": torch}
        record["context"][team] = context
    record["threads"] = {
        label: run_json([str(build / "bench/qkp_region_cost")], env)
        for label, env in THREAD_ENVIRONMENTS.items()
    }
    record.update(noise.shares(), seconds=round(time.monotonic() - started))
    record["kept"] = quiet(record)
    return record


def over_rounds(values):
    median = statistics.median(values)
    return {
        "median": median,
        "low": min(values),
        "high": max(values),
        "stable": all(abs(v - median) <= STABLE_WITHIN * median for v in values),
        "rounds": values,
    }


def figure(rounds, pick):
    """A figure over the rounds that have it, or None."""
    values = [v for v in map(pick, rounds) if v is not None]
    return over_rounds(values) if values else None


def counter(entry, name):
    return entry.get(name) if entry else None


def fastest_probe(arms, shape):
    """(variant, arm) of the probe the kernel is least ahead of."""
    found = [
        (arms[f"{shape}/{p}"]["ratio_median"], p)
        for p in PROBES
        if f"{shape}/{p}" in arms
    ]
    if not found:
        return None, None
    variant = min(found)[1]
    return variant, arms[f"{shape}/{variant}"]


def target_of(comparison, shape, team):
    if comparison == "kernel / probe":
        if "/dram/" in shape:
            return 0.95
        return 0.9 if team == "default" else None
    # Level with oneDNN, which has int8 arms only; ahead of torch.
    return 0.95 if comparison == "kernel over oneDNN" else 1.0


def clear_of(ratio, target):
    """Whether every round lies beyond the target by more than the band
    that makes a figure stable: such a figure decides its target however
    far its rounds spread (torch, 2 to 20 times behind, spreads widely)."""
    margin = STABLE_WITHIN * target
    return ratio["low"] > target + margin or ratio["high"] < target - margin


def verdict(comparison, ratio, target, run_quiet, at_most=False):
    """A probe the kernel beats is no bound, on any shape, target or not.
    A target is a least value, or with `at_most` a largest one."""
    probes = ("kernel / probe", "kernel / read bound")
    probe_beaten = comparison in probes and ratio["median"] > PROBE_LEAD_LIMIT
    if target is None and not probe_beaten:
        return None
    decided = ratio["stable"] or (target is not None and clear_of(ratio, target))
    if not run_quiet or not decided:
        return "unstable"
    if probe_beaten:
        return "probe below the kernel"
    met = ratio["median"] <= target if at_most else ratio["median"] >= target
    return "met" if met else "missed"


# Each comparison's peer: its GB/s figure and the counter that holds it.
PEER_GBPS = {
    "kernel / probe": ("probe_gbps", "other_gbps"),
    "kernel over torch": ("torch_gbps", "torch_gbps"),
    "kernel over oneDNN": ("onednn_gbps", "other_gbps"),
}


def shape_summary(rounds, team, shape, run_quiet):
    def arms(r):
        return r["teams"][team]["arms"]

    peers = {
        "kernel / probe": lambda r: fastest_probe(arms(r), shape)[1],
        "kernel over torch": lambda r: r["teams"][team]["torch"]
        .get("shapes", {})
        .get(shape),
        "kernel over oneDNN": lambda r: arms(r).get(f"{shape}/onednn"),
    }
    probe = peers["kernel / probe"]
    summary = {
        "fastest_probe": [fastest_probe(arms(r), shape)[0] for r in rounds],
        "kernel_gbps": figure(rounds, lambda r: counter(probe(r), "kernel_gbps")),
    }
    for comparison, peer in peers.items():
        ratio = figure(rounds, lambda r: counter(peer(r), "ratio_median"))
        if ratio:
            target = target_of(comparison, shape, team)
            ratio.update(
                target=target, verdict=verdict(comparison, ratio, target, run_quiet)
            )
        gbps, name = PEER_GBPS[comparison]
        summary[comparison] = ratio
        summary[gbps] = figure(rounds, lambda r: counter(peer(r), name))
    return summary


def linear_peer(r, shape, where, peer):
    """A linear comparison's counters in round r, if it ran."""
    team = r["teams"]["default"]
    if where == "arm":
        return team["arms"].get(f"{shape}/{peer}")
    return team["torch"].get("shapes", {}).get(shape, {}).get(peer)


def linear_shapes(rounds):
    """Every linear shape of qkp_bench or torch_arms.py, at every batch."""
    team = [r["teams"]["default"] for r in rounds]
    names = {n.rsplit("/", 1)[0] for t in team for n in t["arms"]}
    names |= {n for t in team for n in t["torch"].get("shapes", {})}
    found = [n for n in names if n.startswith("linear/")]

    def order(name):
        _, coding, _, size, batch = name.split("/")
        return int(size.split("x")[0]), LINEAR_CODINGS.index(coding), int(batch[1:])

    return sorted(found, key=order)


def linear_summary(rounds, run_quiet, wide_vectors):
    """The linear layers' figures; their targets judge AVX-512 machines
    only, and an op that torch lacks is "not available"."""
    summary = {}
    for shape in linear_shapes(rounds):
        coding, batch = shape.split("/")[1], shape.rsplit("/", 1)[1]
        figures, kernel_gbps = {}, []
        for comparison, (where, peer) in LINEAR_PEERS.items():
            found = [linear_peer(r, shape, where, peer) for r in rounds]
            if any(f and "not_available" in f for f in found):
                figures[comparison] = "not available"
                continue
            ratio = figure(
                rounds,
                lambda r: counter(linear_peer(r, shape, where, peer), "ratio_median"),
            )
            if ratio:
                target = LINEAR_TARGETS.get((coding, comparison))
                target = target or LINEAR_TARGETS.get((batch, comparison))
                target = target if wide_vectors else None
                ratio.update(
                    target=target, verdict=verdict(comparison, ratio, target, run_quiet)
                )
                kernel_gbps = kernel_gbps or [counter(f, "kernel_gbps") for f in found]
            figures[comparison] = ratio
        summary[shape] = {"kernel_gbps": figure(kernel_gbps, lambda g: g), **figures}
    return summary


def python_overhead_summary(rounds, run_quiet):
    """The package call's extra microseconds over a direct ctypes call."""

    def measured(r):
        return r["teams"]["default"]["torch"].get("python_overhead")

    us = figure(rounds, lambda r: counter(measured(r), "extra_us_median"))
    if us is None:
        return None
    python = next(m["python"] for m in map(measured, rounds) if m)
    goal = PYTHON_OVERHEAD_GOAL
    target = goal["us"] if python.startswith(goal["python"] + ".") else None
    us.update(target=target, python=python)
    us["verdict"] = verdict("python overhead", us, target, run_quiet, at_most=True)
    return us


def shapes_of(rounds):
    names = {n for r in rounds for t in r["teams"].values() for n in t["arms"]}
    found = {n.rsplit("/", 1)[0] for n in names if not n.startswith("linear/")}
    return [s for s in HEADLINE_SHAPES if s in found] + sorted(
        found - set(HEADLINE_SHAPES)
    )


def case_figure(r, label, case, key):
    return r["threads"].get(label, {}).get("cases", {}).get(case, {}).get(key)


def threads_summary(rounds):
    """us and over_alone of every case, per environment."""
    summary = {}
    for label, output in rounds[-1]["threads"].items():
        summary[label] = {}
        for case, measured in output["cases"].items():
            summary[label][case] = {
                key: figure(rounds, lambda r: case_figure(r, label, case, key))
                for key in measured
            }
    return summary


def summarise(rounds, run_quiet, wide_vectors=False):
    """The results' figures from the rounds they are taken over;
    `wide_vectors` when the dispatched target has AVX-512."""
    return {
        "linear": linear_summary(rounds, run_quiet, wide_vectors),
        "python_overhead": python_overhead_summary(rounds, run_quiet),
        "speed": {
            team: {
                s: shape_summary(rounds, team, s, run_quiet) for s in shapes_of(rounds)
            }
            for team in TEAMS
        },
        "ceilings": {
            team: {
                kind: figure(rounds, lambda r: r["teams"][team]["ceilings"].get(kind))
                for kind in ("memset", "memcpy")
            }
            for team in TEAMS
        },
        "threads": threads_summary(rounds),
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


def require_built(build):
    needed = ["bench/qkp_bench", "bench/qkp_region_cost"]
    needed += [
        "lib/quantization_kernels_parallel.so",
        "lib/quantization_kernels_linear.so",
    ]
    missing = [str(build / n) for n in needed if not (build / n).is_file()]
    if missing:
        sys.exit(
            f"missing {', '.join(missing)}: build the targets qkp_bench, "
            "qkp_region_cost, quantization_kernels_parallel and "
            "quantization_kernels_linear (bench/run does)"
        )


def run_rounds(build, wanted, budget, started, pattern):
    """Rounds until `wanted` are kept, twice that are run or the next one
    would overrun the budget."""
    rounds = []
    while sum(r["kept"] for r in rounds) < wanted and len(rounds) < 2 * wanted:
        if rounds and time.monotonic() - started + rounds[-1]["seconds"] > budget:
            print(
                f"stopping: the next round would pass {budget:.0f} s", file=sys.stderr
            )
            break
        order = TEAMS if len(rounds) % 2 == 0 else TEAMS[::-1]
        with_torch = sum(r["kept"] and r["with_torch"] for r in rounds) < TORCH_ROUNDS
        r = run_round(build, order, pattern, with_torch)
        r["with_torch"] = with_torch
        rounds.append(r)
        print(
            f"round {len(rounds)} ({' then '.join(order)}): {r['seconds']} s, "
            f"steal {r['steal_percent']} %, other work {r['other_work_percent']} %"
            f"{'' if r['kept'] else ': dropped'}",
            file=sys.stderr,
        )
    return rounds


def has_avx512(context):
    """Whether Highway dispatched to an AVX-512 target (AVX3, AVX3_DL, ...)."""
    return context["default"]["dispatched_target"].startswith("AVX3")


def summarise_again(path):
    """Rewrites a results file's figures from the rounds it records, after
    a change to how they are summarised."""
    results = json.loads(path.read_text())
    rounds, run_quiet = results["rounds"], results["run"]["quiet"]
    used = [r for r in rounds if r["kept"]] if run_quiet else rounds
    results.update(summarise(used, run_quiet, has_avx512(results["context"])))
    path.write_text(json_text(results))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--summarise-again":
        return summarise_again(Path(sys.argv[2]))
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    build, output = Path(sys.argv[1]), Path(sys.argv[2])
    require_built(build)
    wanted = int(os.environ.get("QKP_BENCH_ROUNDS", "5"))
    pattern = os.environ.get("QKP_BENCH_FILTER")
    started = time.monotonic()
    run = {
        "started": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
        "machine": machine(),
        "load_before": os.getloadavg(),
        "quiet_wait": wait_for_quiet(
            float(os.environ.get("QKP_BENCH_QUIET_WAIT", "120"))
        ),
        "noise_limits": NOISE_LIMITS,
        "stable_within": STABLE_WITHIN,
        "rounds_wanted": wanted,
        "filter": pattern,
    }
    budget = float(os.environ.get("QKP_BENCH_SECONDS", "600"))
    rounds = run_rounds(build, wanted, budget, started, pattern)
    context = rounds[-1]["context"]
    for r in rounds:
        del r["context"]
    kept = [r for r in rounds if r["kept"]]
    run_quiet = len(kept) >= min(wanted, 3)
    run.update(
        quiet=run_quiet,
        kept_rounds=len(kept),
        seconds=round(time.monotonic() - started),
        load_after=os.getloadavg(),
    )
    last = rounds[-1]
    last_torch = next((r for r in reversed(rounds) if r["with_torch"]), last)
    results = {
        "run": run,
        "context": context,
        "torch": {
            t: {
                k: v
                for k, v in last_torch["teams"][t]["torch"].items()
                if k != "shapes"
            }
            for t in TEAMS
        },
        "region_cost": {
            k: v for k, v in last["threads"]["default"].items() if k != "cases"
        },
        **summarise(kept if run_quiet else rounds, run_quiet, has_avx512(context)),
        "rounds": rounds,
    }
    output.write_text(json_text(results))


if __name__ == "__main__":
    main()
