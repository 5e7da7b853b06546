"""The README's Speed and Threads sections quote the committed run.

Each figure in the README is written `median [low–high]`, followed in the
Speed table by its verdict where a target judges it. Every one must sit in
a cell of the Speed table (a row per shape and team) or of the Threads
table (a row per case and environment), and be that cell's figure in the
committed results.json to the digits printed. The Speed section carries
the run's date, CPU and steal line. Reads files only; runs nothing.
"""

import copy
import json
import os
import re
from pathlib import Path

import pytest
from report import run_line, speed_table, threads_table
from synthetic import results_of, round_record

SOURCE_DIR = Path(
    os.environ.get("QKP_README_SOURCE_DIR", Path(__file__).resolve().parents[2])
)
NUMBER = r"[0-9]+(?:\.[0-9]+)?"
FIGURE = re.compile(rf"(?P<median>{NUMBER}) \[(?P<low>{NUMBER})–(?P<high>{NUMBER})\]")
CELL = re.compile(FIGURE.pattern + r"(?: (?P<verdict>\S.*))?")
SPEED_COLUMNS = ["kernel_gbps", "kernel / probe", "kernel over torch"]
SPEED_COLUMNS.append("kernel over oneDNN")


def section(readme, title):
    match = re.search(rf"^## {title}\n(.*?)(?=^## |\Z)", readme, re.M | re.S)
    assert match, f"README has no {title} section"
    return match[1]


def table_rows(text, width):
    """(line, cells) of the table rows that start with code and have
    `width` cells."""
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if line.startswith("| `") and len(cells) == width:
            yield line, [cells[0].strip("`"), *cells[1:]]


def printed_as(text, value):
    """Whether `value`, rounded to the decimals of `text`, prints as it."""
    decimals = len(text.partition(".")[2])
    return abs(float(text) - value) <= 0.5 * 10**-decimals + 1e-12


def cell_problems(where, cell, entry):
    if entry is None:
        return [] if cell == "–" else [f"{where}: {cell!r}, the run has no figure"]
    match = CELL.fullmatch(cell)
    if not match:
        return [f"{where}: {cell!r} is not `median [low–high]` and a verdict"]
    problems = [
        f"{where}: {match[k]} is not the run's {k}, {entry[k]}"
        for k in ("median", "low", "high")
        if not printed_as(match[k], entry[k])
    ]
    if match["verdict"] != entry.get("verdict"):
        problems.append(
            f"{where}: verdict {match['verdict']!r}, the run's {entry.get('verdict')!r}"
        )
    return problems


def speed_problems(rows, results):
    problems, quoted = [], set()
    for shape, team, *cells in rows:
        figures = results["speed"].get(team, {}).get(shape)
        if figures is None:
            problems.append(f"{shape}, team {team}: not in the run")
            continue
        quoted.add((shape, team))
        for key, cell in zip(SPEED_COLUMNS, cells):
            where = f"{shape}, team {team}, {key}"
            problems += cell_problems(where, cell, figures[key])
    return problems + [
        f"{shape}, team {team}: no row"
        for team, shapes in results["speed"].items()
        for shape in shapes
        if (shape, team) not in quoted
    ]


def threads_problems(rows, results):
    problems, quoted = [], set()
    for case, label, us, over_alone in rows:
        figures = results["threads"].get(label, {}).get(case)
        if figures is None:
            problems.append(f"{case}, {label}: not in the run")
            continue
        quoted.add((case, label))
        problems += cell_problems(f"{case}, {label}, µs", us, figures["us"])
        problems += cell_problems(
            f"{case}, {label}, over alone", over_alone, figures.get("over_alone")
        )
    return problems + [
        f"{case}, default: no row"
        for case in results["threads"]["default"]
        if (case, "default") not in quoted
    ]


