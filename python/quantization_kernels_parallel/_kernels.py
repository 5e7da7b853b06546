"""The five functions of the C module over NumPy arrays and PyTorch tensors.

Their types, with the overloads that map arrays to arrays and tensors to
tensors, are in _kernels.pyi.
"""

import operator

import numpy.typing as npt

from . import _arguments as arguments
from ._kernel_table import COMPRESS_INT4, EXTRACT_INT4, EXTRACT_INT8, Kernel
from ._loading import LIBRARY

# What _quantize.py takes its weights as at run time; _kernels.pyi says the
# same for the type checker.
Matrix = npt.ArrayLike

_RAISES = """Raises:
        TypeError: an argument of a dtype other than Args gives (a tensor
            dtype that NumPy lacks, such as bfloat16, too); float32 must be
            in this machine's byte order.
        ValueError: {shape_errors};
            a layout that is not C-contiguous; a tensor that requires grad,
            is not on the CPU, is sparse or is a lazy negation or conjugate
            view; an ``out`` of the wrong shape, that is read-only, overlaps
            an input or would be a copy (a list, an object with only
            ``__array__``); more rows or bytes per row than 32 bits hold.
        MemoryError: no room for a new result; the message gives the size."""


def _documented(kernel):
    """Fills the kernel's Raises section in, the same for every kernel but
    for what makes its shapes wrong."""

    def document(function):
        function.__doc__ = function.__doc__.replace(
            "{raises}", _RAISES.format(shape_errors=kernel.shape_errors)
        )
        return function

    return document


def _run(kernel: Kernel, out, weight, scales=None):
    """Checks every argument, then makes or takes the output and calls the
    module once: nothing is written unless every check passed."""
    weight_array = arguments.as_input("weight", weight, kernel.weight_dtypes, 2)
    num_rows, columns = weight_array.shape
    bytes_per_row = kernel.bytes_per_row(columns)
    arguments.check_interface_size(num_rows, bytes_per_row)
    inputs = {"weight": weight_array}
    shape = (num_rows, kernel.out_columns(bytes_per_row))
    groups = 1
    if kernel.takes_scales:
        inputs["scales"] = arguments.as_row_or_group_scales(scales, num_rows, shape[1])
        groups = arguments.groups_per_row(inputs["scales"])
        arguments.check_group_count(num_rows, groups)
    dtypes = kernel.out_dtypes(weight_array.dtype.type)
    if out is None:
        as_tensor = arguments.is_tensor(weight) or arguments.is_tensor(scales)
        result, out_array = arguments.new_output(shape, dtypes[0], as_tensor)
    else:
        result = out
        out_array = arguments.given_output(out, dtypes, shape, inputs)
    # Each group is a row of its own to the module: the same memory, with
    # one scale a row.
    addresses = [arguments.address(array) for array in inputs.values()]
    getattr(LIBRARY, kernel.name)(
        *addresses,
        arguments.address(out_array),
        num_rows * groups,
        bytes_per_row // max(groups, 1),
    )
    return result


@_documented(COMPRESS_INT4)
def compress_int4_weight(weight, *, out=None):
    """Packs int4 codes, one per byte, two to a byte.

    Args:
        weight: int8 or uint8, shape (rows, 2 * bytes_per_row), C-contiguous:
            one code per byte, of which only bits 3-0 count, so int8 codes
            (-8..7) and bare nibbles (0..15) pack alike.
        out: keyword only, optional. int8 or uint8, shape
            (rows, bytes_per_row), C-contiguous and writable, not
            overlapping ``weight``.

    Returns:
        ``out`` itself when given; else a new array of ``weight``'s dtype,
        shape (rows, bytes_per_row), a tensor when ``weight`` is one. Byte k
        holds code 2k in its high nibble and code 2k + 1 in its low nibble.

    {raises}

    Example::

        >>> import numpy as np
        >>> codes = np.array([[1, -1, 7, -8]], dtype=np.int8)
        >>> compress_int4_weight(codes).view(np.uint8)
        array([[ 31, 120]], dtype=uint8)
    """
    return _run(COMPRESS_INT4, out, weight)


