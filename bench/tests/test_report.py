"""report.py writes its page and chart from results.json."""

import json
import subprocess
import sys
from pathlib import Path

import pytest
from synthetic import results_of, round_record

REPORT = Path(__file__).resolve().parents[1] / "report.py"


def test_a_run_without_torch_gives_the_page_and_the_chart(tmp_path):
    pytest.importorskip("matplotlib")
    source = tmp_path / "results.json"
    source.write_text(json.dumps(results_of([round_record(torch=None)] * 5)))
    subprocess.run([sys.executable, str(REPORT), str(source)], check=True)
    page = (tmp_path / "results.md").read_text()
    row = "| `int4/dram/16384x2048` | 40 | 60.0 [60.0–60.0] | 0.970 [0.970–0.970] met |"
    assert f"{row} – | – |" in page
    assert "| probe_streaming_x4 (5 of 5 rounds) |" in page
    assert (tmp_path / "results.png").read_bytes().startswith(b"\x89PNG")


def test_the_linear_section_gives_verdicts_and_what_torch_lacks(tmp_path):
    pytest.importorskip("matplotlib")
    source = tmp_path / "results.json"
    rounds = [round_record(unavailable=["_weight_int8pack_mm"])] * 5
    source.write_text(json.dumps(results_of(rounds, target="AVX3_DL")))
    subprocess.run([sys.executable, str(REPORT), str(source)], check=True)
    page = (tmp_path / "results.md").read_text()
    assert "this run's is AVX3_DL" in page
    row = (
        "| `linear/int8_row/dram/4096x4096/b1` | 100 [100–100] "
        "| 0.900 [0.900–0.900] met | – | 1.50 [1.50–1.50] "
        "| 0.900 [0.900–0.900] met | not available | – |"
    )
    assert row in page
    assert "Python 3.11.2, in µs more per call: 2.00 [2.00–2.00] met" in page
