#!/usr/bin/python3
"""Runs the benchmark and writes results.json.

    driver.py BUILD_DIR RESULTS_JSON

Per team setting, one qkp_bench process (Google Benchmark repeats and
interleaves its arms) and one torch_arms.py process, then a qkp_bench
process of the thread cases per environment of THREAD_ENVIRONMENTS. /proc/stat is read
around every process; a process with more steal or other work than
NOISE_LIMITS is run again, at most twice, and its arms keep its noise.
Environment: QKP_BENCH_ROUNDS (repetitions, default 5), QKP_BENCH_SECONDS
(budget for the whole run, default 600), QKP_BENCH_QUIET_WAIT (seconds to
wait for a quiet machine first, default 120), QKP_BENCH_FILTER (a
--benchmark_filter for a shorter run), QKP_BENCH_TORCH_PYTHON (the Python
of the torch arms, default /usr/bin/python3).
"""

import json
import os
import re
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from report import summarise

TEAMS = ["default", "40"]
COUNTERS = ["ratio", "kernel_gbps", "other_gbps", "gbps", "us", "over_alone"]
# torch is far behind on every shape: fewer repetitions keep the budget.
TORCH_REPETITIONS = 3
# The region cost under each mitigation a user can set; the inherited
# environment loses these variables, so "default" is the runtime's own.
THREAD_ENVIRONMENTS = {
    "default": {},
    "wait_policy_active": {"OMP_WAIT_POLICY": "active"},
    "wait_policy_passive": {"OMP_WAIT_POLICY": "passive"},
    "spincount_infinite": {"GOMP_SPINCOUNT": "infinite"},
}
NOISE_LIMITS = {"steal_percent": 3.0, "other_work_percent": 10.0}
ATTEMPTS = 3
# The share of the budget by which each team's processes end, retries
# included, so that a noisy team leaves the later ones their time.
BUDGET_SHARES = {"default": 0.5, "40": 0.8}


def cpu_jiffies():
    """All CPUs' time: total, busy (outside idle, iowait, steal), steal."""
    fields = [int(x) for x in Path("/proc/stat").read_text().split()[1:9]]
    user, nice, system, idle, iowait, irq, softirq, steal = fields
    busy = user + nice + system + irq + softirq
    return {"total": sum(fields), "steal": steal, "busy": busy}


def own_jiffies():
    """CPU time of this process and of its finished children."""
    usages = [
        resource.getrusage(w) for w in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN)
    ]
    return sum(u.ru_utime + u.ru_stime for u in usages) * os.sysconf("SC_CLK_TCK")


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
    omp = ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")
    inherited = {k: v for k, v in os.environ.items() if k not in omp}
    result = subprocess.run(
        command, capture_output=True, text=True, env={**inherited, **(env or {})}
    )
    if result.returncode:
        sys.exit(f"{' '.join(command)} failed:\n{result.stderr}")
    return result.stdout


def measured(run, deadline):
    """run()'s result and the noise it saw, run again while it is noisy,
    at most ATTEMPTS times, when the budget has room for another."""
    for attempt in range(1, ATTEMPTS + 1):
        noise, started = Noise(), time.monotonic()
        result = run()
        shares = {**noise.shares(), "attempts": attempt}
        shares["quiet"] = quiet(shares)
        took = time.monotonic() - started
        if shares["quiet"] or time.monotonic() + took > deadline:
            return result, shares
    return result, shares


def arm_name(run_name):
    """The arm without what Google Benchmark appends, such as
    /min_time:0.500 or /manual_time."""
    parts = run_name.split("/")
    return "/".join(p for p in parts if ":" not in p and not p.endswith("_time"))


def arm_figures(entries):
    """{arm: {counter: {median, low, high}}} from Google Benchmark's JSON:
    its median, low and high aggregates, or the one repetition's value."""
    arms = {}
    for entry in entries:
        name = arm_name(entry["run_name"])
        if entry.get("error_occurred"):
            sys.exit(f"qkp_bench {name}: {entry.get('error_message')}")
        aggregate = entry["run_type"] == "aggregate"
        statistic = entry.get("aggregate_name") if aggregate else "only"
        if statistic not in ("only", "median", "low", "high"):
            continue
        keys = ["median", "low", "high"] if statistic == "only" else [statistic]
        for counter in (c for c in COUNTERS if c in entry):
            figure = arms.setdefault(name, {}).setdefault(counter, {})
            figure.update(dict.fromkeys(keys, entry[counter]))
    return arms


