# The types of _kernels.py: a NumPy result for array inputs, a tensor for
# tensor inputs, and the `out=` object itself when one is given: an ndarray
# (of any subclass) of the result's dtype, or a tensor, as the run time
# fills in place. The overloads are tried in order; a tensor is array-like
# too, hence the overlaps that mypy is told to accept.
from typing import Any, TypeVar, Union, overload

import numpy as np
import numpy.typing as npt
from torch import Tensor

# NumPy arrays, buffers, __array_interface__ and __dlpack__ producers.
Matrix = npt.ArrayLike
_FloatOut = TypeVar("_FloatOut", bound=Union[npt.NDArray[np.float32], Tensor])
_ByteOut = TypeVar(
    "_ByteOut", bound=Union[npt.NDArray[np.int8], npt.NDArray[np.uint8], Tensor]
)

@overload
def compress_int4_weight(weight: Tensor, *, out: None = None) -> Tensor: ...  # type: ignore[misc]
@overload
def compress_int4_weight(weight: Matrix, *, out: None = None) -> npt.NDArray[Any]: ...
@overload
def compress_int4_weight(weight: Matrix | Tensor, *, out: _ByteOut) -> _ByteOut: ...
@overload
def extract_int8_weight_to_float(  # type: ignore[misc]
    weight: Tensor, scales: Tensor | Matrix, *, out: None = None
) -> Tensor: ...
@overload
def extract_int8_weight_to_float(  # type: ignore[misc]
    weight: Matrix, scales: Tensor, *, out: None = None
) -> Tensor: ...
@overload
def extract_int8_weight_to_float(
    weight: Matrix, scales: Matrix, *, out: None = None
) -> npt.NDArray[np.float32]: ...
@overload
def extract_int8_weight_to_float(
    weight: Matrix | Tensor, scales: Matrix | Tensor, *, out: _FloatOut
) -> _FloatOut: ...
@overload
def extract_int4_weight_to_float(  # type: ignore[misc]
    weight: Tensor, scales: Tensor | Matrix, *, out: None = None
) -> Tensor: ...
@overload
def extract_int4_weight_to_float(  # type: ignore[misc]
    weight: Matrix, scales: Tensor, *, out: None = None
) -> Tensor: ...
@overload
def extract_int4_weight_to_float(
    weight: Matrix, scales: Matrix, *, out: None = None
) -> npt.NDArray[np.float32]: ...
@overload
def extract_int4_weight_to_float(
    weight: Matrix | Tensor, scales: Matrix | Tensor, *, out: _FloatOut
) -> _FloatOut: ...
@overload
def int8_linear(  # type: ignore[misc]
    x: Tensor,
    codes: Matrix | Tensor,
    scales: Matrix | Tensor,
    bias: Matrix | Tensor | None = None,
    *,
    out: None = None,
) -> Tensor: ...
@overload
def int8_linear(  # type: ignore[misc]
    x: Matrix,
    codes: Tensor,
    scales: Matrix | Tensor,
    bias: Matrix | Tensor | None = None,
    *,
    out: None = None,
) -> Tensor: ...
@overload
def int8_linear(  # type: ignore[misc]
    x: Matrix,
    codes: Matrix,
    scales: Tensor,
    bias: Matrix | Tensor | None = None,
    *,
    out: None = None,
) -> Tensor: ...
@overload
def int8_linear(  # type: ignore[misc]
    x: Matrix, codes: Matrix, scales: Matrix, bias: Tensor, *, out: None = None
) -> Tensor: ...
@overload
def int8_linear(
    x: Matrix,
    codes: Matrix,
    scales: Matrix,
    bias: Matrix | None = None,
    *,
    out: None = None,
) -> npt.NDArray[np.float32]: ...
@overload
def int8_linear(
    x: Matrix | Tensor,
    codes: Matrix | Tensor,
    scales: Matrix | Tensor,
    bias: Matrix | Tensor | None = None,
    *,
    out: _FloatOut,
) -> _FloatOut: ...
@overload
def int4_linear(  # type: ignore[misc]
    x: Tensor,
    packed: Matrix | Tensor,
    scales: Matrix | Tensor,
    bias: Matrix | Tensor | None = None,
    *,
    out: None = None,
) -> Tensor: ...
@overload
def int4_linear(  # type: ignore[misc]
    x: Matrix,
    packed: Tensor,
    scales: Matrix | Tensor,
    bias: Matrix | Tensor | None = None,
    *,
    out: None = None,
) -> Tensor: ...
@overload
def int4_linear(  # type: ignore[misc]
    x: Matrix,
    packed: Matrix,
    scales: Tensor,
    bias: Matrix | Tensor | None = None,
    *,
    out: None = None,
) -> Tensor: ...
@overload
def int4_linear(  # type: ignore[misc]
    x: Matrix, packed: Matrix, scales: Matrix, bias: Tensor, *, out: None = None
) -> Tensor: ...
@overload
def int4_linear(
    x: Matrix,
    packed: Matrix,
    scales: Matrix,
    bias: Matrix | None = None,
    *,
    out: None = None,
) -> npt.NDArray[np.float32]: ...
@overload
def int4_linear(
    x: Matrix | Tensor,
    packed: Matrix | Tensor,
    scales: Matrix | Tensor,
    bias: Matrix | Tensor | None = None,
    *,
    out: _FloatOut,
) -> _FloatOut: ...
def set_num_threads(num_threads: int) -> None: ...
def get_num_threads() -> int: ...
