"""NumPy and PyTorch front end of the quantization_kernels_parallel module.

The kernels run in the C module ``quantization_kernels_parallel.so``, called
through ctypes. Every kernel takes C-contiguous matrices, used in place with
no copy: NumPy arrays, CPU PyTorch tensors, objects with the buffer protocol
or ``__array_interface__``, and ``__dlpack__`` producers (inputs only).
Every argument is checked before anything is written; a bad one raises ``TypeError`` (wrong kind or dtype) or ``ValueError`` (wrong
shape, layout, device, or an ``out`` that cannot be written in place), naming
the argument. Each kernel returns its output: a new NumPy array, or exactly
the ``out=`` object given, filled in place.

The module is loaded from ``$QUANTIZATION_KERNELS_PARALLEL_LIBRARY`` when
that is set, and otherwise from this package's directory, from the install
tree this package was installed with, or from the system library path.
"""

from __future__ import annotations

import ctypes
import operator
import os
import re
import sys
from typing import Any, Dict, List, Optional, Tuple, TypeVar, overload

import numpy as np
import numpy.typing as npt

__all__ = [
    "compress_int4_weight",
    "extract_int8_weight_to_float",
    "extract_int4_weight_to_float",
    "set_num_threads",
    "get_num_threads",
    "LIBRARY_PATH_VARIABLE",
    "__version__",
]

LIBRARY_PATH_VARIABLE = "QUANTIZATION_KERNELS_PARALLEL_LIBRARY"
_LIBRARY_FILE_NAME = "quantization_kernels_parallel.so"
_EXPORTS = ("set_num_threads", "get_num_threads", "compress_int4_weight",
            "extract_int8_weight_to_float", "extract_int4_weight_to_float")

# num_rows and bytes_per_row are int32 in the C interface; entry offsets are
# computed by the module in 64 bits, so the entry count itself is not bound.
_INT32_MIN = -(2**31)
_INT32_MAX = 2**31 - 1

_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


def _read_version() -> str:
    """The project version: written into the package when it is built or
    installed, else read from the CMakeLists.txt of the source tree."""
    try:
        from ._version import version
        return version
    except ImportError:
        pass
    cmake_lists = os.path.join(_PACKAGE_DIR, "..", "..", "CMakeLists.txt")
    try:
        with open(cmake_lists, encoding="utf-8") as file:
            match = re.search(r"project\([^)]*\bVERSION\s+([0-9.]+)",
                              file.read())
    except OSError:
        match = None
    return match.group(1) if match else "0+unknown"


__version__: str = _read_version()


# ------------------------------------------------------------------ loading

def _library_candidates() -> List[Tuple[str, str]]:
    """(path, where it comes from) to try in order; an override stands alone."""
    override = os.environ.get(LIBRARY_PATH_VARIABLE)
    if override:
        return [(override, LIBRARY_PATH_VARIABLE)]
    candidates = [(os.path.join(_PACKAGE_DIR, _LIBRARY_FILE_NAME),
                   "next to the package")]
    try:
        from ._install_layout import LIBRARY_DIR
    except ImportError:  # a source tree or a wheel: nothing installed with it
        pass
    else:
        candidates.append((os.path.normpath(
            os.path.join(_PACKAGE_DIR, LIBRARY_DIR, _LIBRARY_FILE_NAME)),
            "install tree"))
    # A bare name makes the dynamic loader search its usual path.
    candidates.append((_LIBRARY_FILE_NAME, "system library path"))
    return candidates


def _load_library() -> ctypes.CDLL:
    failures = []
    for path, origin in _library_candidates():
        try:
            return ctypes.CDLL(path)
        except OSError as error:
            failures.append(f"  {path} ({origin}):\n    {error}")
    raise ImportError(
        f"cannot load {_LIBRARY_FILE_NAME}; tried:\n" + "\n".join(failures)
        + f"\nSet {LIBRARY_PATH_VARIABLE} to the module's path.")


