"""NumPy front end of the quantization_kernels_parallel module, over ctypes.

Every kernel takes C-contiguous arrays (anything with the buffer protocol or
``__array_interface__`` is taken as it is, without a copy), checks every
argument before anything is written, and returns its output array: a new
one, or ``out=`` filled in place.

The module is loaded from ``$QUANTIZATION_KERNELS_PARALLEL_LIBRARY`` when
that is set, and otherwise from this package's directory, from the install
tree this package was installed with, or from the system library path.
"""

import ctypes
import operator
import os

import numpy as np

__all__ = [
    "compress_int4_weight",
    "extract_int8_weight_to_float",
    "extract_int4_weight_to_float",
    "set_num_threads",
    "get_num_threads",
    "LIBRARY_PATH_VARIABLE",
]

LIBRARY_PATH_VARIABLE = "QUANTIZATION_KERNELS_PARALLEL_LIBRARY"
_LIBRARY_FILE_NAME = "quantization_kernels_parallel.so"

# num_rows, bytes_per_row and every entry offset are int32 in the C interface.
_INT32_MIN = -(2**31)
_INT32_MAX = 2**31 - 1


def _library_candidates():
    """(path, where it comes from) to try in order; an override stands alone."""
    override = os.environ.get(LIBRARY_PATH_VARIABLE)
    if override:
        return [(override, LIBRARY_PATH_VARIABLE)]
    package_dir = os.path.dirname(os.path.abspath(__file__))
    candidates = [(os.path.join(package_dir, _LIBRARY_FILE_NAME),
                   "next to the package")]
    try:
        from ._install_layout import LIBRARY_DIR
    except ImportError:  # a source tree: nothing was installed with it
        pass
    else:
        candidates.append((os.path.normpath(
            os.path.join(package_dir, LIBRARY_DIR, _LIBRARY_FILE_NAME)),
            "install tree"))
    # A bare name makes the dynamic loader search its usual path.
    candidates.append((_LIBRARY_FILE_NAME, "system library path"))
    return candidates


def _load_library():
    failures = []
    for path, origin in _library_candidates():
        try:
            return ctypes.CDLL(path)
        except OSError as error:
            failures.append(f"  {path} ({origin}):\n    {error}")
    raise ImportError(
        f"cannot load {_LIBRARY_FILE_NAME}; tried:\n" + "\n".join(failures)
        + f"\nSet {LIBRARY_PATH_VARIABLE} to the module's path.")


def _declare_exports(library):
    int8_in = np.ctypeslib.ndpointer(np.int8, flags="C_CONTIGUOUS")
    float_in = np.ctypeslib.ndpointer(np.float32, flags="C_CONTIGUOUS")
    int8_out = np.ctypeslib.ndpointer(np.int8, flags="C_CONTIGUOUS,WRITEABLE")
    float_out = np.ctypeslib.ndpointer(
        np.float32, flags="C_CONTIGUOUS,WRITEABLE")
    int32 = ctypes.c_int32
    prototypes = {
        "set_num_threads": ([int32], None),
        "get_num_threads": ([], int32),
        "compress_int4_weight": ([int8_in, int8_out, int32, int32], None),
        "extract_int8_weight_to_float":
            ([int8_in, float_in, float_out, int32, int32], None),
        "extract_int4_weight_to_float":
            ([int8_in, float_in, float_out, int32, int32], None),
    }
    for name, (argtypes, restype) in prototypes.items():
        function = getattr(library, name)
        function.argtypes = argtypes
        function.restype = restype
    return library


_library = _declare_exports(_load_library())


def _check_dtype(name, array, dtype):
    if array.dtype != dtype:
        raise TypeError(
            f"{name} must have dtype {np.dtype(dtype).name}, "
            f"got {array.dtype.str} ({array.dtype.name})")


def _check_layout(name, array, ndim):
    if array.ndim != ndim:
        raise ValueError(
            f"{name} must be {ndim}-dimensional, got shape {array.shape}")
    if not array.flags.c_contiguous:
        raise ValueError(f"{name} must be C-contiguous")


def _as_input(name, value, dtype, ndim):
    array = np.asarray(value)
    _check_dtype(name, array, dtype)
    _check_layout(name, array, ndim)
    return array


def _as_scales(scales, num_rows):
    array = _as_input("scales", scales, np.float32, 1)
    if array.shape[0] != num_rows:
        raise ValueError(
            f"scales must hold one float per row of weight: expected shape "
            f"({num_rows},), got {array.shape}")
    return array


