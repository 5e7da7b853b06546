"""The five functions of the C module, and the two of the linear library,
over NumPy arrays and PyTorch tensors.

Their types, with the overloads that map arrays to arrays and tensors to
tensors, are in _kernels.pyi.
"""

import operator

import numpy as np
import numpy.typing as npt

from . import _arguments as arguments
from ._kernel_table import COMPRESS_INT4, EXTRACT_INT4, EXTRACT_INT8, Kernel
from ._linear import (
    INT4_LINEAR,
    INT8_LINEAR,
    LinearKernel,
    linear_library,
    loaded_function,
)
from ._loading import LIBRARY

_FLOAT32 = np.dtype(np.float32)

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
        MemoryError: no room for a new result; the message gives the size.

    A refusal of ``out`` names all its faults at once, with the dtype,
    shape and C-contiguous strides it must have and what to pass instead."""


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


def _activations(x) -> np.ndarray:
    array = arguments.as_array("x", x)
    arguments.check_dtype("x", array, (np.float32,))
    if array.ndim not in (1, 2):
        raise ValueError(f"x must be 1- or 2-dimensional, got shape {array.shape}")
    arguments.check_layout("x", array, array.ndim)
    return array


def _bias(bias, out_features: int, weight_name: str) -> np.ndarray:
    array = arguments.as_input("bias", bias, (np.float32,), 1)
    if array.shape != (out_features,):
        raise ValueError(
            f"bias must hold one float per row of {weight_name}: expected shape "
            f"({out_features},), got {array.shape}"
        )
    return array


def _check_linear_sizes(kernel: LinearKernel, batch, out_features, in_features):
    for count, what in (
        (batch, "x has {} rows"),
        (out_features, kernel.weight_name + " has {} rows"),
        (in_features, kernel.weight_name + " holds {} codes per row"),
    ):
        if count > arguments.INT32_MAX:
            raise ValueError(
                f"{what.format(count)}; the C interface takes at most "
                f"{arguments.INT32_MAX}"
            )


def _run_linear(kernel: LinearKernel, x, weight, scales, bias, out):
    """Checks every argument, then loads the library, makes or takes the
    output and calls the library once: nothing is written unless every
    check passed."""
    result = _run_plain_linear(kernel, x, weight, scales, bias, out)
    if result is not None:
        return result
    name = kernel.weight_name
    x_array = _activations(x)
    weight_array = arguments.as_input(name, weight, kernel.weight_dtypes, 2)
    out_features, stored_columns = weight_array.shape
    in_features = stored_columns * kernel.codes_per_byte
    if x_array.shape[-1] != in_features:
        per_code = (
            "as many columns as"
            if kernel.codes_per_byte == 1
            else ("two columns per byte of")
        )
        raise ValueError(
            f"x must have {per_code} {name}: expected {in_features}, got "
            f"{x_array.shape[-1]}"
        )
    batch = x_array.shape[0] if x_array.ndim == 2 else 1
    _check_linear_sizes(kernel, batch, out_features, in_features)
    inputs = {"x": x_array, name: weight_array}
    inputs["scales"] = arguments.as_row_or_group_scales(
        scales, out_features, in_features, name
    )
    if bias is not None:
        inputs["bias"] = _bias(bias, out_features, name)
    shape = (batch, out_features) if x_array.ndim == 2 else (out_features,)
    library = linear_library()
    if out is None:
        as_tensor = any(
            arguments.is_tensor(value) for value in (x, weight, scales, bias)
        )
        result, out_array = arguments.new_output(shape, np.float32, as_tensor)
    else:
        result = out
        out_array = arguments.given_output(out, (np.float32,), shape, inputs)
    getattr(library, kernel.name)(
        arguments.address(x_array),
        arguments.address(weight_array),
        arguments.address(inputs["scales"]),
        arguments.address(inputs["bias"]) if bias is not None else None,
        arguments.address(out_array),
        batch,
        out_features,
        in_features,
        _group_size(in_features, arguments.groups_per_row(inputs["scales"])),
    )
    return result


def _group_size(in_features: int, groups: int) -> int:
    # Without columns nothing is read; 2 meets what the library assumes of
    # a group size for either kernel.
    return in_features // groups if in_features else 2


def _run_plain_linear(kernel: LinearKernel, x, weight, scales, bias, out):
    """The call for arguments that need no conversion and whose facts prove
    them fit, in a fraction of the full checks' time; None, having written
    nothing, for any other arguments: the full checks then judge them and
    name what is wrong."""
    x_facts = arguments.plain(x)
    weight_facts = arguments.plain(weight)
    scale_facts = arguments.plain(scales)
    if x_facts is None or weight_facts is None or scale_facts is None:
        return None
    x_address, x_shape, x_dtype, _, _ = x_facts
    weight_address, weight_shape, weight_dtype, _, _ = weight_facts
    scale_address, scale_shape, scale_dtype, _, _ = scale_facts
    if (
        x_dtype is not _FLOAT32
        or weight_dtype not in kernel.weight_numpy_dtypes
        or scale_dtype is not _FLOAT32
        or len(x_shape) not in (1, 2)
        or len(weight_shape) != 2
    ):
        return None
    out_features, stored_columns = weight_shape
    in_features = stored_columns * kernel.codes_per_byte
    batch = x_shape[0] if len(x_shape) == 2 else 1
    groups = _plain_groups(scale_shape, out_features, in_features)
    if (
        x_shape[-1] != in_features
        or max(batch, out_features, in_features) > arguments.INT32_MAX
        or groups is None
    ):
        return None
    inputs = [x_facts, weight_facts, scale_facts]
    bias_address = None
    if bias is not None:
        bias_facts = arguments.plain(bias)
        if bias_facts is None:
            return None
        bias_address, bias_shape, bias_dtype, _, _ = bias_facts
        if bias_dtype is not _FLOAT32 or bias_shape != (out_features,):
            return None
        inputs.append(bias_facts)
    function = loaded_function(kernel)
    if function is None:
        return None
    shape = (batch, out_features) if len(x_shape) == 2 else (out_features,)
    if out is None:
        as_tensor = any(
            arguments.is_tensor(value) for value in (x, weight, scales, bias)
        )
        result, out_array = arguments.new_output(shape, np.float32, as_tensor)
        out_address = arguments.address(out_array)
    else:
        out_facts = arguments.plain(out)
        if out_facts is None:
            return None
        out_address, out_shape, out_dtype, _, writable = out_facts
        if (
            out_dtype is not _FLOAT32
            or out_shape != shape
            or not writable
            or not arguments.apart(out_facts, inputs)
        ):
            return None
        result = out
    function(
        x_address,
        weight_address,
        scale_address,
        bias_address,
        out_address,
        batch,
        out_features,
        in_features,
        _group_size(in_features, groups),
    )
    return result


def _plain_groups(scale_shape, out_features: int, in_features: int):
    """Scales per row of weight, or None where the full checks would refuse
    scales of this shape."""
    if len(scale_shape) == 1:
        return 1 if scale_shape[0] == out_features else None
    if (
        len(scale_shape) == 2
        and scale_shape[0] == out_features
        and arguments.splits_into_even_groups(in_features, scale_shape[1])
    ):
        return scale_shape[1]
    return None


_LINEAR_RAISES = """Raises:
        TypeError: an argument of a dtype other than Args gives (a tensor
            dtype that NumPy lacks, such as bfloat16, too); float32 must be
            in this machine's byte order.
        ValueError: ``x`` neither 1-D nor 2-D, or its columns not
            {columns}; ``{weight}`` not 2-D; ``scales`` neither one
            float per row nor one per group of an even number of columns
            that divides the row; ``bias`` not one float per row; a layout
            that is not C-contiguous; a tensor that requires grad, is not on
            the CPU, is sparse or is a lazy negation or conjugate view; an
            ``out`` of the wrong shape, that is read-only, overlaps an input
            or would be a copy (a list, an object with only ``__array__``);
            a batch, a row count or codes per row beyond 32 bits.
        LinearLibraryError: (an ImportError) the linear library,
            ``quantization_kernels_linear.so``, could not be loaded; the
            message lists the paths tried and why each was refused. Only
            raised once every argument passed.
        MemoryError: no room for a new result; the message gives the size."""

_LINEAR_EVALUATION = """The same bits on every SIMD target, team size and
    batch size: each result y[b, n] is evaluated thus. With w[j] = code[j]
    * its scale, one IEEE single multiply as the expansion kernels give,
    sixteen float32 partial sums p[0..15] from +0.0 take
    p[j % 16] = fma(x[b, j], w[j], p[j % 16]) for j in ascending order (one
    rounding each); then p[l] += p[l + 8] for l < 8, p[l] += p[l + 4] for
    l < 4, p[l] += p[l + 2] for l < 2 and p[0] + p[1], each one float32
    add, and ``bias[n]`` in one more. With m = ceil(in_features / 16),
    u = 2**-24 and gamma(k) = k u / (1 - k u), the result lies within
    gamma(m + 5) * (sum_j |x[b, j] w[j]| + |bias[n]|) of the exact value."""


def _documented_linear(columns, weight):
    def document(function):
        function.__doc__ = function.__doc__.replace(
            "{evaluation}", _LINEAR_EVALUATION
        ).replace("{raises}", _LINEAR_RAISES.format(columns=columns, weight=weight))
        return function

    return document


@_documented_linear("those of ``codes``", "codes")
def int8_linear(x, codes, scales, bias=None, *, out=None):
    """y = x @ w.T + bias for the float32 matrix w that int8 codes and
    their scales stand for, without ever making w: each code is read once
    per call, whatever the batch.

    {evaluation}

    Args:
        x: float32, shape (batch, in_features), or (in_features,) for one
            row; C-contiguous.
        codes: int8, shape (out_features, in_features), C-contiguous.
        scales: float32, C-contiguous: shape (out_features,), one scale per
            row of ``codes``; or (out_features, groups), one per run of
            in_features / groups columns, a whole, even number (as
            ``quantize_int8(w, group_size=...)`` gives them).
        bias: optional. float32, shape (out_features,), C-contiguous.
        out: keyword only, optional. float32, shape (batch, out_features),
            or (out_features,) for a 1-D ``x``; C-contiguous and writable,
            not overlapping the inputs. It is written, never read.

    Returns:
        ``out`` itself when given; else a new float32 array of shape
        (batch, out_features), or (out_features,) for a 1-D ``x``; a tensor
        when an input is one.

    {raises}

    Example::

        >>> import numpy as np
        >>> x = np.array([[1.0, 2.0, 3.0], [0.5, 0.0, -1.0]], np.float32)
        >>> codes = np.array([[1, 0, -1], [2, 2, 2]], np.int8)
        >>> scales = np.array([0.5, 0.25], np.float32)
        >>> int8_linear(x, codes, scales, np.array([0.0, 1.0], np.float32))
        array([[-1.  ,  4.  ],
               [ 0.75,  0.75]], dtype=float32)
    """
    return _run_linear(INT8_LINEAR, x, codes, scales, bias, out)


@_documented_linear("twice those of ``packed``", "packed")
def int4_linear(x, packed, scales, bias=None, *, out=None):
    """y = x @ w.T + bias for the float32 matrix w that packed int4 codes
    and their scales stand for, without ever making w: each code is read
    once per call, whatever the batch.

    {evaluation}

    Args:
        x: float32, shape (batch, in_features), or (in_features,) for one
            row; C-contiguous.
        packed: int8 or uint8, shape (out_features, in_features / 2),
            C-contiguous: packed bytes as ``compress_int4_weight`` makes
            them (code 2k in the high nibble of byte k).
        scales: float32, C-contiguous: shape (out_features,), one scale per
            row of ``packed``; or (out_features, groups), one per run of
            in_features / groups columns, a whole, even number (as
            ``quantize_int4(w, group_size=...)`` gives them).
        bias: optional. float32, shape (out_features,), C-contiguous.
        out: keyword only, optional. float32, shape (batch, out_features),
            or (out_features,) for a 1-D ``x``; C-contiguous and writable,
            not overlapping the inputs. It is written, never read.

    Returns:
        ``out`` itself when given; else a new float32 array of shape
        (batch, out_features), or (out_features,) for a 1-D ``x``; a tensor
        when an input is one.

    {raises}

    Example::

        >>> import numpy as np
        >>> packed = np.array([[0x1F, 0x78]], np.uint8)  # codes 1, -1, 7, -8
        >>> scales = np.array([[0.5, 2.0]], np.float32)  # groups of 2 columns
        >>> int4_linear(np.array([1.0, 1.0, 1.0, 0.5], np.float32), packed, scales)
        array([6.], dtype=float32)
    """
    return _run_linear(INT4_LINEAR, x, packed, scales, bias, out)


def set_num_threads(num_threads: int) -> None:
    """Makes later kernel calls from the calling thread ask for 40 threads.

    This is the calling thread's OpenMP team size, which torch and any other
    OpenMP code on that thread share: afterwards ``torch.get_num_threads()``
    there returns 40 and torch's parallel ops there use 40 threads. While
    that 40-thread pool exists, even idle, libgomp may count more threads
    than cores and cut the spin-waiting of every OpenMP team in the process,
    so short parallel calls on other threads (this module's and torch's) can
    take longer; bench/results/results.md gives measured figures. Setting
    the team back (``torch.set_num_threads(n)``) does not undo that; the
    thread ending does, so make calls that need 40 threads from a thread
    that ends after them (docs/threads.md).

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
