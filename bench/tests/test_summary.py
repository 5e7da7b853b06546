"""The driver's summary of kept rounds, on synthetic round records, and
how it reads the benchmark's output."""

import statistics
import subprocess
import sys
from pathlib import Path

import pytest
from rounds import LINEAR_PEERS, arm_name, bench_arms, summarise
from synthetic import linear_shape, round_record

DRAM = "int8/dram/12288x4096"
CACHE = "int4/cache/1024x1024"


def rounds_with(**changed):
    """Five rounds; each keyword is a list of five values, one per round."""
    return [round_record(**{k: v[i] for k, v in changed.items()}) for i in range(5)]


def same(value):
    return [value] * 5


PROBE, TORCH, ONEDNN = "kernel / probe", "kernel over torch", "kernel over oneDNN"
# The round records' keyword that sets each comparison's ratio.
RATIO_OF = {PROBE: "probe", TORCH: "torch", ONEDNN: "onednn"}
OFF_6 = [0.97] * 4 + [0.97 * 1.06]
OFF_4 = [0.97] * 4 + [0.97 * 0.96]

# fmt: off
VERDICT_CASES = {
    # name: team, shape, comparison, the rounds' ratios, run quiet, verdict
    "dram probe met": ("40", DRAM, PROBE, same(0.96), True, "met"),
    "dram probe missed": ("default", DRAM, PROBE, same(0.94), True, "missed"),
    "cache probe met": ("default", CACHE, PROBE, same(0.91), True, "met"),
    "cache probe, team 40": ("40", CACHE, PROBE, same(0.5), True, None),
    "one round 6 % off": ("default", DRAM, PROBE, OFF_6, True, "unstable"),
    "one round 4 % off": ("default", DRAM, PROBE, OFF_4, True, "met"),
    "busy run": ("default", DRAM, PROBE, same(0.97), False, "unstable"),
    "busy run, no target": ("40", CACHE, PROBE, same(0.97), False, None),
    "kernel ahead, no target": ("40", CACHE, PROBE, same(1.05), True,
                                "probe below the kernel"),
    "kernel 3 % ahead": ("default", DRAM, PROBE, same(1.03), True,
                         "probe below the kernel"),
    "kernel 2 % ahead": ("default", DRAM, PROBE, same(1.02), True, "met"),
    "torch beaten": ("40", CACHE, TORCH, same(1.4), True, "met"),
    "torch beaten, rounds spread": ("40", CACHE, TORCH, [9, 12, 15, 18, 20], True,
                                    "met"),
    "spread across the target": ("default", DRAM, TORCH, [0.9, 1, 1.1, 1.2, 1.3],
                                 True, "unstable"),
    "spread within 5 % of it": ("default", DRAM, TORCH, [1.04, 1.2, 1.3, 1.4, 1.5],
                                True, "unstable"),
    "spread, busy run": ("40", CACHE, TORCH, [9, 12, 15, 18, 20], False,
                         "unstable"),
    "torch ahead": ("default", DRAM, TORCH, same(0.9), True, "missed"),
    "level with oneDNN": ("40", DRAM, ONEDNN, same(0.96), True, "met"),
    "behind oneDNN": ("default", "int8/cache/1024x1024", ONEDNN, same(0.9), True,
                      "missed"),
}
# fmt: on


@pytest.mark.parametrize(
    "team, shape, comparison, ratios, run_quiet, verdict",
    VERDICT_CASES.values(),
    ids=VERDICT_CASES.keys(),
)
def test_verdicts(team, shape, comparison, ratios, run_quiet, verdict):
    rounds = rounds_with(**{RATIO_OF[comparison]: ratios})
    ratio = summarise(rounds, run_quiet)["speed"][team][shape][comparison]
    assert ratio["median"] == pytest.approx(statistics.median(ratios))
    assert ratio["verdict"] == verdict


def test_a_figure_keeps_its_rounds_and_range():
    rounds = rounds_with(kernel_gbps=[60.0, 50.0, 70.0, 65.0, 55.0])
    gbps = summarise(rounds, True)["speed"]["default"][DRAM]["kernel_gbps"]
    assert gbps == {
        "median": 60.0,
        "low": 50.0,
        "high": 70.0,
        "stable": False,
        "rounds": [60.0, 50.0, 70.0, 65.0, 55.0],
    }