def _declare_exports(library: ctypes.CDLL) -> ctypes.CDLL:
    missing = [name for name in _EXPORTS if not hasattr(library, name)]
    if missing:
        raise ImportError(
            f"{library._name} is not {_LIBRARY_FILE_NAME}: it lacks "
            f"{', '.join(missing)}")
    pointer, int32 = ctypes.c_void_p, ctypes.c_int32
    prototypes = {
        "set_num_threads": ([int32], None),
        "get_num_threads": ([], int32),
        "compress_int4_weight": ([pointer, pointer, int32, int32], None),
        "extract_int8_weight_to_float":
            ([pointer, pointer, pointer, int32, int32], None),
        "extract_int4_weight_to_float":
            ([pointer, pointer, pointer, int32, int32], None),
    }
    for name, (argtypes, restype) in prototypes.items():
        function = getattr(library, name)
        function.argtypes = argtypes
        function.restype = restype
    return library


_library = _declare_exports(_load_library())


# ------------------------------------------------------ argument conversion

def _torch_tensor_type() -> Optional[type]:
    """torch.Tensor when PyTorch is imported already; never imports it."""
    torch = sys.modules.get("torch")
    return getattr(torch, "Tensor", None)


def _from_torch(name: str, tensor: Any) -> np.ndarray:
    """The tensor's memory as an ndarray (no copy), or a named error."""
    if tensor.device.type != "cpu":
        raise ValueError(
            f"{name} must be a CPU tensor, got one on {tensor.device}")
    if tensor.requires_grad:
        raise ValueError(
            f"{name} requires grad, which the kernels do not track; pass "
            f"{name}.detach()")
    try:
        return tensor.numpy()
    except (TypeError, RuntimeError) as error:
        raise TypeError(
            f"{name} has dtype {tensor.dtype}, which NumPy cannot view: "
            f"{error}") from None


def _as_array(name: str, value: Any) -> np.ndarray:
    """An input as an ndarray over the same memory, or a named error."""
    if isinstance(value, np.ndarray):
        return value.view(np.ndarray)
    tensor_type = _torch_tensor_type()
    if tensor_type is not None and isinstance(value, tensor_type):
        return _from_torch(name, value)
    if (hasattr(value, "__dlpack__") and not hasattr(value, "__array__")
            and not hasattr(value, "__array_interface__")):
        try:
            return np.from_dlpack(value)
        except (TypeError, ValueError, BufferError, RuntimeError) as error:
            # Other devices and dtypes NumPy lacks end here.
            raise ValueError(f"{name}: NumPy cannot read its __dlpack__ "
                             f"export: {error}") from None
    try:
        array = np.asarray(value)
    except (TypeError, ValueError) as error:
        raise ValueError(
            f"{name} cannot be read as an array ({type(value).__name__}): "
            f"{error}") from None
    if array.dtype == object:
        raise TypeError(
            f"{name} must be an array of numbers, got "
            f"{type(value).__name__} that NumPy reads as objects")
    return array


def _writable_view(value: Any) -> np.ndarray:
    """An ndarray over the memory of `out` itself, or ValueError.

    Only kinds whose conversion is known to keep the memory qualify; an
    object that offers no more than ``__array__`` may hand back a copy, and
    filling a copy would lose the result without a word.
    """
    if isinstance(value, np.ndarray):  # memmap, matrix, masked array too
        array = value.view(np.ndarray)
    elif (_torch_tensor_type() is not None
          and isinstance(value, _torch_tensor_type())):
        array = _from_torch("out", value)
    else:
        try:
            array = np.asarray(memoryview(value))
        except TypeError:
            array = _from_array_interface(value)
    if not array.flags.writeable:
        raise ValueError(
            f"out must be writable, got a read-only {type(value).__name__}")
    return array


def _from_array_interface(value: Any) -> np.ndarray:
    interface = getattr(value, "__array_interface__", None)
    data = interface.get("data") if isinstance(interface, dict) else None
    if not isinstance(data, tuple):
        raise ValueError(
            f"out must be filled in place, but a {type(value).__name__} "
            f"offers no memory of its own (no buffer protocol, "
            f"__array_interface__ data pointer or CPU tensor); pass a NumPy "
            f"array, a tensor or a writable buffer")
    array = np.asarray(value)
    if array.__array_interface__["data"][0] != data[0]:
        raise ValueError(
            f"out must be filled in place, but NumPy copied the "
            f"{type(value).__name__} given")
    return array