def mismatches(readme, results):
    """What the README quotes that the committed run does not say."""
    speed = list(table_rows(section(readme, "Speed"), 6))
    threads = list(table_rows(section(readme, "Threads"), 4))
    problems = speed_problems([cells for _, cells in speed], results)
    problems += threads_problems([cells for _, cells in threads], results)
    in_tables = sum(len(FIGURE.findall(line)) for line, _ in speed + threads)
    anywhere = len(FIGURE.findall(readme))
    if anywhere != in_tables:
        problems.append(f"{anywhere} figures in the README, {in_tables} in its tables")
    if run_line(results) not in " ".join(section(readme, "Speed").split()):
        problems.append(f"the Speed section lacks the run's line: {run_line(results)}")
    return problems


def test_the_readme_quotes_the_committed_run():
    readme = (SOURCE_DIR / "README.md").read_text()
    results = json.loads((SOURCE_DIR / "bench/results/results.json").read_text())
    assert "speed" in results, "results.json has no paired figures: rerun bench/run"
    assert mismatches(readme, results) == []


@pytest.fixture
def run():
    """A README quoting the report's tables of a synthetic run, and that run."""
    rounds = [
        round_record(probe=p, kernel_gbps=g, region_us=u)
        for p, g, u in zip(
            [0.97, 0.96, 0.98, 0.97, 0.99],
            [61.0, 59.5, 60.2, 62.3, 60.8],
            [3.0, 3.1, 2.9, 3.0, 3.2],
        )
    ]
    results = results_of(rounds)
    readme = "\n".join(
        ["# Library", "", "## Threads", "", "Idle teams cost other threads.", ""]
        + threads_table(results)
        + ["", "## Speed", "", run_line(results), ""]
        + speed_table(results)
        + ["", "## More", ""]
    )
    return readme, results


def test_the_reports_tables_are_what_the_readme_may_quote(run):
    readme, results = run
    assert mismatches(readme, results) == []


def first_figure_moved(readme, results):
    match = FIGURE.search(section(readme, "Speed"))
    moved = match[0].replace(match["median"], f"{float(match['median']) * 1.01:.3g}")
    return readme.replace(match[0], moved, 1), results


def figure_added_to_prose(readme, results):
    figure = FIGURE.search(section(readme, "Threads"))[0]
    return readme.replace("Idle teams", f"It took {figure}. Idle teams"), results


def verdict_changed(readme, results):
    changed = copy.deepcopy(results)
    changed["speed"]["40"]["int4/dram/16384x2048"]["kernel / probe"][
        "verdict"
    ] = "missed"
    return readme, changed


def verdict_dropped(readme, results):
    return readme.replace(" met |", " |", 1), results


def row_dropped(readme, results):
    row = next(line for line in readme.splitlines() if line.startswith("| `int4/"))
    return readme.replace(row + "\n", ""), results


def cell_emptied(readme, results):
    row = next(line for line in readme.splitlines() if line.startswith("| `int8/"))
    cells = row.split(" | ")
    return readme.replace(row, " | ".join(cells[:-1] + ["– |"])), results


def threads_figure_changed(readme, results):
    changed = copy.deepcopy(results)
    changed["threads"]["default"]["other_team_40"]["us"]["high"] *= 1.1
    return readme, changed


def other_date(readme, results):
    changed = copy.deepcopy(results)
    changed["run"]["started"] = "2026-12-22T08:00:00Z"
    return readme, changed


def run_not_quiet(readme, results):
    changed = copy.deepcopy(results)
    changed["run"]["quiet"] = False
    return readme, changed


DOCTORED = {
    "a figure moved": (first_figure_moved, "is not the run's median"),
    "a figure outside the tables": (figure_added_to_prose, "in its tables"),
    "a verdict the run did not give": (verdict_changed, "verdict"),
    "a verdict left out": (verdict_dropped, "verdict None"),
    "a shape and team left out": (row_dropped, "no row"),
    "a figure shown as not measured": (cell_emptied, "is not `median"),
    "a threads figure the run did not give": (threads_figure_changed, "high"),
    "another run's date": (other_date, "the run's line"),
    "an unstable run not called so": (run_not_quiet, "Unstable run"),
}


@pytest.mark.parametrize("doctor, found", DOCTORED.values(), ids=DOCTORED.keys())
def test_a_doctored_readme_is_caught(run, doctor, found):
    readme, results = doctor(*run)
    problems = mismatches(readme, results)
    assert any(found in p for p in problems), problems