def _check_interface_size(num_rows, bytes_per_row, largest_matrix_entries):
    if num_rows > _INT32_MAX:
        raise ValueError(
            f"weight has {num_rows} rows; the C interface takes at most "
            f"{_INT32_MAX}")
    if bytes_per_row > _INT32_MAX:
        raise ValueError(
            f"weight has {bytes_per_row} bytes per row; the C interface "
            f"takes at most {_INT32_MAX}")
    if largest_matrix_entries > _INT32_MAX:
        raise ValueError(
            f"the call would address {largest_matrix_entries} entries of one "
            f"matrix; the C interface takes at most {_INT32_MAX}")


def _as_output(out, dtype, shape, inputs):
    """A new output array, or `out` checked to be filled in place as it is."""
    if out is None:
        return np.empty(shape, dtype=dtype)
    array = np.asarray(out)
    if array is not out and array.base is None:
        raise TypeError(
            f"out must be an array or a writable buffer, got "
            f"{type(out).__name__}, which would be copied")
    _check_dtype("out", array, dtype)
    if array.shape != shape:
        raise ValueError(f"out must have shape {shape}, got {array.shape}")
    _check_layout("out", array, len(shape))
    if not array.flags.writeable:
        raise ValueError("out must be writable, got a read-only array")
    # Inputs and outputs are C-contiguous, so overlapping bounds mean shared
    # bytes.
    for name, source in inputs.items():
        if np.may_share_memory(array, source):
            raise ValueError(f"out must not overlap {name}")
    return array


def compress_int4_weight(weight, out=None):
    """Packs int4 codes, one per byte, two to a byte.

    weight: int8 (rows, 2 * bytes_per_row); only bits 3-0 of each byte count.
    Returns int8 (rows, bytes_per_row): byte k holds code 2k in its high
    nibble and code 2k + 1 in its low nibble.
    """
    weight = _as_input("weight", weight, np.int8, 2)
    num_rows, columns = weight.shape
    if columns % 2:
        raise ValueError(
            f"weight must have an even number of columns (two codes per "
            f"packed byte), got {columns}")
    bytes_per_row = columns // 2
    _check_interface_size(num_rows, bytes_per_row, weight.size)
    out = _as_output(out, np.int8, (num_rows, bytes_per_row),
                     {"weight": weight})
    _library.compress_int4_weight(weight, out, num_rows, bytes_per_row)
    return out


def extract_int8_weight_to_float(weight, scales, out=None):
    """Expands int8 codes to floats: out[i, j] = weight[i, j] * scales[i].

    weight: int8 (rows, bytes_per_row); scales: float32 (rows,).
    Returns float32 (rows, bytes_per_row).
    """
    weight = _as_input("weight", weight, np.int8, 2)
    num_rows, bytes_per_row = weight.shape
    _check_interface_size(num_rows, bytes_per_row, weight.size)
    scales = _as_scales(scales, num_rows)
    out = _as_output(out, np.float32, weight.shape,
                     {"weight": weight, "scales": scales})
    _library.extract_int8_weight_to_float(weight, scales, out, num_rows,
                                          bytes_per_row)
    return out


def extract_int4_weight_to_float(weight, scales, out=None):
    """Expands packed int4 codes to floats, two per stored byte.

    weight: int8 (rows, bytes_per_row), packed; scales: float32 (rows,).
    Returns float32 (rows, 2 * bytes_per_row): entries 2j and 2j + 1 of row
    i are the high and low nibble of weight[i, j], times scales[i].
    """
    weight = _as_input("weight", weight, np.int8, 2)
    num_rows, bytes_per_row = weight.shape
    _check_interface_size(num_rows, bytes_per_row, 2 * weight.size)
    scales = _as_scales(scales, num_rows)
    out = _as_output(out, np.float32, (num_rows, 2 * bytes_per_row),
                     {"weight": weight, "scales": scales})
    _library.extract_int4_weight_to_float(weight, scales, out, num_rows,
                                          bytes_per_row)
    return out


def set_num_threads(num_threads):
    """Makes later kernel calls from the calling thread ask for 40 threads.

    The argument is ignored once checked to be a 32-bit integer: every value
    gives 40.
    """
    num_threads = operator.index(num_threads)
    if not _INT32_MIN <= num_threads <= _INT32_MAX:
        raise ValueError(
            f"num_threads must fit a 32-bit signed integer, got {num_threads}")
    _library.set_num_threads(num_threads)


def get_num_threads():
    """Returns 40, the team size that set_num_threads asks for."""
    return _library.get_num_threads()
