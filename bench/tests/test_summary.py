"""The driver's reading of Google Benchmark's output and its retries, and
the figures and verdicts that report.py draws from the results."""

import pytest
from driver import ATTEMPTS, arm_figures, measured, require_built
from report import verdict
from synthetic import SHAPES, results_of, round_record

import driver


def entry(name, statistic=None, **counters):
    kind = {"run_type": "aggregate", "aggregate_name": statistic} if statistic else {}
    return {"run_name": name, "run_type": "iteration", **kind, **counters}


GB_SUFFIXES = "/min_time:0.500/min_warmup_time:0.100/manual_time"


def test_arm_figures_keep_the_median_low_and_high_aggregates():
    name = "int8/dram/12288x4096/probe" + GB_SUFFIXES
    entries = [
        entry(name, s, ratio=v, kernel_gbps=10 * v)
        for s, v in [("mean", 9), ("median", 1.0), ("stddev", 7), ("cv", 8)]
        + [("low", 0.9), ("high", 1.2)]
    ]
    arms = arm_figures(entries)
    figure = {"median": 1.0, "low": 0.9, "high": 1.2}
    assert arms == {
        "int8/dram/12288x4096/probe": {
            "ratio": figure,
            "kernel_gbps": {k: 10 * v for k, v in figure.items()},
        }
    }


def test_one_repetition_is_its_own_median_low_and_high():
    arms = arm_figures([entry("ceiling/memset" + GB_SUFFIXES, gbps=80.0)])
    assert arms == {
        "ceiling/memset": {"gbps": dict.fromkeys(["median", "low", "high"], 80.0)}
    }


def test_an_arm_that_failed_stops_the_run():
    failed = entry("int8/cache/1024x1024/onednn", error_occurred=True)
    failed["error_message"] = "onednn differs from the kernel: row 3"
    with pytest.raises(SystemExit, match="row 3"):
        arm_figures([failed])


@pytest.mark.parametrize(
    "noisy_runs, room, attempts, quiet",
    [
        (0, True, 1, True),
        (1, True, 2, True),
        (9, True, ATTEMPTS, False),
        (9, False, 1, False),
    ],
    ids=["quiet", "quiet again", "never quiet", "no time for another"],
)
def test_a_noisy_process_runs_again_while_time_allows(
    monkeypatch, noisy_runs, room, attempts, quiet
):
    runs = []

    def shares(self):
        noisy = len(runs) <= noisy_runs
        return {"steal_percent": 0, "other_work_percent": 50 if noisy else 0}

    monkeypatch.setattr(driver.Noise, "shares", shares)
    result, noise = measured(lambda: runs.append(1) or len(runs), 1e12 if room else 0)
    assert (result, noise["attempts"], noise["quiet"]) == (attempts, attempts, quiet)


def test_the_driver_names_a_missing_binary(tmp_path):
    (tmp_path / "bench").mkdir()
    (tmp_path / "bench/qkp_bench").write_text("")
    with pytest.raises(SystemExit, match="quantization_kernels_linear.so"):
        require_built(tmp_path)


def figure(median, low, high):
    return {"median": median, "low": low, "high": high}


@pytest.mark.parametrize(
    "comparison, measured, target, quiet, at_most, expected",
    [
        ("kernel / probe", figure(0.97, 0.95, 0.99), 0.95, True, False, "met"),
        ("kernel / probe", figure(0.93, 0.92, 0.94), 0.95, True, False, "missed"),
        ("kernel / probe", figure(0.97, 0.80, 0.99), 0.95, True, False, "unstable"),
        ("kernel / probe", figure(0.97, 0.95, 0.99), 0.95, False, False, "unstable"),
        (
            "kernel / probe",
            figure(1.05, 1.04, 1.06),
            0.95,
            True,
            False,
            "probe below the kernel",
        ),
        (
            "kernel / probe",
            figure(1.05, 1.04, 1.06),
            None,
            True,
            False,
            "probe below the kernel",
        ),
        ("kernel / probe", figure(0.99, 0.98, 1.00), None, True, False, None),
        ("kernel over torch", figure(8.0, 2.0, 20.0), 1.0, True, False, "met"),
        ("kernel over torch", figure(0.5, 0.2, 0.9), 1.0, True, False, "missed"),
        ("python overhead", figure(2.0, 1.95, 2.05), 5.0, True, True, "met"),
        ("python overhead", figure(8.0, 7.9, 8.1), 5.0, True, True, "missed"),
    ],
    ids=[
        "stable and met",
        "stable and missed",
        "spread across the target",
        "a noisy process",
        "kernel ahead of its probe",
        "kernel ahead of its probe, no target",
        "no target",
        "spread but clear above",
        "spread but clear below",
        "at most, met",
        "at most, missed",
    ],
)
def test_verdicts(comparison, measured, target, quiet, at_most, expected):
    assert verdict(comparison, measured, target, quiet, at_most) == expected


