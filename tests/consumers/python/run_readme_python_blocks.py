"""Runs the README's python blocks, against the installed package, and checks
what each prints against the output block that follows it. For an installed
wheel, where the tree's ctest is not at hand.

    python run_readme_python_blocks.py README.md [--no-torch] [INTERPRETER...]

INTERPRETER is the command that runs each block (default: this Python), for
example an emulator and a foreign Python; --no-torch skips the blocks that
import torch, for an interpreter that has none.
"""

import subprocess
import sys

arguments = sys.argv[2:]
skip_torch = arguments[:1] == ["--no-torch"]
interpreter = arguments[skip_torch:] or [sys.executable]
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
blocks, fence, body = [], None, []
for line in lines:
    if fence is None and line.startswith("```"):
        fence, body = line[3:].strip(), []
    elif fence is not None and line.strip() == "```":
        blocks.append((fence, "\n".join(body) + "\n"))
        fence = None
    elif fence is not None:
        body.append(line)

ran = skipped = 0
for index, (fence, text) in enumerate(blocks):
    if fence != "python":
        continue
    if skip_torch and "import torch" in text:
        skipped += 1
        continue
    result = subprocess.run(
        [*interpreter, "-c", text], capture_output=True, text=True, check=False
    )
    assert result.returncode == 0, f"block {index} failed:\n{text}\n{result.stderr}"
    following = blocks[index + 1] if index + 1 < len(blocks) else ("", "")
    if following[0] == "text output":
        expected = following[1].splitlines()
        printed = result.stdout.splitlines()[-len(expected) :]
        assert printed == expected, f"block {index} printed:\n{result.stdout}"
    ran += 1
print(f"{ran} passed, 0 failed, {skipped} skipped")
