"""Symmetric quantization of float matrices to the kernels' codes, with one
scale per row or per group of columns."""

from __future__ import annotations

import operator
from typing import TYPE_CHECKING, Any, Optional, Tuple, Union, overload

import numpy as np
import numpy.typing as npt

from . import _arguments as arguments
from ._kernels import Matrix, compress_int4_weight

if TYPE_CHECKING:
    from torch import Tensor

_LARGEST_FLOAT32 = np.finfo(np.float32).max


def _float_rows(name: str, weight: Any) -> np.ndarray:
    """`weight` as a 2-D float32 ndarray (a copy only where the dtype is
    another float type), or a named error. A tensor is read as it is, with
    no gradient tracking."""
    if arguments.is_tensor(weight):
        weight = weight.detach().resolve_neg()
        if weight.dtype == arguments.torch_module().bfloat16:
            # NumPy has no bfloat16; float32 holds every bfloat16 exactly.
            weight = weight.float()
    array = arguments.as_array(name, weight)
    if not np.issubdtype(array.dtype, np.floating):
        raise TypeError(f"{name} must have a float dtype, got {array.dtype.name}")
    if array.ndim != 2:
        raise ValueError(f"{name} must be 2-dimensional, got shape {array.shape}")
    _check_finite(name, array, "; only finite weights have a scale")
    with np.errstate(over="ignore"):
        rows = np.ascontiguousarray(array, dtype=np.float32)
    _check_finite(name, rows, ", which exceeds float32", shown=array)
    return rows


def _check_finite(
    name: str, rows: np.ndarray, why: str, shown: Optional[np.ndarray] = None
) -> None:
    """ValueError naming the first entry of `rows` that is not finite, with
    its value from `shown` (by default `rows` itself)."""
    bad = ~np.isfinite(rows)
    if bad.any():
        row, column = (int(index) for index in np.argwhere(bad)[0])
        value = (rows if shown is None else shown)[row, column]
        raise ValueError(f"{name} row {row} holds {value} (column {column}){why}")


def _scales(largest: np.ndarray, levels: int) -> np.ndarray:
    """Per row, the float32 nearest largest / levels, moved one float up where
    the row's largest weight would then round past `levels` (a subnormal
    quotient can lose most of its digits, or underflow to 0), or one float
    down where `levels` times it would overflow. Every code of the row then
    lies within -levels..levels without clamping, and every product of a code
    and the scale is finite."""
    scales = largest / np.float32(levels)
    # (levels + 1/2) * scale has at most 8 + 24 significant bits: exact in
    # float64, like the comparison itself.
    rounds_past = (largest > 0) & (
        largest.astype(np.float64) >= (levels + 0.5) * scales.astype(np.float64)
    )
    scales = np.where(rounds_past, np.nextafter(scales, np.float32(np.inf)), scales)
    with np.errstate(over="ignore"):
        overflows = np.isinf(np.float32(levels) * scales)
    return np.where(overflows, np.nextafter(scales, np.float32(0)), scales)


def _nearest_codes(rows: np.ndarray, scales: np.ndarray) -> np.ndarray:
    """Each weight over its row's scale, rounded half to even from the exact
    quotient: a rounded quotient can land on a tie, or cross one, that the
    exact one does not.

    The floor k of the float64 quotient is off by one at most next to an
    integer, where either midpoint next to it still sorts the weight to that
    integer. The midpoint (k + 1/2) * scale has at most 8 + 24 significant
    bits, so it and the comparisons with it are exact in float64."""
    weights = rows.astype(np.float64)
    divisors = np.where(scales == 0, 1.0, scales.astype(np.float64))[:, np.newaxis]
    below = np.floor(weights / divisors)
    midpoint = (below + 0.5) * divisors
    tie_to_even = below + np.mod(below, 2)
    codes = np.where(
        weights > midpoint,
        below + 1,
        np.where(weights < midpoint, below, tie_to_even),
    )
    return codes.astype(np.int8)


def _codes_and_scales(rows: np.ndarray, levels: int) -> Tuple[np.ndarray, np.ndarray]:
    largest = np.max(np.abs(rows), axis=1, initial=np.float32(0))
    scales = _scales(largest, levels)
    return _nearest_codes(rows, scales), scales


def _checked_group_size(group_size: Any, columns: int) -> int:
    try:
        size = operator.index(group_size)
    except TypeError:
        raise TypeError(
            f"group_size must be an integer or None, got "
            f"{type(group_size).__name__}"
        ) from None
    if size <= 0 or size % 2 or columns % size:
        raise ValueError(
            f"group_size must be a positive even number that divides the "
            f"{columns} columns of weight, got {group_size}"
        )
    return size


