"""Small round records in the driver's form, and results made of them."""

from rounds import HEADLINE_SHAPES, PROBES, TEAMS, summarise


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


def torch_output(ratio, kernel_gbps):
    if ratio is None:
        return {"skipped": "torch is not installed"}
    shapes = {
        s: {**paired_arm(ratio, kernel_gbps), "torch_gbps": kernel_gbps / ratio}
        for s in HEADLINE_SHAPES
    }
    return {"torch": "2.1.0", "threads": 15, "shapes": shapes}


def round_record(
    probe=0.97, probes=None, torch=1.5, onednn=1.0, kernel_gbps=60.0, region_us=3.0
):
    """A kept round with these ratios on every shape and team. The probe
    variant probe_streaming_x4 is the fastest unless `probes` gives each
    variant its ratio."""
    probes = probes or {p: probe * 1.1 for p in PROBES} | {"probe_streaming_x4": probe}
    arms = {}
    for shape in HEADLINE_SHAPES:
        for variant, ratio in probes.items():
            arms[f"{shape}/{variant}"] = paired_arm(ratio, kernel_gbps)
        if shape.startswith("int8/"):
            arms[f"{shape}/onednn"] = paired_arm(onednn, kernel_gbps)
    cases = {
        "alone": {"us": region_us},
        "other_team_40": {"us": 9 * region_us, "over_alone": 9.0},
    }
    threads = {"threads": 15, "cpus": 15, "call": "an empty region", "cases": cases}
    team = {
        "arms": arms,
        "ceilings": {"memset": 80.0, "memcpy": 55.0},
        "torch": torch_output(torch, kernel_gbps),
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


def results_of(rounds, run_quiet=True):
    """results.json as the driver writes it for these kept rounds."""
    return {
        "run": {
            "started": "2026-12-21T10:00:00Z",
            "machine": {"cpu_model": "Test CPU @ 2.00GHz", "logical_cpus": 15},
            "quiet": run_quiet,
            "kept_rounds": len(rounds),
            "seconds": 480,
        },
        "context": {
            t: {"dispatched_target": "AVX2", "compiler": "GNU 12.2.0"} for t in TEAMS
        },
        "torch": {t: {"torch": "2.1.0", "threads": 15} for t in TEAMS},
        "region_cost": {"threads": 15, "cpus": 15, "call": "an empty region"},
        **summarise(rounds, run_quiet),
        "rounds": rounds,
    }
