"""Small round records in the driver's form, and results made of them."""

from rounds import HEADLINE_SHAPES, LINEAR_CODINGS, PROBES, TEAMS, summarise

LINEAR_SIZE = "4096x4096"
# Each peer's ratio unless a round record says otherwise.
LINEAR_RATIOS = {
    "probe_read": 0.9,
    "int8_row": 1.6,
    "F.linear": 1.5,
    "quantize_dynamic": 0.9,
    "_weight_int8pack_mm": 4.0,
    "_weight_int4pack_mm_for_cpu": 6.0,
}


def paired_arm(ratio, kernel_gbps):
    return {
        "ratio_median": ratio,
        "ratio_q1": ratio * 0.99,
        "ratio_q3": ratio * 1.01,
        "kernel_gbps": kernel_gbps,
        "other_gbps": kernel_gbps / ratio,
        "pairs": 150,
        "moved_bytes": 1 << 26,
    }


def linear_shape(coding, batch=1):
    return f"linear/{coding}/dram/{LINEAR_SIZE}/b{batch}"


def linear_bench_arms(ratios):
    """qkp_bench's linear arms: batch 1, every coding against the read
    bound, int4 g = 32 against int8 per row too."""
    arms = {f"{linear_shape(c)}/probe_read": c for c in LINEAR_CODINGS}
    arms[f"{linear_shape('int4_g32')}/int8_row"] = "int4_g32"
    return {name: paired_arm(ratios[name.rsplit("/", 1)[1]], 100.0) for name in arms}


def linear_torch_peers(coding, batch, ratios, unavailable):
    peers = ["F.linear"]
    if batch == 1:
        peers += {
            "int8_row": ["quantize_dynamic", "_weight_int8pack_mm"],
            "int4_row": ["_weight_int4pack_mm_for_cpu"],
            "int4_g32": ["_weight_int4pack_mm_for_cpu"],
        }.get(coding, [])
    return {
        p: {"not_available": "torch 1.13 lacks it"}
        if p in unavailable
        else paired_arm(ratios[p], 100.0)
        for p in peers
    }


def torch_output(ratio, kernel_gbps, linear_ratios, unavailable, overhead):
    if ratio is None:
        return {"skipped": "torch is not installed"}
    shapes = {
        s: {**paired_arm(ratio, kernel_gbps), "torch_gbps": kernel_gbps / ratio}
        for s in HEADLINE_SHAPES
    }
    for coding in LINEAR_CODINGS:
        for batch in (1, 8, 32):
            shapes[linear_shape(coding, batch)] = linear_torch_peers(
                coding, batch, linear_ratios, unavailable
            )
    python, us = overhead
    return {
        "torch": "2.1.0",
        "threads": 15,
        "shapes": shapes,
        "python_overhead": {"python": python, "extra_us_median": us},
    }


def round_record(
    probe=0.97,
    probes=None,
    torch=1.5,
    onednn=1.0,
    kernel_gbps=60.0,
    region_us=3.0,
    linear=None,
    unavailable=(),
    overhead=("3.11.2", 2.0),
):
    """A kept round with these ratios on every shape and team. The probe
    variant probe_streaming_x4 is the fastest unless `probes` gives each
    variant its ratio. The linear shapes' peers have LINEAR_RATIOS but for
    those `linear` gives; those `unavailable` names are missing from torch.
    `overhead` is the Python version and the package's extra µs."""
    linear_ratios = LINEAR_RATIOS | (linear or {})
    probes = probes or {p: probe * 1.1 for p in PROBES} | {"probe_streaming_x4": probe}
    arms = {}
    for shape in HEADLINE_SHAPES:
        for variant, ratio in probes.items():
            arms[f"{shape}/{variant}"] = paired_arm(ratio, kernel_gbps)
        if shape.startswith("int8/"):
            arms[f"{shape}/onednn"] = paired_arm(onednn, kernel_gbps)
    arms |= linear_bench_arms(linear_ratios)
    cases = {
        "alone": {"us": region_us},
        "other_team_40": {"us": 9 * region_us, "over_alone": 9.0},
    }
    threads = {"threads": 15, "cpus": 15, "call": "an empty region", "cases": cases}
    team = {
        "arms": arms,
        "ceilings": {"memset": 80.0, "memcpy": 55.0},
        "torch": torch_output(torch, kernel_gbps, linear_ratios, unavailable, overhead),
    }
    return {
        "order": TEAMS,
        "teams": {t: team for t in TEAMS},
        "threads": {"default": threads, "wait_policy_passive": threads},
        "steal_percent": 0.4,
        "other_work_percent": 0.1,
        "seconds": 90,
        "kept": True,
    }


def results_of(rounds, run_quiet=True, target="AVX2"):
    """results.json as the driver writes it for these kept rounds, on a
    machine whose dispatched target is `target`."""
    return {
        "run": {
            "started": "2026-12-21T10:00:00Z",
            "machine": {"cpu_model": "Test CPU @ 2.00GHz", "logical_cpus": 15},
            "quiet": run_quiet,
            "kept_rounds": len(rounds),
            "seconds": 480,
        },
        "context": {
            t: {"dispatched_target": target, "compiler": "GNU 12.2.0"} for t in TEAMS
        },
        "torch": {t: {"torch": "2.1.0", "threads": 15} for t in TEAMS},
        "region_cost": {"threads": 15, "cpus": 15, "call": "an empty region"},
        **summarise(rounds, run_quiet, target.startswith("AVX3")),
        "rounds": rounds,
    }
