"""Runs every code block of README.md and of each docs/*.md page, so the
documentation cannot drift. Each page runs on its own, its blocks in order.

Blocks, by fence info string:
  text          a diagram or listing; not run
  text output   what the runnable block just before it prints last
  sh setup      commands that cannot run inside the tests (they run them);
                each must name an executable file of the source tree
  sh            run with bash, each block on its own, in a scratch copy of the
                source tree whose $HOME is scratch too
  sh debian     run as root by scripts/build-deb in a fresh Debian root that
                holds the packages it built; not run here
  c, cmake      written to the file that their first-line comment names,
                relative to the scratch copy, for later sh blocks to use
  python        run with the interpreter that the README names (the first
                /.../python3 path it gives), against the built module and
                this tree's package; on every page
  python models needs transformers and a model from the hub: run, with
                its output block, by scripts/test-models in its virtual
                environment (tests/models/test_readme_models.py); not here

Shell blocks find programs on the caller's PATH: the README names every
interpreter it means by its full path. A command that cannot run here (it
needs a build tree, a root or a foreign system) is shown as `text`.

Environment: QKP_README_SOURCE_DIR (default: this tree), QKP_DOC_PAGES (the
pages, as globs relative to it; default "README.md docs/*.md"),
QUANTIZATION_KERNELS_PARALLEL_LIBRARY (the built module) and
QUANTIZATION_KERNELS_LINEAR_LIBRARY (the built linear library, if set).
"""

import os
import re
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

SOURCE_DIR = Path(
    os.environ.get("QKP_README_SOURCE_DIR", Path(__file__).resolve().parents[2])
)
LIBRARY_VARIABLE = "QUANTIZATION_KERNELS_PARALLEL_LIBRARY"
LINEAR_LIBRARY_VARIABLE = "QUANTIZATION_KERNELS_LINEAR_LIBRARY"

KINDS = {
    ("text", ""): "diagram",
    ("text", "output"): "output",
    ("sh", "setup"): "setup",
    ("sh", ""): "shell",
    ("sh", "debian"): "debian root",
    ("c", ""): "file",
    ("cmake", ""): "file",
    ("python", ""): "python",
    ("python", "models"): "models",
}
FILE_NAME_COMMENT = re.compile(r"^(?:/\*\s*(\S+)\s*\*/|#\s*(\S+))\s*$")
# Variables that would let a block lean on the caller's setup.
ISOLATED_VARIABLES = (
    "PYTHONPATH",
    "PKG_CONFIG_PATH",
    "CMAKE_PREFIX_PATH",
    LIBRARY_VARIABLE,
    LINEAR_LIBRARY_VARIABLE,
)


@dataclass
class Block:
    page: str
    line: int
    language: str
    tag: str
    text: str

    @property
    def kind(self):
        return KINDS.get((self.language, self.tag))

    def __str__(self):
        return f"{self.page}:{self.line} ```{self.language} {self.tag}".rstrip()


def read_blocks(path):
    page = path.relative_to(SOURCE_DIR).as_posix()
    blocks, opening, body = [], None, []
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if opening is None and line.startswith("```"):
            language, _, tag = line[3:].strip().partition(" ")
            opening, body = (page, number, language, tag.strip()), []
        elif opening is not None and line.strip() == "```":
            blocks.append(Block(*opening, "\n".join(body) + "\n"))
            opening = None
        elif opening is not None:
            body.append(line)
    assert opening is None, f"{page}:{opening[1]}: fence never closed"
    return blocks


def pages():
    """The pages that QKP_DOC_PAGES names, each a list of blocks."""
    patterns = os.environ.get("QKP_DOC_PAGES", "README.md docs/*.md").split()
    paths = [path for pattern in patterns for path in sorted(SOURCE_DIR.glob(pattern))]
    assert paths, f"no page matches QKP_DOC_PAGES={' '.join(patterns)}"
    return {
        path.relative_to(SOURCE_DIR).as_posix(): read_blocks(path) for path in paths
    }


PAGES = pages()
BLOCKS = [block for blocks in PAGES.values() for block in blocks]


def named_interpreter(readme):
    match = re.search(r"(?<![\w/])(/[\w/.-]*/python3)(?![\w.])", readme.read_text())
    assert match, "README.md names no interpreter as /.../python3"
    return match.group(1)


PYTHON = named_interpreter(SOURCE_DIR / "README.md")