def test_the_fastest_probe_is_the_one_the_kernel_is_least_ahead_of():
    fastest_regular = {
        "probe_regular_paced": 1.10,
        "probe_regular_x4": 0.99,
        "probe_streaming_paced": 1.05,
        "probe_streaming_x4": 1.01,
    }
    fastest_streaming = {**fastest_regular, "probe_streaming_paced": 0.98}
    rounds = rounds_with(probes=[fastest_regular] * 4 + [fastest_streaming])
    figures = summarise(rounds, True)["speed"]["default"][DRAM]
    assert figures["fastest_probe"] == ["probe_regular_x4"] * 4 + [
        "probe_streaming_paced"
    ]
    assert figures["kernel / probe"]["rounds"] == [0.99] * 4 + [0.98]
    # The probe's GB/s comes from the same arm as the ratio.
    assert figures["probe_gbps"]["rounds"] == [60 / 0.99] * 4 + [60 / 0.98]


def test_no_torch_figure_or_target_when_torch_skipped():
    speed = summarise(rounds_with(torch=same(None)), True)["speed"]
    for team in speed.values():
        for figures in team.values():
            assert figures["kernel over torch"] is None
            assert figures["torch_gbps"] is None
            assert figures["kernel / probe"] is not None


def test_onednn_only_on_int8_shapes():
    speed = summarise(rounds_with(), True)["speed"]["default"]
    assert {s for s, f in speed.items() if f["kernel over oneDNN"]} == {
        "int8/cache/1024x1024",
        DRAM,
    }


def test_threads_and_ceilings_over_rounds():
    results = summarise(rounds_with(region_us=[3.0, 3.1, 2.9, 3.0, 3.3]), True)
    alone = results["threads"]["default"]["alone"]
    assert list(alone) == ["us"]
    assert (alone["us"]["median"], alone["us"]["low"], alone["us"]["high"]) == (
        3.0,
        2.9,
        3.3,
    )
    other = results["threads"]["wait_policy_passive"]["other_team_40"]
    assert other["us"]["median"] == pytest.approx(27.0)
    assert other["over_alone"]["median"] == 9.0
    assert results["ceilings"]["40"]["memcpy"]["median"] == 55.0


@pytest.mark.parametrize(
    "run_name, arm",
    [
        (
            "int8/dram/12288x4096/probe_streaming_x4/iterations:150/manual_time",
            "int8/dram/12288x4096/probe_streaming_x4",
        ),
        (
            "int4/cache/1024x1024/onednn/iterations:1000/real_time",
            "int4/cache/1024x1024/onednn",
        ),
        ("ceiling/memcpy", "ceiling/memcpy"),
    ],
)
def test_arm_names_lose_google_benchmark_suffixes(run_name, arm):
    assert arm_name(run_name) == arm


def test_bench_output_splits_arms_and_ceilings():
    output = {
        "benchmarks": [
            {"run_name": "ceiling/memset", "gbps": 81.5},
            {
                "run_name": f"{DRAM}/onednn/manual_time",
                "ratio_median": 1.1,
                "kernel_gbps": 60.0,
                "iterations": 150,
            },
        ]
    }
    arms, ceilings = bench_arms(output)
    assert ceilings == {"memset": 81.5}
    assert arms == {f"{DRAM}/onednn": {"ratio_median": 1.1, "kernel_gbps": 60.0}}


def test_a_peer_that_differs_from_the_kernel_stops_the_run():
    output = {
        "benchmarks": [
            {
                "run_name": f"{DRAM}/onednn",
                "error_occurred": True,
                "error_message": "differs at row 3",
            }
        ]
    }
    with pytest.raises(SystemExit, match="differs at row 3"):
        bench_arms(output)


def test_the_driver_names_a_missing_binary(tmp_path):
    driver = Path(__file__).resolve().parents[1] / "rounds.py"
    result = subprocess.run(
        [sys.executable, str(driver), str(tmp_path), str(tmp_path / "out.json")],
        capture_output=True,
        text=True,
    )
    assert result.returncode != 0
    assert f"{tmp_path}/bench/qkp_bench" in result.stderr
    assert not (tmp_path / "out.json").exists()


INT8_ROW, INT4_G32 = linear_shape("int8_row"), linear_shape("int4_g32")
BOUND, OVER_INT8 = "kernel / read bound", "over int8 per row"

