"""Small repetition records in the driver's form, and results made of them."""

import statistics

from report import LINEAR_CODINGS, TEAMS, summarise

SHAPES = [
    "int8/cache/1024x1024",
    "int4/cache/1024x1024",
    "compress/cache/1024x1024",
    "int8/dram/12288x4096",
    "int4/dram/16384x2048",
    "compress/dram/32768x2048",
]
LINEAR_SIZE = "4096x4096"
# Each linear peer's ratio unless a record says otherwise.
LINEAR_RATIOS = {
    "read": 0.9,
    "int8_row": 1.6,
    "F.linear": 1.5,
    "quantize_dynamic": 0.9,
    "_weight_int8pack_mm": 4.0,
    "_weight_int4pack_mm_for_cpu": 6.0,
}
BATCH1_TORCH_PEERS = {
    "int8_row": ["quantize_dynamic", "_weight_int8pack_mm"],
    "int4_row": ["_weight_int4pack_mm_for_cpu"],
    "int4_g32": ["_weight_int4pack_mm_for_cpu"],
}


def paired(ratio, kernel_gbps):
    return {
        "ratio": ratio,
        "kernel_gbps": kernel_gbps,
        "other_gbps": kernel_gbps / ratio,
    }


def linear_arms(ratios, with_torch):
    arms = {}
    for coding in LINEAR_CODINGS:
        base = f"linear/{coding}/dram/{LINEAR_SIZE}"
        peers = {"b1": ["read"] + (["int8_row"] if coding == "int4_g32" else [])}
        if with_torch:
            peers["b1"] += ["F.linear", *BATCH1_TORCH_PEERS.get(coding, [])]
            peers |= {"b8": ["F.linear"], "b32": ["F.linear"]}
        for batch, names in peers.items():
            for name in names:
                arms[f"{base}/{batch}/{name}"] = paired(ratios[name], 100.0)
    return arms


def round_record(
    probe=0.97,
    kernel_gbps=60.0,
    torch=2.0,
    region_us=3.0,
    linear=None,
    overhead_us=2.0,
):
    """One repetition's figures of every arm, per team; torch=None: no
    torch arms at all."""
    arms = {"ceiling/memset": {"gbps": 90.0}, "ceiling/memcpy": {"gbps": 80.0}}
    for shape in SHAPES:
        arms[f"{shape}/probe"] = paired(probe, kernel_gbps)
        if torch is not None:
            arms[f"{shape}/torch"] = paired(torch, kernel_gbps)
        if shape.startswith("int8/"):
            arms[f"{shape}/onednn"] = paired(1.0, kernel_gbps)
    extra = linear_arms(LINEAR_RATIOS | (linear or {}), torch is not None)
    return {
        "arms": {"default": arms | extra, "40": arms},
        "threads": {
            "alone": {"us": region_us},
            "other_team_40": {"us": 10 * region_us, "over_alone": 10.0},
        },
        "overhead_us": None if torch is None else overhead_us,
    }


def over(values):
    return {
        "median": statistics.median(values),
        "low": min(values),
        "high": max(values),
    }


def team_of(records, team, quiet, unavailable, python):
    names = records[0]["arms"][team]
    arms = {
        name: {k: over([r["arms"][team][name][k] for r in records]) for k in counters}
        for name, counters in names.items()
    }
    for name in arms:
        arms[name]["quiet"] = quiet
    for name in [n for n in arms if n.rsplit("/", 1)[1] in unavailable]:
        arms[name] = {"not_available": "torch 1.13 lacks it", "quiet": quiet}
    noise = {"steal_percent": 0.5, "other_work_percent": 1.0, "quiet": quiet}
    torch = {"torch": "2.16.0"}
    if records[0]["overhead_us"] is None:
        torch = {"skipped": "torch not importable"}
    elif team == "default":
        overhead = over([r["overhead_us"] for r in records])
        torch["python_overhead"] = {"python": python, "extra_us": overhead}
    return {"arms": arms, "noise": {"qkp_bench": noise, "torch": noise}, "torch": torch}


def results_of(records, target="AVX2", quiet=True, unavailable=(), python="3.11.2"):
    """The driver's results of these repetitions, summarised."""
    threads = records[0]["threads"]
    return summarise(
        {
            "run": {
                "started": "2027-01-02T14:43:52Z",
                "machine": {"cpu_model": "AMD EPYC", "logical_cpus": 15},
                "repetitions": len(records),
                "seconds": 300,
            },
            "context": {
                t: {"dispatched_target": target, "compiler": "GNU 12.2.0"}
                for t in TEAMS
            },
            "teams": {
                t: team_of(records, t, quiet, unavailable, python) for t in TEAMS
            },
            "threads": {
                "default": {
                    case: {k: over([r["threads"][case][k] for r in records]) for k in f}
                    for case, f in threads.items()
                }
            },
        }
    )
