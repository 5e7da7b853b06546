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
from typing import Any, Callable, Dict, Optional, Tuple, Union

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

    @functools.cached_property
    def weight_numpy_dtypes(self) -> Tuple[np.dtype, ...]:
        return tuple(np.dtype(dtype) for dtype in self.weight_dtypes)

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


def loaded_function(kernel: LinearKernel) -> Optional[Callable[..., Any]]:
    """The kernel's C function; None where the library cannot be loaded."""
    function = _loaded_functions.get(kernel.name)
    if function is None:
        loaded = _load()
        if isinstance(loaded, str):
            return None
        function = _loaded_functions[kernel.name] = getattr(loaded, kernel.name)
    return function


_loaded_functions: Dict[str, Callable[..., Any]] = {}


@functools.lru_cache(maxsize=None)
def _load() -> Union[ctypes.CDLL, str]:
    """The library, or why no file would do: searched for as the module is,
    with its own override variable and the same refusals."""
    try:
        library, _ = _loading.load_module(
            LINEAR_LIBRARY_FILE_NAME, LINEAR_LIBRARY_PATH_VARIABLE, list(PROTOTYPES)
        )
    except ImportError as error:
        return (
            f"{error}\nint8_linear and int4_linear run in {LINEAR_LIBRARY_FILE_NAME}."
        )
    return _declared(library)


def _declared(library: ctypes.CDLL) -> ctypes.CDLL:
    for name, (argtypes, restype) in PROTOTYPES.items():
        function = getattr(library, name)
        function.argtypes = argtypes
        function.restype = restype
    return library
