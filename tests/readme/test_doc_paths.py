"""Every repository path that README.md, HACKING.md and docs/*.md name
exists, and every link between pages lands on a heading that is there.

What counts as a repository path:
  - a link target (`[text](target)`) that is not a URL: it is resolved from
    the page's own directory and must exist; a `#anchor` on it (or alone)
    must be a heading of the page it points to (GitHub's heading ids);
  - a word of an inline code span, or of a fenced block, whose first
    component is a top-level directory that git tracks (src/, tests/,
    docs/, bench/, scripts/, python/, ...): it is resolved from the top of
    the tree. Build trees (build/, build-deb/, ...), dist/, install prefixes
    and absolute paths are not in git, so what they name is not checked.
A placeholder (`<kernel>`, `*`, `$VAR`, `...`) ends the checked part: for
`fuzz/corpus/<kernel>/` the directory `fuzz/corpus/` must exist.
"""

import os
import re
import subprocess
from pathlib import Path

import pytest

SOURCE_DIR = Path(
    os.environ.get("QKP_README_SOURCE_DIR", Path(__file__).resolve().parents[2])
)
FENCE = re.compile(r"^```.*?^```", re.M | re.S)
CODE_SPAN = re.compile(r"`([^`\n]+)`")
LINK = re.compile(r"\]\(([^)\s]+)\)")
PLACEHOLDER = re.compile(r"<|\*|\$|\{|\.\.\.|\[")
EDGE_PUNCTUATION = "\"'`()[],;:"


def tracked_top_directories():
    try:
        listing = subprocess.run(
            ["git", "-C", str(SOURCE_DIR), "ls-files"],
            capture_output=True,
            text=True,
            check=True,
        ).stdout
    except (OSError, subprocess.CalledProcessError) as error:
        pytest.skip(f"no git checkout to tell tracked directories: {error}")
    return {line.split("/", 1)[0] for line in listing.splitlines() if "/" in line}


def heading_ids(page):
    """GitHub's ids of a Markdown page's headings."""
    text = FENCE.sub("", page.read_text())
    ids = set()
    for title in re.findall(r"^#+\s+(.*?)\s*$", text, re.M):
        slug = re.sub(r"[^\w\- ]", "", title.lower().replace("`", ""))
        ids.add(slug.replace(" ", "-"))
    return ids


def link_problems(page, target):
    if re.match(r"^[a-z]+:", target):
        return []
    path_part, _, anchor = target.partition("#")
    linked = (page.parent / path_part).resolve() if path_part else page
    if not linked.exists():
        return [f"link to {target}: no {path_part}"]
    if anchor and linked.suffix == ".md" and anchor not in heading_ids(linked):
        return [f"link to {target}: {linked.name} has no heading #{anchor}"]
    return []


def repository_path(word, top_directories):
    """The part of `word` to check, or None when it names no tracked path."""
    word = word.strip(EDGE_PUNCTUATION).removeprefix("./").split("#")[0]
    if word.split("/", 1)[0] not in top_directories or "/" not in word:
        return None
    placeholder = PLACEHOLDER.search(word)
    if placeholder:
        word = word[: placeholder.start()].rpartition("/")[0] + "/"
    return word


def page_problems(page, text, top_directories):
    """What `text`, the contents of `page`, names that is not there."""
    problems = []
    prose = FENCE.sub("", text)
    for target in LINK.findall(prose):
        problems += link_problems(page, target)
    words = [w for span in CODE_SPAN.findall(prose) for w in span.split()]
    words += [w for block in FENCE.findall(text) for w in block.split()[1:-1]]
    for word in words:
        path = repository_path(word, top_directories)
        if path is not None and not (SOURCE_DIR / path).exists():
            problems.append(f"`{word}`: no {path}")
    return problems


def named_pages():
    return [
        SOURCE_DIR / "README.md",
        SOURCE_DIR / "HACKING.md",
        *sorted((SOURCE_DIR / "docs").glob("*.md")),
    ]


@pytest.mark.parametrize(
    "page", named_pages(), ids=lambda p: p.relative_to(SOURCE_DIR).as_posix()
)
def test_every_path_a_page_names_exists(page):
    assert page_problems(page, page.read_text(), tracked_top_directories()) == []


# Doctored lines of a docs/ page: what each must, or must not, report.
CASES = {
    "a file that is there": ("See `src/kernel_list.h`.", None),
    "a command and its arguments": ("Run `scripts/test-cross TRIPLE DIR`.", None),
    "a build output": ("It lands in `build/lib/x.so` and `dist/`.", None),
    "a placeholder inside a directory": ("Seeds in `fuzz/corpus/<kernel>/`.", None),
    "a link to a heading": ("[Fork](threads.md#fork)", None),
    "a missing file in a code span": ("See `src/no_such_file.cpp`.", "no src/no_"),
    "a missing directory before a placeholder": (
        "Seeds in `fuzz/no_corpus/<kernel>/`.",
        "no fuzz/no_corpus/",
    ),
    "a missing file in a fenced block": (
        "```sh setup\nscripts/no-such-script\n```",
        "no scripts/no-such-script",
    ),
    "a link to a missing page": ("[Gone](gone.md)", "no gone.md"),
    "a link to a missing heading": ("[Gone](../README.md#gone)", "no heading #gone"),
    "an anchor of the page itself": ("[Here](#nowhere)", "no heading #nowhere"),
}


@pytest.mark.parametrize("text, found", CASES.values(), ids=CASES.keys())
def test_a_doctored_page_is_caught(text, found):
    page = SOURCE_DIR / "docs" / "threads.md"
    problems = page_problems(page, text, tracked_top_directories())
    if found is None:
        assert problems == []
    else:
        assert any(found in p for p in problems), problems