# fmt: off
LINEAR_CASES = {
    # name: shape, comparison, the peer's ratio, AVX-512, verdict
    "int8 at 0.85 of its bound": (INT8_ROW, BOUND, 0.85, True, "met"),
    "int8 at 0.75 of its bound": (INT8_ROW, BOUND, 0.75, True, "missed"),
    "int8 g32 at 0.75 of its bound": (linear_shape("int8_g32"), BOUND, 0.75,
                                      True, "missed"),
    "int8 on AVX2": (INT8_ROW, BOUND, 0.75, False, None),
    "int4 has no bound target": (linear_shape("int4_row"), BOUND, 0.5, True,
                                 None),
    "kernel ahead of the read bound": (linear_shape("int4_row"), BOUND, 1.05,
                                       True, "probe below the kernel"),
    "int4 g32 at 0.67 of int8's time": (INT4_G32, OVER_INT8, 1.5, True, "met"),
    "int4 g32 at 0.77 of int8's time": (INT4_G32, OVER_INT8, 1.3, True,
                                        "missed"),
    "3.5 times _weight_int8pack_mm": (INT8_ROW, "over _weight_int8pack_mm", 3.5,
                                      True, "met"),
    "4 times _weight_int4pack_mm": (INT4_G32, "over _weight_int4pack_mm_for_cpu",
                                    4.0, True, "missed"),
    "int4 per row, no int4pack target": (linear_shape("int4_row"),
                                         "over _weight_int4pack_mm_for_cpu",
                                         4.0, True, None),
    "within 20 % of quantize_dynamic": (INT8_ROW, "over quantize_dynamic", 0.85,
                                        True, "met"),
    "30 % behind quantize_dynamic": (INT8_ROW, "over quantize_dynamic", 0.7,
                                     True, "missed"),
    "batch 1, F.linear reported": (INT8_ROW, "over F.linear", 0.5, True, None),
    "batch 8 behind F.linear": (linear_shape("int4_g32", 8), "over F.linear",
                                0.9, True, "missed"),
    "batch 32 ahead of F.linear": (linear_shape("int8_row", 32), "over F.linear",
                                   1.2, True, "met"),
}
# fmt: on
PEER_OF = {c: peer for c, (_, peer) in LINEAR_PEERS.items()}


@pytest.mark.parametrize(
    "shape, comparison, ratio, avx512, verdict",
    LINEAR_CASES.values(),
    ids=LINEAR_CASES.keys(),
)
def test_linear_verdicts(shape, comparison, ratio, avx512, verdict):
    rounds = rounds_with(linear=same({PEER_OF[comparison]: ratio}))
    figures = summarise(rounds, True, avx512)["linear"][shape]
    assert figures[comparison]["median"] == pytest.approx(ratio)
    assert figures[comparison]["verdict"] == verdict


def test_linear_shapes_in_order_with_only_the_peers_that_ran():
    linear = summarise(rounds_with(), True, True)["linear"]
    assert list(linear)[:4] == [INT8_ROW] + [
        linear_shape("int8_row", b) for b in (8, 32)
    ] + [linear_shape("int8_g32")]
    batch8 = linear[linear_shape("int8_row", 8)]
    assert [k for k, f in batch8.items() if f] == ["kernel_gbps", "over F.linear"]
    assert linear[INT4_G32]["kernel_gbps"]["median"] == 100.0
    # Linear arms are no expansion shape of the speed table.
    assert not any(
        s.startswith("linear/")
        for s in summarise(rounds_with(), True)["speed"]["default"]
    )


def test_an_op_torch_lacks_is_not_available_not_a_failure():
    missing = ["_weight_int8pack_mm", "_weight_int4pack_mm_for_cpu"]
    linear = summarise(rounds_with(unavailable=same(missing)), True, True)["linear"]
    assert linear[INT8_ROW]["over _weight_int8pack_mm"] == "not available"
    assert linear[INT4_G32]["over _weight_int4pack_mm_for_cpu"] == "not available"
    assert linear[INT8_ROW]["over quantize_dynamic"]["verdict"] == "met"


OVERHEAD_CASES = {
    # name: Python, the rounds' extra µs, verdict
    "within 5 us": ("3.11.2", [2.0, 2.1, 1.9, 2.0, 2.2], "met"),
    "over 5 us": ("3.11.2", [7.0, 7.1, 6.9, 7.0, 7.2], "missed"),
    "rounds across 5 us": ("3.11.2", [4.0, 5.0, 6.0, 5.0, 5.5], "unstable"),
    "another Python": ("3.12.1", [7.0, 7.1, 6.9, 7.0, 7.2], None),
}


@pytest.mark.parametrize(
    "python, extra_us, verdict", OVERHEAD_CASES.values(), ids=OVERHEAD_CASES.keys()
)
def test_python_overhead_against_its_goal(python, extra_us, verdict):
    rounds = rounds_with(overhead=[(python, us) for us in extra_us])
    overhead = summarise(rounds, True)["python_overhead"]
    assert overhead["median"] == statistics.median(extra_us)
    assert (overhead["low"], overhead["high"]) == (min(extra_us), max(extra_us))
    assert overhead["verdict"] == verdict