def _check_dtype(name: str, array: np.ndarray, dtypes: Tuple[type, ...]) -> None:
    wanted = " or ".join(np.dtype(dtype).name for dtype in dtypes)
    if array.dtype.type not in dtypes:
        raise TypeError(
            f"{name} must have dtype {wanted}, got {array.dtype.name}")
    if not array.dtype.isnative:
        raise TypeError(
            f"{name} must have dtype {wanted} in this machine's byte order, "
            f"got the byte-swapped {array.dtype.str}")


def _check_layout(name: str, array: np.ndarray, ndim: int) -> None:
    if array.ndim != ndim:
        raise ValueError(
            f"{name} must be {ndim}-dimensional, got shape {array.shape}")
    if not array.flags.c_contiguous:
        raise ValueError(f"{name} must be C-contiguous")


def _as_input(name: str, value: Any, dtypes: Tuple[type, ...],
              ndim: int) -> np.ndarray:
    array = _as_array(name, value)
    _check_dtype(name, array, dtypes)
    _check_layout(name, array, ndim)
    return array


def _as_scales(scales: Any, num_rows: int) -> np.ndarray:
    array = _as_input("scales", scales, (np.float32,), 1)
    if array.shape[0] != num_rows:
        raise ValueError(
            f"scales must hold one float per row of weight: expected shape "
            f"({num_rows},), got {array.shape}")
    return array


def _check_interface_size(num_rows: int, bytes_per_row: int) -> None:
    if num_rows > _INT32_MAX:
        raise ValueError(
            f"weight has {num_rows} rows; the C interface takes at most "
            f"{_INT32_MAX}")
    if bytes_per_row > _INT32_MAX:
        raise ValueError(
            f"weight has {bytes_per_row} bytes per row; the C interface "
            f"takes at most {_INT32_MAX}")


def _output(out: Any, dtypes: Tuple[type, ...], shape: Tuple[int, ...],
            inputs: Dict[str, np.ndarray]) -> np.ndarray:
    """A new array of dtypes[0], or the memory of `out`, checked to be
    filled in place as it is."""
    if out is None:
        return np.empty(shape, dtype=dtypes[0])
    array = _writable_view(out)
    _check_dtype("out", array, dtypes)
    if array.shape != shape:
        raise ValueError(f"out must have shape {shape}, got {array.shape}")
    _check_layout("out", array, len(shape))
    # Inputs and outputs are C-contiguous, so overlapping bounds mean shared
    # bytes.
    for name, source in inputs.items():
        if np.may_share_memory(array, source):
            raise ValueError(f"out must not overlap {name}")
    return array


def _address(array: np.ndarray) -> int:
    return array.__array_interface__["data"][0]


# ------------------------------------------------------------------ kernels

_Out = TypeVar("_Out")
_PackedArray = npt.NDArray[Any]  # int8 or uint8
_FloatArray = npt.NDArray[np.float32]


@overload
def compress_int4_weight(weight: Any, out: None = None) -> _PackedArray: ...
@overload
def compress_int4_weight(weight: Any, out: _Out) -> _Out: ...


def compress_int4_weight(weight: Any, out: Any = None) -> Any:
    """Packs int4 codes, one per byte, two to a byte.

    Args:
        weight: int8 or uint8, shape (rows, 2 * bytes_per_row), C-contiguous:
            one code per byte, of which only bits 3-0 count, so int8 form
            (-8..7) and bare nibbles (0..15) pack alike.
        out: optional int8 or uint8, shape (rows, bytes_per_row),
            C-contiguous and writable, not overlapping ``weight``.

    Returns:
        ``out`` itself when given; else a new array of ``weight``'s dtype,
        shape (rows, bytes_per_row). Byte k holds code 2k in its high nibble
        and code 2k + 1 in its low nibble.
    """
    weight_array = _as_input("weight", weight, (np.int8, np.uint8), 2)
    num_rows, columns = weight_array.shape
    if columns % 2:
        raise ValueError(
            f"weight must have an even number of columns (two codes per "
            f"packed byte), got {columns}")
    bytes_per_row = columns // 2
    _check_interface_size(num_rows, bytes_per_row)
    out_dtypes = (weight_array.dtype.type,
                  np.uint8 if weight_array.dtype == np.int8 else np.int8)
    out_array = _output(out, out_dtypes, (num_rows, bytes_per_row),
                        {"weight": weight_array})
    _library.compress_int4_weight(_address(weight_array), _address(out_array),
                                  num_rows, bytes_per_row)
    return out_array if out is None else out


