"""Symmetric per-row quantization of float matrices to the kernels' codes."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Tuple, Union, overload

import numpy as np
import numpy.typing as npt

from . import _arguments as arguments
from ._kernels import Matrix, compress_int4_weight

if TYPE_CHECKING:
    from torch import Tensor

# A row whose largest magnitude m is so small that m / levels underflows to
# zero takes the smallest positive float32 as its scale instead, which every
# code of such a row stays well within.
_SMALLEST_SCALE = np.float32(2.0**-149)


def _float_rows(name: str, weight: Any) -> np.ndarray:
    """`weight` as a 2-D float32 ndarray (a copy only where the dtype is
    another float type), or a named error."""
    if arguments.is_tensor(weight) and weight.is_floating_point():
        # Exact from bfloat16 and float16, which NumPy cannot view; no copy
        # of float32.
        weight = weight.to(arguments.torch_module().float32)
    array = arguments.as_array(name, weight)
    if not np.issubdtype(array.dtype, np.floating):
        raise TypeError(f"{name} must have a float dtype, got {array.dtype.name}")
    if array.ndim != 2:
        raise ValueError(f"{name} must be 2-dimensional, got shape {array.shape}")
    return np.ascontiguousarray(array, dtype=np.float32)


def _check_finite(name: str, rows: np.ndarray) -> None:
    bad = ~np.isfinite(rows)
    if bad.any():
        row, column = (int(index) for index in np.argwhere(bad)[0])
        raise ValueError(
            f"{name} row {row} holds {rows[row, column]} (column {column}); "
            f"only finite weights have a scale"
        )


def _codes_and_scales(rows: np.ndarray, levels: int) -> Tuple[np.ndarray, np.ndarray]:
    largest = np.max(np.abs(rows), axis=1, initial=np.float32(0))
    scales = largest / np.float32(levels)
    scales[(scales == 0) & (largest > 0)] = _SMALLEST_SCALE
    divisors = np.where(scales == 0, np.float32(1), scales)[:, np.newaxis]
    codes = np.clip(np.rint(rows / divisors), -levels, levels).astype(np.int8)
    return codes, scales.astype(np.float32)


def _as_result(like: Any, *arrays: np.ndarray) -> Tuple[Any, ...]:
    if not arguments.is_tensor(like):
        return arrays
    torch = arguments.torch_module()
    return tuple(torch.from_numpy(array) for array in arrays)


@overload
def quantize_int8(weight: Tensor) -> Tuple[Tensor, Tensor]:
    ...


@overload
def quantize_int8(
    weight: Matrix,
) -> Tuple[npt.NDArray[np.int8], npt.NDArray[np.float32]]:
    ...


def quantize_int8(
    weight: Union[Tensor, Matrix],
) -> Tuple[Union[Tensor, npt.NDArray[Any]], Union[Tensor, npt.NDArray[Any]]]:
    """Quantizes each row symmetrically to int8 codes and one float32 scale.

    For row i with largest magnitude m: ``scales[i] = m / 127`` and
    ``codes[i, j] = clamp(round(weight[i, j] / scales[i]), -127, 127)``, in
    float32 arithmetic, rounding half to even. A row of zeros gets scale 0
    and codes 0; a row whose ``m / 127`` underflows to 0 gets the smallest
    positive float32 (2**-149) as its scale. ``extract_int8_weight_to_float(
    codes, scales)`` gives the weights back to within half a scale.

    Args:
        weight: a 2-D float array or tensor (any float dtype; converted to
            float32 first, which bfloat16 and float16 do exactly).

    Returns:
        (codes, scales): int8 of shape (rows, columns) and float32 of shape
        (rows,), tensors when ``weight`` is one.

    Raises:
        TypeError: ``weight`` has no float dtype.
        ValueError: ``weight`` is not 2-D, or holds a NaN or an infinity;
            the message names the first such row.

    Example::

        >>> import numpy as np
        >>> codes, scales = quantize_int8(np.array([[0.5, -1.27, 0.0]]))
        >>> codes, scales
        (array([[  50, -127,    0]], dtype=int8), array([0.01], dtype=float32))
    """
    rows = _float_rows("weight", weight)
    _check_finite("weight", rows)
    return _as_result(weight, *_codes_and_scales(rows, 127))


@overload
def quantize_int4(weight: Tensor) -> Tuple[Tensor, Tensor]:
    ...


@overload
def quantize_int4(
    weight: Matrix,
) -> Tuple[npt.NDArray[np.uint8], npt.NDArray[np.float32]]:
    ...


def quantize_int4(
    weight: Union[Tensor, Matrix],
) -> Tuple[Union[Tensor, npt.NDArray[Any]], Union[Tensor, npt.NDArray[Any]]]:
    """Quantizes each row symmetrically to packed int4 codes and one float32
    scale.

    For row i with largest magnitude m: ``scales[i] = m / 7`` and codes
    ``clamp(round(weight[i, j] / scales[i]), -7, 7)``, in float32
    arithmetic, rounding half to even, packed two to a byte by
    ``compress_int4_weight`` (code 2k in the high nibble of byte k). A row
    of zeros gets scale 0 and codes 0; a row whose ``m / 7`` underflows to 0
    gets the smallest positive float32 (2**-149) as its scale.
    ``extract_int4_weight_to_float(packed, scales)`` gives the weights back
    to within half a scale.

    Args:
        weight: a 2-D float array or tensor with an even number of columns
            (any float dtype; converted to float32 first, which bfloat16 and
            float16 do exactly).

    Returns:
        (packed, scales): uint8 of shape (rows, columns / 2) and float32 of
        shape (rows,), tensors when ``weight`` is one.

    Raises:
        TypeError: ``weight`` has no float dtype.
        ValueError: ``weight`` is not 2-D, has an odd number of columns, or
            holds a NaN or an infinity; the message names the first such
            row.

    Example::

        >>> import numpy as np
        >>> packed, scales = quantize_int4(np.array([[0.5, -7.0, 3.0, 1.0]]))
        >>> packed, scales
        (array([[ 9, 49]], dtype=uint8), array([1.], dtype=float32))
    """
    rows = _float_rows("weight", weight)
    if rows.shape[1] % 2:
        raise ValueError(
            f"weight must have an even number of columns (two codes per "
            f"packed byte), got {rows.shape[1]}"
        )
    _check_finite("weight", rows)
    codes, scales = _codes_and_scales(rows, 7)
    packed = compress_int4_weight(codes.view(np.uint8))
    return _as_result(weight, packed, scales)
