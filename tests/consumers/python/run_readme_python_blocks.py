"""Runs the python blocks of the README and of the docs/*.md pages beside
it, against the installed package, and checks what each prints against the
output block that follows it. For an installed wheel, where the tree's ctest
is not at hand.

    python run_readme_python_blocks.py README.md [--no-torch] [INTERPRETER...]

INTERPRETER is the command that runs each block (default: this Python), for
example an emulator and a foreign Python; --no-torch skips the blocks that
import torch, for an interpreter that has none.
"""

import subprocess
import sys
from pathlib import Path

arguments = sys.argv[2:]
skip_torch = arguments[:1] == ["--no-torch"]
interpreter = arguments[skip_torch:] or [sys.executable]
readme = Path(sys.argv[1])


def read_blocks(page):
    """(fence, text, where) of each fenced block of a page."""
    blocks, fence, body = [], None, []
    for number, line in enumerate(page.read_text(encoding="utf-8").splitlines(), 1):
        if fence is None and line.startswith("```"):
            fence, body, where = line[3:].strip(), [], f"{page.name}:{number}"
        elif fence is not None and line.strip() == "```":
            blocks.append((fence, "\n".join(body) + "\n", where))
            fence = None
        elif fence is not None:
            body.append(line)
    return blocks


pages = [readme, *sorted((readme.parent / "docs").glob("*.md"))]
passed, failed, skipped = [], [], []
for page in pages:
    blocks = read_blocks(page)
    for index, (fence, text, where) in enumerate(blocks):
        if fence != "python":
            continue
        if skip_torch and "import torch" in text:
            skipped.append(where)
            continue
        result = subprocess.run(
            [*interpreter, "-c", text], capture_output=True, text=True, check=False
        )
        following = blocks[index + 1] if index + 1 < len(blocks) else ("", "", "")
        expected = following[1].splitlines() if following[0] == "text output" else []
        printed = result.stdout.splitlines()[-len(expected) :] if expected else []
        if result.returncode != 0:
            failed.append(f"{where} failed:\n{text}\n{result.stderr}")
        elif printed != expected:
            failed.append(f"{where} printed:\n{result.stdout}\nnot:\n{following[1]}")
        else:
            passed.append(where)
# Every block runs, whatever an earlier one did: each failure is shown.
for failure in failed:
    print(failure, file=sys.stderr)
print(f"{len(passed)} passed, {len(failed)} failed, {len(skipped)} skipped")
sys.exit(1 if failed else 0)
