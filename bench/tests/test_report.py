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