def _quantized(
    rows: np.ndarray, levels: int, group_size: Optional[int]
) -> Tuple[np.ndarray, np.ndarray]:
    """Codes and scales per row; with a group size, per run of that many
    columns, each quantized as a row of its own."""
    if group_size is None:
        return _codes_and_scales(rows, levels)
    num_rows, columns = rows.shape
    size = _checked_group_size(group_size, columns)
    codes, scales = _codes_and_scales(rows.reshape(-1, size), levels)
    return codes.reshape(rows.shape), scales.reshape(num_rows, columns // size)


def _as_result(like: Any, *arrays: np.ndarray) -> Tuple[Any, ...]:
    if not arguments.is_tensor(like):
        return arrays
    torch = arguments.torch_module()
    return tuple(torch.from_numpy(array) for array in arrays)


@overload
def quantize_int8(  # type: ignore[misc]  # a tensor is array-like too
    weight: Tensor, *, group_size: Optional[int] = None
) -> Tuple[Tensor, Tensor]:
    ...


@overload
def quantize_int8(
    weight: Matrix, *, group_size: Optional[int] = None
) -> Tuple[npt.NDArray[np.int8], npt.NDArray[np.float32]]:
    ...


def quantize_int8(
    weight: Union[Tensor, Matrix], *, group_size: Optional[int] = None
) -> Tuple[Any, ...]:
    """Quantizes each row symmetrically to int8 codes and one float32 scale.

    For row i with largest magnitude m, ``scales[i]`` is the float32 nearest
    ``m / 127``, and ``codes[i, j]`` is ``weight[i, j] / scales[i]`` rounded
    half to even from the exact quotient. A row of zeros gets scale 0 and
    codes 0. Where the nearest float32 would round m past 127 (a subnormal
    ``m / 127``, or one that underflows to 0), the scale is the next float32
    up; where 127 times it would overflow, the next one down. So no code is
    clamped, and ``code * scale`` lies within half a scale of its weight;
    ``extract_int8_weight_to_float(codes, scales)`` rounds that product once
    to float32, so each weight comes back to within half its row's scale and
    half an ulp of the result.

    With ``group_size=g``, each run of g columns of a row (columns j with
    the same j // g) is a group with a scale of its own, quantized as above
    as if it were a row: the same as quantizing ``weight.reshape(-1, g)``.

    Args:
        weight: a 2-D float array or tensor (any float dtype; converted to
            float32 first, which bfloat16 and float16 do exactly). A tensor
            that requires grad, such as an ``nn.Parameter``, is read without
            tracking, and lazy negation views are resolved; the results never
            require grad.
        group_size: keyword only, optional. None for one scale per row, or
            a positive even integer that divides the number of columns.

    Returns:
        (codes, scales): int8 of shape (rows, columns) and float32 of shape
        (rows,), or (rows, columns / group_size) with a group size; tensors
        when ``weight`` is one.

    Raises:
        TypeError: ``weight`` has no float dtype; ``group_size`` is neither
            None nor an integer.
        ValueError: ``weight`` is not 2-D, holds a NaN or an infinity, or a
            value beyond float32's range; the message names the first such
            entry. Also a tensor that is sparse or not on the CPU (a meta
            tensor, say); a ``group_size`` that is not positive, is odd or
            does not divide the number of columns.

    Example::

        >>> import numpy as np
        >>> codes, scales = quantize_int8(np.array([[0.5, -1.27, 0.0]]))
        >>> codes, scales
        (array([[  50, -127,    0]], dtype=int8), array([0.01], dtype=float32))
    """
    rows = _float_rows("weight", weight)
    return _as_result(weight, *_quantized(rows, 127, group_size))


@overload
def quantize_int4(  # type: ignore[misc]  # a tensor is array-like too
    weight: Tensor, *, group_size: Optional[int] = None
) -> Tuple[Tensor, Tensor]:
    ...


@overload
def quantize_int4(
    weight: Matrix, *, group_size: Optional[int] = None
) -> Tuple[npt.NDArray[np.uint8], npt.NDArray[np.float32]]:
    ...


def quantize_int4(
    weight: Union[Tensor, Matrix], *, group_size: Optional[int] = None
) -> Tuple[Any, ...]:
    """Quantizes each row symmetrically to packed int4 codes and one float32
    scale.

    As ``quantize_int8``, with 7 in place of 127: the scale is the float32
    nearest ``m / 7`` (moved one float where that would round m past 7 or
    make ``7 * scale`` overflow), and the codes, -7..7, are packed two to a
    byte by ``compress_int4_weight`` (code 2k in the high nibble of byte k).
    ``extract_int4_weight_to_float(packed, scales)`` gives each weight back
    to within half its row's scale and half an ulp of the result.

    ``group_size`` gives a scale per group of columns, as for
    ``quantize_int8``.

    Args:
        weight: a 2-D float array or tensor with an even number of columns,
            taken as ``quantize_int8`` takes it.
        group_size: keyword only, optional, as for ``quantize_int8``.

    Returns:
        (packed, scales): uint8 of shape (rows, columns / 2) and float32 of
        shape (rows,), or (rows, columns / group_size) with a group size;
        tensors when ``weight`` is one.

    Raises:
        TypeError, ValueError: as ``quantize_int8``; ValueError also for an
            odd number of columns.

    Example::

        >>> import numpy as np
        >>> packed, scales = quantize_int4(np.array([[0.5, -7.0, 3.0, 1.0]]))
        >>> packed, scales
        (array([[ 9, 49]], dtype=uint8), array([1.], dtype=float32))
        >>> quantize_int4(np.array([[0.5, -7.0, 3.0, 1.0]]), group_size=2)[1]
        array([[1.        , 0.42857143]], dtype=float32)
    """
    rows = _float_rows("weight", weight)
    if rows.shape[1] % 2:
        raise ValueError(
            f"weight must have an even number of columns (two codes per "
            f"packed byte), got {rows.shape[1]}"
        )
    codes, scales = _quantized(rows, 7, group_size)
    packed = compress_int4_weight(codes.view(np.uint8))
    return _as_result(weight, packed, scales)