def named_file(block):
    match = FILE_NAME_COMMENT.match(block.text.splitlines()[0])
    return match and (match.group(1) or match.group(2))


@pytest.mark.parametrize("page", PAGES)
def test_every_block_is_of_a_known_kind(page):
    blocks = PAGES[page]
    for index, block in enumerate(blocks):
        assert block.kind, f"{block}: unknown kind of block"
        if block.kind == "file":
            assert named_file(
                block
            ), f"{block}: the first line must be a comment naming the file"
        if block.kind == "output":
            assert index and blocks[index - 1].kind in (
                "shell",
                "python",
                "models",
            ), f"{block}: output must follow a block that runs"


def commands(block):
    for line in block.text.splitlines():
        command = line.split("#", 1)[0].split()
        if command:
            yield command[0]


@pytest.mark.parametrize("block", [b for b in BLOCKS if b.kind == "setup"], ids=str)
def test_setup_commands_are_executables_of_the_tree(block):
    for command in commands(block):
        path = SOURCE_DIR / command
        assert path.is_file() and os.access(
            path, os.X_OK
        ), f"{block}: {command} is not an executable file of the tree"


def ignore_build_trees(directory, names):
    ignored = {"__pycache__", ".pytest_cache"} & set(names)
    if Path(directory) == SOURCE_DIR:
        ignored |= {
            name for name in names if name.startswith("build") or name == ".git"
        }
    return ignored


class Scratch:
    """A copy of the source tree with its own $HOME, where blocks run."""

    def __init__(self, root):
        self.tree = root / "tree"
        shutil.copytree(SOURCE_DIR, self.tree, ignore=ignore_build_trees, symlinks=True)
        home = root / "home"
        home.mkdir()
        self.env = {
            key: value
            for key, value in os.environ.items()
            if key not in ISOLATED_VARIABLES
        }
        self.env.update(
            HOME=str(home),
            PYTHONDONTWRITEBYTECODE="1",
            PIP_DISABLE_PIP_VERSION_CHECK="1",
        )

    def write_file(self, block):
        path = self.tree / named_file(block)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(block.text)
        return ""

    def run_shell(self, block):
        return self.run(["bash", "-euo", "pipefail", "-c", block.text], self.env, block)

    def run_python(self, block):
        env = dict(self.env, PYTHONPATH=str(SOURCE_DIR / "python"))
        env[LIBRARY_VARIABLE] = os.environ[LIBRARY_VARIABLE]
        if LINEAR_LIBRARY_VARIABLE in os.environ:
            env[LINEAR_LIBRARY_VARIABLE] = os.environ[LINEAR_LIBRARY_VARIABLE]
        return self.run([PYTHON, "-c", block.text], env, block)

    def run(self, command, env, block):
        result = subprocess.run(
            command, cwd=self.tree, env=env, capture_output=True, text=True, timeout=600
        )
        if result.returncode != 0:
            raise BlockFailed(
                f"{block} failed with exit code {result.returncode}\n"
                f"stdout:\n{result.stdout}\nstderr:\n{result.stderr}"
            )
        return result.stdout


class BlockFailed(Exception):
    pass


@pytest.mark.parametrize("page", PAGES)
def test_blocks_run_in_order_and_print_what_is_shown(page, tmp_path):
    assert LIBRARY_VARIABLE in os.environ, f"set {LIBRARY_VARIABLE} to the built module"
    blocks = PAGES[page]
    scratch = Scratch(tmp_path)
    actions = {
        "file": scratch.write_file,
        "shell": scratch.run_shell,
        "python": scratch.run_python,
    }
    # Every block runs, whatever an earlier one did, and each is reported.
    printed, failures, report = "", [], []
    for previous, block in zip([None] + blocks, blocks):
        if block.kind == "output" and previous.kind == "models":
            continue  # checked where the models block runs
        if block.kind in actions:
            try:
                printed = actions[block.kind](block)
            except BlockFailed as failure:
                printed = ""
                failures.append(str(failure))
                report.append(f"FAILED {block}")
                continue
        elif block.kind == "output":
            last_lines = printed.splitlines()[-len(block.text.splitlines()) :]
            if last_lines != block.text.splitlines():
                failures.append(f"{block}: the block before it printed\n{printed}")
                report.append(f"FAILED {block}")
                continue
        else:
            continue
        report.append(f"ok     {block}")
    print("\n".join(report))
    assert not failures, "\n\n".join(failures)
