"""The package's ctypes prototypes against src/kernel_list.h: each library's
exports, by name, and each one's signature as its row's call describes it."""

import ctypes
import re
from pathlib import Path
from typing import Dict, List, Tuple

from quantization_kernels_parallel import _kernel_table, _linear

KERNEL_LIST = Path(__file__).resolve().parents[2] / "src" / "kernel_list.h"

# What each call of the list passes and returns, as ctypes declares it.
POINTER, INT32 = ctypes.c_void_p, ctypes.c_int32
PROTOTYPE_OF_CALL = {
    "kWritesBytes": ([POINTER] * 2 + [INT32] * 2, None),
    "kTakesScales": ([POINTER] * 3 + [INT32] * 2, None),
    "kLinear": ([POINTER] * 5 + [INT32] * 4, None),
    "kSetsTeam": ([INT32], None),
    "kGetsTeam": ([], INT32),
}

PACKAGE_PROTOTYPES = {
    "quantization_kernels_parallel": _kernel_table.PROTOTYPES,
    "quantization_kernels_linear": _linear.PROTOTYPES,
}


def rows(text: str) -> List[Tuple[str, str, str]]:
    """(library, export, call) of each row, the kernels' and the others'."""
    found = []
    for kind, fields in re.findall(r"^ *(KERNEL|FUNCTION)\(([^)]*)\)", text, re.M):
        columns = [column.strip() for column in fields.split(",")]
        found.append(
            tuple(columns[2:4] + columns[5:6])
            if kind == "KERNEL"
            else tuple(columns[:3])
        )
    return found


def listed_prototypes(text: str) -> Dict[str, Dict[str, object]]:
    by_library: Dict[str, Dict[str, object]] = {}
    for library, export, call in rows(text):
        if library != "unexported":
            by_library.setdefault(library, {})[export] = PROTOTYPE_OF_CALL[call]
    return by_library


def test_every_library_has_the_prototypes_of_its_rows():
    listed = listed_prototypes(KERNEL_LIST.read_text())
    assert set(listed) == set(PACKAGE_PROTOTYPES)
    for library, prototypes in listed.items():
        assert PACKAGE_PROTOTYPES[library] == prototypes, library
