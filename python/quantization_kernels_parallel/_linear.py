"""The linear library, quantization_kernels_linear.so: its two functions as
the package describes them, and finding and loading it on first use.

The package imports without it: the linear functions then raise
LinearLibraryError, which says where the library was looked for and why
each file found was refused.
"""

from __future__ import annotations

import ctypes
import functools
from dataclasses import dataclass
from typing import Dict, Tuple, Union

import numpy as np

from . import _loading
from ._kernel_table import Prototype

LINEAR_LIBRARY_PATH_VARIABLE = "QUANTIZATION_KERNELS_LINEAR_LIBRARY"
LINEAR_LIBRARY_FILE_NAME = "quantization_kernels_linear.so"


@dataclass(frozen=True)
class LinearKernel:
    """What tells one linear function's call from the other's."""

    name: str  # the C function
    weight_name: str  # the Python argument that holds the codes
    weight_dtypes: Tuple[type, ...]
    codes_per_byte: int

    @property
    def prototype(self) -> Prototype:
        """x, weight, scales, bias, y, then batch, out_features, in_features
        and group_size; returns nothing."""
        return [ctypes.c_void_p] * 5 + [ctypes.c_int32] * 4, None


INT8_LINEAR = LinearKernel("qkp_int8_linear", "codes", (np.int8,), 1)
INT4_LINEAR = LinearKernel("qkp_int4_linear", "packed", (np.int8, np.uint8), 2)
PROTOTYPES: Dict[str, Prototype] = {
    kernel.name: kernel.prototype for kernel in (INT8_LINEAR, INT4_LINEAR)
}


class LinearLibraryError(ImportError):
    """quantization_kernels_linear.so could not be loaded. The message lists
    every path tried and why each was refused."""


def linear_library() -> ctypes.CDLL:
    """The linear library with its functions declared, loaded on first use;
    else LinearLibraryError, on this call and every later one."""
    loaded = _load()
    if isinstance(loaded, str):
        raise LinearLibraryError(loaded)
    return loaded


@functools.lru_cache(maxsize=None)
def _load() -> Union[ctypes.CDLL, str]:
    """The library, or why no file would do: searched for as the module is,
    with its own override variable."""
    failures = []
    candidates = _loading.library_candidates(
        LINEAR_LIBRARY_FILE_NAME, LINEAR_LIBRARY_PATH_VARIABLE
    )
    for path, origin in candidates:
        try:
            library = _loading._open_module(path)
        except OSError as error:
            failures.append(f"  {path} ({origin}):\n    {error}")
            continue
        missing = [name for name in PROTOTYPES if not hasattr(library, name)]
        if missing:
            failures.append(
                f"  {path} ({origin}):\n    not {LINEAR_LIBRARY_FILE_NAME}: it "
                f"lacks {', '.join(missing)}"
            )
            continue
        return _declared(library)
    return (
        f"cannot load {LINEAR_LIBRARY_FILE_NAME}, which int8_linear and "
        f"int4_linear run in; tried:\n"
        + "\n".join(failures)
        + "\n"
        + _loading._openmp_runtime_hint(failures)
        + f"Set {LINEAR_LIBRARY_PATH_VARIABLE} to the library built beside "
        f"{_loading.LIBRARY_FILE_NAME}, or unset it."
    )


def _declared(library: ctypes.CDLL) -> ctypes.CDLL:
    for name, (argtypes, restype) in PROTOTYPES.items():
        function = getattr(library, name)
        function.argtypes = argtypes
        function.restype = restype
    return library
