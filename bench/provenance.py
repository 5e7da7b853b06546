#!/usr/bin/python3
"""The machine's state around a benchmark run, as JSON on stdout.

    provenance.py snapshot                 CPU, cores, load, CPU time counters
    provenance.py wait SECONDS MAX_LOAD    waits until the one-minute load
                                           average is under MAX_LOAD, at most
                                           SECONDS; says whether it got there
"""

import json
import sys
import time
from pathlib import Path


def load_average():
    return [float(x) for x in Path("/proc/loadavg").read_text().split()[:3]]


def cpu_times():
    """Jiffies of all CPUs: total and stolen by the hypervisor."""
    fields = Path("/proc/stat").read_text().splitlines()[0].split()[1:]
    values = [int(x) for x in fields]
    steal = values[7] if len(values) > 7 else 0
    return {"total": sum(values[:8]), "steal": steal}


def cpu_description():
    model, cores, cpus, physical = "unknown CPU", set(), 0, None
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        key, _, value = (part.strip() for part in line.partition(":"))
        if key == "model name":
            model = value
        elif key == "processor":
            cpus += 1
        elif key == "physical id":
            physical = value
        elif key == "core id":
            cores.add((physical, value))
    return {"cpu_model": model, "cores": len(cores) or cpus,
            "logical_cpus": cpus}


def steal_percent(seconds=1.0):
    """Share of CPU time the hypervisor took over the next `seconds`."""
    first = cpu_times()
    time.sleep(seconds)
    last = cpu_times()
    total = last["total"] - first["total"]
    return 100.0 * (last["steal"] - first["steal"]) / total if total else 0.0


def snapshot():
    return {"time": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
            "load_average": load_average(),
            "steal_percent_over_one_second": round(steal_percent(), 2),
            "cpu_times": cpu_times(), **cpu_description()}


def wait(limit_seconds, max_load):
    start = time.monotonic()
    while True:
        load = load_average()[0]
        waited = time.monotonic() - start
        if load < max_load or waited >= limit_seconds:
            return {"quiet": load < max_load, "waited_seconds": round(waited),
                    "max_load": max_load, "load_at_start": load}
        time.sleep(5)


def main():
    if sys.argv[1:2] == ["snapshot"]:
        print(json.dumps(snapshot()))
    elif sys.argv[1:2] == ["wait"] and len(sys.argv) == 4:
        print(json.dumps(wait(float(sys.argv[2]), float(sys.argv[3]))))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