@_documented(EXTRACT_INT8)
def extract_int8_weight_to_float(weight, scales, *, out=None):
    """Expands int8 codes to floats: out[i, j] = weight[i, j] * scales[i],
    or weight[i, j] * scales[i, j // group_size] with a scale per group.

    Args:
        weight: int8, shape (rows, bytes_per_row), C-contiguous.
        scales: float32, C-contiguous: shape (rows,), one scale per row; or
            (rows, groups), one per run of group_size = bytes_per_row /
            groups columns, which must be a whole, even number (as
            ``quantize_int8(w, group_size=...)`` gives them).
        out: keyword only, optional. float32, shape (rows, bytes_per_row),
            C-contiguous and writable, not overlapping the inputs.

    Returns:
        ``out`` itself when given; else a new float32 array of shape
        (rows, bytes_per_row), a tensor when an input is one. Each entry is
        one IEEE single-precision multiply.

    {raises}

    Example::

        >>> import numpy as np
        >>> weight = np.array([[0, 127, -128], [-1, 1, 16]], dtype=np.int8)
        >>> scales = np.array([0.5, -2.0], dtype=np.float32)
        >>> extract_int8_weight_to_float(weight, scales)
        array([[  0. ,  63.5, -64. ],
               [  2. ,  -2. , -32. ]], dtype=float32)
    """
    return _run(EXTRACT_INT8, out, weight, scales)


@_documented(EXTRACT_INT4)
def extract_int4_weight_to_float(weight, scales, *, out=None):
    """Expands packed int4 codes to floats, two per stored byte.

    Args:
        weight: int8 or uint8, shape (rows, bytes_per_row), C-contiguous:
            packed bytes as ``compress_int4_weight`` makes them.
        scales: float32, C-contiguous: shape (rows,), one scale per row; or
            (rows, groups), one per run of group_size = 2 * bytes_per_row /
            groups columns, which must be a whole, even number (as
            ``quantize_int4(w, group_size=...)`` gives them).
        out: keyword only, optional. float32, shape
            (rows, 2 * bytes_per_row), C-contiguous and writable, not
            overlapping the inputs.

    Returns:
        ``out`` itself when given; else a new float32 array of shape
        (rows, 2 * bytes_per_row), a tensor when an input is one. Entries 2j
        and 2j + 1 of row i are the signed high and low nibble of
        weight[i, j], times scales[i] (or the scale of their group).

    {raises}

    Example::

        >>> import numpy as np
        >>> packed = np.array([[0x1F, 0x78]], dtype=np.uint8)
        >>> extract_int4_weight_to_float(packed, np.array([0.5], np.float32))
        array([[ 0.5, -0.5,  3.5, -4. ]], dtype=float32)
    """
    return _run(EXTRACT_INT4, out, weight, scales)


def set_num_threads(num_threads: int) -> None:
    """Makes later kernel calls from the calling thread ask for 40 threads.

    This is the calling thread's OpenMP team size, which torch and any other
    OpenMP code on that thread share: afterwards ``torch.get_num_threads()``
    there returns 40 and torch's parallel ops there use 40 threads. While
    that 40-thread pool exists, even idle, libgomp may count more threads
    than cores and cut the spin-waiting of every OpenMP team in the process,
    so short parallel calls on other threads (this module's and torch's) can
    take longer; bench/results/results.md gives measured figures. To
    undo it, call ``torch.set_num_threads(n)`` (or ``omp_set_num_threads(n)``
    from C) on this thread afterwards, then make one parallel call so that
    the runtime shrinks its pool.

    Args:
        num_threads: any 32-bit signed integer; it is ignored, every value
            gives 40.

    Raises:
        TypeError: ``num_threads`` is not an integer.
        ValueError: ``num_threads`` does not fit 32 signed bits.

    Example::

        >>> set_num_threads(8)
        >>> get_num_threads()
        40
    """
    num_threads = operator.index(num_threads)
    if not arguments.INT32_MIN <= num_threads <= arguments.INT32_MAX:
        raise ValueError(
            f"num_threads must fit a 32-bit signed integer, got {num_threads}"
        )
    LIBRARY.set_num_threads(num_threads)


def get_num_threads() -> int:
    """Returns 40, the team size that set_num_threads asks for.

    Example::

        >>> get_num_threads()
        40
    """
    return int(LIBRARY.get_num_threads())