def test_expansion_targets_by_shape_team_and_peer():
    speed = results_of([round_record(probe=0.92, torch=2.0)] * 3)["speed"]
    assert (
        speed["default"]["int8/cache/1024x1024"]["kernel / probe"]["verdict"] == "met"
    )
    assert (
        speed["default"]["int8/dram/12288x4096"]["kernel / probe"]["verdict"]
        == "missed"
    )
    # Team 40 cache-resident figures are reported only.
    assert speed["40"]["int4/cache/1024x1024"]["kernel / probe"]["verdict"] is None
    assert speed["40"]["int4/dram/16384x2048"]["kernel over torch"]["verdict"] == "met"
    assert list(speed["default"]) == sorted(SHAPES, key=lambda s: ("dram" in s, s))
    assert speed["default"]["compress/dram/32768x2048"]["kernel over oneDNN"] is None
    assert (
        speed["default"]["int8/dram/12288x4096"]["kernel over oneDNN"]["target"] == 0.95
    )


def test_no_torch_figure_or_target_when_torch_skipped():
    results = results_of([round_record(torch=None)] * 3)
    shape = results["speed"]["default"]["int8/dram/12288x4096"]
    assert shape["kernel over torch"] is None and shape["torch_gbps"] is None
    assert results["python_overhead"] is None
    assert list(results["linear"]) == [
        f"linear/{c}/dram/4096x4096/b1"
        for c in ["int8_row", "int8_g32", "int4_row", "int4_g32"]
    ]


@pytest.mark.parametrize(
    "target, shape, comparison, ratio, expected",
    [
        ("AVX3_DL", "int8_row/dram/4096x4096/b1", "kernel / read bound", 0.85, "met"),
        ("AVX3_DL", "int8_row/dram/4096x4096/b1", "kernel / read bound", 0.7, "missed"),
        ("AVX3", "int4_g32/dram/4096x4096/b1", "over int8 per row", 1.3, "missed"),
        ("AVX3", "int4_g32/dram/4096x4096/b1", "over int8 per row", 1.6, "met"),
        ("AVX3", "int8_row/dram/4096x4096/b8", "over F.linear", 0.8, "missed"),
        ("AVX3", "int4_row/dram/4096x4096/b1", "over F.linear", 0.8, None),
        ("AVX2", "int8_row/dram/4096x4096/b1", "kernel / read bound", 0.85, None),
    ],
)
def test_linear_targets_judge_avx512_targets_only(
    target, shape, comparison, ratio, expected
):
    peer = {"kernel / read bound": "read", "over int8 per row": "int8_row"}
    peer = peer.get(comparison, "F.linear")
    records = [round_record(linear={peer: ratio})] * 3
    figures = results_of(records, target=target)["linear"][f"linear/{shape}"]
    assert figures[comparison]["verdict"] == expected


def test_an_op_torch_lacks_is_not_available_not_a_failure():
    records = [round_record()] * 3
    linear = results_of(records, unavailable=["_weight_int8pack_mm"])["linear"]
    b1 = linear["linear/int8_row/dram/4096x4096/b1"]
    assert b1["over _weight_int8pack_mm"] == "not available"
    assert b1["over quantize_dynamic"]["median"] == pytest.approx(0.9)
    assert (
        linear["linear/int8_row/dram/4096x4096/b8"]["over _weight_int8pack_mm"] is None
    )


@pytest.mark.parametrize(
    "python, extra_us, expected",
    [("3.11.2", 2.0, "met"), ("3.11.2", 7.0, "missed"), ("3.13.1", 7.0, None)],
)
def test_python_overhead_against_its_goal(python, extra_us, expected):
    records = [round_record(overhead_us=extra_us)] * 3
    overhead = results_of(records, python=python)["python_overhead"]
    assert (overhead["verdict"], overhead["python"]) == (expected, python)