@overload
def extract_int8_weight_to_float(weight: Any, scales: Any,
                                 out: None = None) -> _FloatArray: ...
@overload
def extract_int8_weight_to_float(weight: Any, scales: Any,
                                 out: _Out) -> _Out: ...


def extract_int8_weight_to_float(weight: Any, scales: Any,
                                 out: Any = None) -> Any:
    """Expands int8 codes to floats: out[i, j] = weight[i, j] * scales[i].

    Args:
        weight: int8, shape (rows, bytes_per_row), C-contiguous.
        scales: float32, shape (rows,), C-contiguous: one scale per row.
        out: optional float32, shape (rows, bytes_per_row), C-contiguous and
            writable, not overlapping the inputs.

    Returns:
        ``out`` itself when given; else a new float32 array of shape
        (rows, bytes_per_row). Each entry is one IEEE single-precision
        multiply.
    """
    weight_array = _as_input("weight", weight, (np.int8,), 2)
    num_rows, bytes_per_row = weight_array.shape
    _check_interface_size(num_rows, bytes_per_row)
    scales_array = _as_scales(scales, num_rows)
    out_array = _output(out, (np.float32,), weight_array.shape,
                        {"weight": weight_array, "scales": scales_array})
    _library.extract_int8_weight_to_float(
        _address(weight_array), _address(scales_array), _address(out_array),
        num_rows, bytes_per_row)
    return out_array if out is None else out


@overload
def extract_int4_weight_to_float(weight: Any, scales: Any,
                                 out: None = None) -> _FloatArray: ...
@overload
def extract_int4_weight_to_float(weight: Any, scales: Any,
                                 out: _Out) -> _Out: ...


def extract_int4_weight_to_float(weight: Any, scales: Any,
                                 out: Any = None) -> Any:
    """Expands packed int4 codes to floats, two per stored byte.

    Args:
        weight: int8 or uint8, shape (rows, bytes_per_row), C-contiguous:
            packed bytes as ``compress_int4_weight`` makes them.
        scales: float32, shape (rows,), C-contiguous: one scale per row.
        out: optional float32, shape (rows, 2 * bytes_per_row), C-contiguous
            and writable, not overlapping the inputs.

    Returns:
        ``out`` itself when given; else a new float32 array of shape
        (rows, 2 * bytes_per_row). Entries 2j and 2j + 1 of row i are the
        signed high and low nibble of weight[i, j], times scales[i].
    """
    weight_array = _as_input("weight", weight, (np.int8, np.uint8), 2)
    num_rows, bytes_per_row = weight_array.shape
    _check_interface_size(num_rows, bytes_per_row)
    scales_array = _as_scales(scales, num_rows)
    out_array = _output(out, (np.float32,), (num_rows, 2 * bytes_per_row),
                        {"weight": weight_array, "scales": scales_array})
    _library.extract_int4_weight_to_float(
        _address(weight_array), _address(scales_array), _address(out_array),
        num_rows, bytes_per_row)
    return out_array if out is None else out


# ------------------------------------------------------------- thread count

def set_num_threads(num_threads: int) -> None:
    """Makes later kernel calls from the calling thread ask for 40 threads.

    This is the calling thread's OpenMP team size, which torch and any other
    OpenMP code on that thread share: afterwards ``torch.get_num_threads()``
    there returns 40 and torch's parallel ops there use 40 threads. While
    that 40-thread pool exists, even idle, libgomp may count more threads
    than cores and cut the spin-waiting of every OpenMP team in the process,
    so short parallel calls on other threads (this module's and torch's) can
    take longer; the README's Threads section gives measured figures. To
    undo it, call ``torch.set_num_threads(n)`` (or ``omp_set_num_threads(n)``
    from C) on this thread afterwards, then make one parallel call so that
    the runtime shrinks its pool.

    Args:
        num_threads: any 32-bit signed integer; it is ignored, every value
            gives 40.
    """
    num_threads = operator.index(num_threads)
    if not _INT32_MIN <= num_threads <= _INT32_MAX:
        raise ValueError(
            f"num_threads must fit a 32-bit signed integer, got {num_threads}")
    _library.set_num_threads(num_threads)


def get_num_threads() -> int:
    """Returns 40, the team size that set_num_threads asks for."""
    return int(_library.get_num_threads())
