"""The `python models` blocks of README.md and docs/*.md, which need
transformers and a model from the hub: each runs in a scratch directory with
this environment's interpreter and, where a `text output` block follows it,
must end by printing that block."""

import os
import subprocess
import sys

import pytest

from conftest import SOURCE_DIR

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "readme"))
from test_readme import PAGES  # noqa: E402

MODEL_BLOCKS = [
    (block, following if following and following.kind == "output" else None)
    for blocks in PAGES.values()
    for block, following in zip(blocks, blocks[1:] + [None])
    if block.kind == "models"
]


@pytest.mark.hub
@pytest.mark.parametrize(
    "block, output", MODEL_BLOCKS, ids=[str(b) for b, _ in MODEL_BLOCKS]
)
def test_models_block_prints_what_is_shown(block, output, tmp_path):
    env = dict(os.environ, PYTHONPATH=os.path.join(SOURCE_DIR, "python"))
    result = subprocess.run(
        [sys.executable, "-c", block.text],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stderr
    if output is not None:
        expected = output.text.splitlines()
        assert result.stdout.splitlines()[-len(expected) :] == expected, result.stdout


def test_the_readme_has_a_models_block():
    assert any(block.page == "README.md" for block, _ in MODEL_BLOCKS)
