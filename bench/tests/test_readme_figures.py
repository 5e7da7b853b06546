"""The README's Speed table quotes the committed run.

Each figure in the README is written `median [low–high]`, and every one
must sit in a row of the Speed table whose first cell is a ratio of the
committed results.json: that ratio's figure (to the three digits printed),
inside its range, with that run's verdicts. The stability spread the
section names is the run's, and an unstable run must be called unstable.
Reads files only; runs nothing.
"""

import json
import os
import re
from pathlib import Path

import pytest

SOURCE_DIR = Path(
    os.environ.get("QKP_README_SOURCE_DIR", Path(__file__).resolve().parents[2])
)
NUMBER = r"[0-9][0-9.e+]*"
FIGURE = re.compile(rf"(?P<median>{NUMBER}) \[(?P<low>{NUMBER})–(?P<high>{NUMBER})\]")
SPREAD = re.compile(rf"spread wider than (?P<spread>{NUMBER})x")


def speed_section(readme):
    match = re.search(r"^## Speed\n(.*?)(?=^## )", readme, re.M | re.S)
    assert match, "README has no Speed section"
    return match[1]


def quoted(match):
    return {k: float(match[k]) for k in ("median", "low", "high")}


def printed_as(value, figure):
    """Whether `figure` (read back from three printed digits) is `value`."""
    return abs(value - figure) <= 0.005 * abs(value) + 1e-12


def inside(value, entry):
    """Whether a printed value lies in the range, up to its printing."""
    return entry["low"] * 0.995 <= value <= entry["high"] * 1.005


def same_figure(quote, entry):
    return all(printed_as(entry[k], quote[k]) for k in ("median", "low", "high"))


def table_rows(section):
    rows = {}
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if line.startswith("| `") and len(cells) == 5:
            rows[cells[0].strip("`")] = cells
    return rows


def mismatches(readme, results):
    """What the README quotes that the committed run does not say."""
    problems = []
    ratios = {(r["label"], r["team"]): r for r in results["ratios"]}
    section = speed_section(readme)
    rows = table_rows(section)
    checked = 0
    for label, (_, *figures, _, verdicts) in rows.items():
        for team, cell in zip(("default", "40"), figures):
            entry, match = ratios.get((label, team)), FIGURE.fullmatch(cell)
            if entry is None or match is None:
                problems.append(f"{label}, team {team}: {cell!r} is no run figure")
                continue
            checked += 1
            quote = quoted(match)
            if not same_figure(quote, entry):
                problems.append(f"{label}, team {team}: {cell} is not {entry}")
            if not inside(quote["median"], entry):
                problems.append(f"{label}, team {team}: {cell} outside its range")
        wanted = " / ".join(
            ratios.get((label, t), {}).get("verdict") or "–" for t in ("default", "40")
        )
        if verdicts != wanted:
            problems.append(f"{label}: verdicts {verdicts!r}, the run's {wanted!r}")
    quoted_anywhere = len(FIGURE.findall(readme))
    if quoted_anywhere != checked:
        problems.append(
            f"{quoted_anywhere} figures in the README, {checked} in the Speed table"
        )
    for match in SPREAD.finditer(section):
        if float(match["spread"]) != results["run"]["stable_spread"]:
            problems.append(f"spread {match['spread']}x is not the run's")
    if not results["run"]["quiet"] and "unstable run" not in section:
        problems.append("an unstable run is not called unstable")
    return problems


@pytest.fixture(scope="module")
def committed():
    readme = (SOURCE_DIR / "README.md").read_text()
    results = json.loads((SOURCE_DIR / "bench/results/results.json").read_text())
    return readme, results


def test_readme_quotes_the_committed_run(committed):
    readme, results = committed
    assert mismatches(readme, results) == []


def test_readme_quotes_some_figure(committed):
    readme, _ = committed
    assert table_rows(speed_section(readme))
    assert FIGURE.search(speed_section(readme))


def test_a_figure_moved_out_of_its_range_is_caught(committed):
    readme, results = committed
    match = FIGURE.search(speed_section(readme))
    doctored = readme.replace(
        match[0], match[0].replace(match["median"], "9" + match["median"], 1), 1
    )
    assert mismatches(doctored, results)


def test_a_figure_outside_the_table_is_caught(committed):
    readme, results = committed
    figure = FIGURE.search(speed_section(readme))[0]
    doctored = readme.replace("## Threads\n", f"## Threads\n\nIt took {figure}.\n")
    assert mismatches(doctored, results)


def test_a_changed_verdict_is_caught(committed):
    readme, results = committed
    verdict = next(r["verdict"] for r in results["ratios"] if r["target"])
    changed = json.loads(json.dumps(results))
    for r in changed["ratios"]:
        if r["target"]:
            r["verdict"] = "met" if verdict != "met" else "missed"
    assert mismatches(readme, changed)


def test_an_unstable_run_must_be_called_so(committed):
    readme, results = committed
    changed = json.loads(json.dumps(results))
    changed["run"]["quiet"] = False
    assert "an unstable run is not called unstable" in mismatches(readme, changed)
