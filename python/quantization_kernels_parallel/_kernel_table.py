"""The C module's kernels as the package describes them: dtypes and shapes
for the argument checks and the docstrings, and the ctypes prototypes of
the exports, all from one table, which python/tests/test_kernel_list.py
checks against the library's list, src/kernel_list.h."""

from __future__ import annotations

import ctypes
from dataclasses import dataclass
from typing import Callable, Dict, List, Optional, Tuple

import numpy as np

Prototype = Tuple[List[type], Optional[type]]


@dataclass(frozen=True)
class Kernel:
    """What tells one kernel's call from another's."""

    name: str
    weight_dtypes: Tuple[type, ...]
    takes_scales: bool
    bytes_per_row: Callable[[int], int]  # from the weight's columns
    out_columns: Callable[[int], int]  # from bytes per row
    out_dtypes: Callable[[type], Tuple[type, ...]]  # first: a new result's
    shape_errors: str  # what makes the weight's or the scales' shape wrong

    @property
    def prototype(self) -> Prototype:
        """weight, [scales,] out, num_rows, bytes_per_row; returns nothing."""
        pointers = [ctypes.c_void_p] * (3 if self.takes_scales else 2)
        return [*pointers, ctypes.c_int32, ctypes.c_int32], None


def _packed_bytes_per_row(columns: int) -> int:
    if columns % 2:
        raise ValueError(
            f"weight must have an even number of columns (two codes per "
            f"packed byte), got {columns}"
        )
    return columns // 2


def _same_byte_type_first(weight_dtype: type) -> Tuple[type, ...]:
    other = np.uint8 if weight_dtype == np.int8 else np.int8
    return (weight_dtype, other)


COMPRESS_INT4 = Kernel(
    "compress_int4_weight",
    (np.int8, np.uint8),
    False,
    _packed_bytes_per_row,
    lambda bytes_per_row: bytes_per_row,
    _same_byte_type_first,
    "``weight`` not 2-D or with an odd number of columns",
)
EXTRACT_INT8 = Kernel(
    "extract_int8_weight_to_float",
    (np.int8,),
    True,
    lambda columns: columns,
    lambda bytes_per_row: bytes_per_row,
    lambda weight_dtype: (np.float32,),
    "``weight`` not 2-D, ``scales`` neither one float per row nor one per\n"
    "            group of an even number of columns that divides the row",
)
EXTRACT_INT4 = Kernel(
    "extract_int4_weight_to_float",
    (np.int8, np.uint8),
    True,
    lambda columns: columns,
    lambda bytes_per_row: 2 * bytes_per_row,
    lambda weight_dtype: (np.float32,),
    "``weight`` not 2-D, ``scales`` neither one float per row nor one per\n"
    "            group of an even number of columns that divides the row",
)
KERNELS = (COMPRESS_INT4, EXTRACT_INT8, EXTRACT_INT4)

# The five exports' ctypes prototypes: the team functions and the kernels.
PROTOTYPES: Dict[str, Prototype] = {
    "set_num_threads": ([ctypes.c_int32], None),
    "get_num_threads": ([], ctypes.c_int32),
    **{kernel.name: kernel.prototype for kernel in KERNELS},
}