def bench_process(build, env, pattern, repetitions):
    command = [
        str(build / "bench/qkp_bench"),
        f"--benchmark_repetitions={repetitions}",
        "--benchmark_enable_random_interleaving=true",
        "--benchmark_report_aggregates_only=true",
        "--benchmark_out_format=json",
    ]
    if pattern:
        command.append(f"--benchmark_filter={pattern}")
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        run_process([*command, f"--benchmark_out={out.name}"], env)
        text = Path(out.name).read_text()
    # Empty when the filter leaves this team no arm (linear arms are the
    # default team's).
    output = json.loads(text) if text else {"benchmarks": [], "context": {}}
    return arm_figures(output["benchmarks"]), output["context"]


def torch_process(build, team, arms):
    """torch's arms on the shapes that qkp_bench ran."""
    shapes = sorted({n.rsplit("/", 1)[0] for n in arms if not n.startswith("ceil")})
    if not shapes:
        return {"skipped": "no shape ran"}
    script = str(Path(__file__).with_name("torch_arms.py"))
    module = str(build / "lib/quantization_kernels_parallel.so")
    python = os.environ.get("QKP_BENCH_TORCH_PYTHON", "/usr/bin/python3")
    return json.loads(
        run_process([python, script, module, team, str(TORCH_REPETITIONS), *shapes])
    )


def thread_cases(build, repetitions, deadline):
    """The thread cases' figures, per OpenMP environment; "alone" is the
    case without another thread, so it has no ratio to itself."""
    threads = {}
    for label, env in THREAD_ENVIRONMENTS.items():
        env = {**env, "QKP_BENCH_THREADS": "1", "QKP_BENCH_TEAM": "default"}
        (arms, _), noise = measured(
            lambda: bench_process(build, env, None, repetitions), deadline
        )
        threads[label] = {
            name.split("/")[1]: {"us": f["us"]}
            | ({} if name == "threads/alone" else {"over_alone": f["over_alone"]})
            for name, f in arms.items()
        }
        print(f"threads {label}: {noise}", file=sys.stderr)
    return threads


def run_team(build, team, pattern, repetitions, deadline):
    """The team's arms, qkp_bench's and torch's, each marked with whether
    its process was quiet."""
    (arms, context), bench_noise = measured(
        lambda: bench_process(build, {"QKP_BENCH_TEAM": team}, pattern, repetitions),
        deadline,
    )
    torch, torch_noise = measured(lambda: torch_process(build, team, arms), deadline)
    for arm in arms.values():
        arm["quiet"] = bench_noise["quiet"]
    for arm in torch.pop("arms", []):
        arms.setdefault(arm.pop("arm"), arm)["quiet"] = torch_noise["quiet"]
    noise = {"qkp_bench": bench_noise, "torch": torch_noise}
    return {"arms": arms, "noise": noise, "torch": torch}, context


def machine():
    lines = Path("/proc/cpuinfo").read_text().splitlines()
    models = [x.split(":", 1)[1].strip() for x in lines if x.startswith("model name")]
    return {"cpu_model": (models or ["unknown CPU"])[0], "logical_cpus": os.cpu_count()}


def require_built(build):
    needed = ["bench/qkp_bench"]
    needed += [f"lib/quantization_kernels_{n}.so" for n in ("parallel", "linear")]
    missing = [str(build / n) for n in needed if not (build / n).is_file()]
    if missing:
        sys.exit(f"missing {', '.join(missing)}: bench/run builds them")


def json_text(results):
    """Indented JSON with each small object of numbers on one line."""
    text = json.dumps(results, indent=1)
    figure = re.compile(r"\{\s*(\"median\":[^{}]*?)\s*\}")
    return figure.sub(lambda m: "{" + " ".join(m[1].split()) + "}", text) + "\n"


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    build, output = Path(sys.argv[1]), Path(sys.argv[2])
    require_built(build)
    repetitions = int(os.environ.get("QKP_BENCH_ROUNDS", "5"))
    pattern = os.environ.get("QKP_BENCH_FILTER")
    started = time.monotonic()
    budget = float(os.environ.get("QKP_BENCH_SECONDS", "600"))
    run = {
        "started": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
        "machine": machine(),
        "quiet_wait": wait_for_quiet(
            float(os.environ.get("QKP_BENCH_QUIET_WAIT", "120"))
        ),
        "noise_limits": NOISE_LIMITS,
        "repetitions": repetitions,
        "filter": pattern,
    }
    teams, contexts = {}, {}
    for team in TEAMS:
        deadline = started + budget * BUDGET_SHARES[team]
        teams[team], contexts[team] = run_team(
            build, team, pattern, repetitions, deadline
        )
        print(f"team {team}: {teams[team]['noise']}", file=sys.stderr)
    threads = thread_cases(build, repetitions, started + budget)
    run["seconds"] = round(time.monotonic() - started)
    results = {"run": run, "context": contexts, "teams": teams, "threads": threads}
    output.write_text(json_text(summarise(results)))


if __name__ == "__main__":
    main()
