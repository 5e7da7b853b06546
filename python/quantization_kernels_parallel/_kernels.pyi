# The types of _kernels.py: a NumPy result for array inputs, a tensor for
# tensor inputs, and the `out=` object itself when one is given. The
# overloads are tried in order; a tensor is array-like too, hence the
# overlaps that mypy is told to accept.
from typing import Any, TypeVar, overload

import numpy as np
import numpy.typing as npt
from torch import Tensor

# NumPy arrays, buffers, __array_interface__ and __dlpack__ producers.
Matrix = npt.ArrayLike
_Out = TypeVar("_Out")

@overload
def compress_int4_weight(weight: Tensor, *, out: None = None) -> Tensor: ...  # type: ignore[misc]
@overload
def compress_int4_weight(weight: Matrix, *, out: None = None) -> npt.NDArray[Any]: ...  # type: ignore[misc]
@overload
def compress_int4_weight(weight: Matrix | Tensor, *, out: _Out) -> _Out: ...
@overload
def extract_int8_weight_to_float(  # type: ignore[misc]
    weight: Tensor, scales: Tensor | Matrix, *, out: None = None
) -> Tensor: ...
@overload
def extract_int8_weight_to_float(  # type: ignore[misc]
    weight: Matrix, scales: Tensor, *, out: None = None
) -> Tensor: ...
@overload
def extract_int8_weight_to_float(  # type: ignore[misc]
    weight: Matrix, scales: Matrix, *, out: None = None
) -> npt.NDArray[np.float32]: ...
@overload
def extract_int8_weight_to_float(
    weight: Matrix | Tensor, scales: Matrix | Tensor, *, out: _Out
) -> _Out: ...
@overload
def extract_int4_weight_to_float(  # type: ignore[misc]
    weight: Tensor, scales: Tensor | Matrix, *, out: None = None
) -> Tensor: ...
@overload
def extract_int4_weight_to_float(  # type: ignore[misc]
    weight: Matrix, scales: Tensor, *, out: None = None
) -> Tensor: ...
@overload
def extract_int4_weight_to_float(  # type: ignore[misc]
    weight: Matrix, scales: Matrix, *, out: None = None
) -> npt.NDArray[np.float32]: ...
@overload
def extract_int4_weight_to_float(
    weight: Matrix | Tensor, scales: Matrix | Tensor, *, out: _Out
) -> _Out: ...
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
def int8_linear(  # type: ignore[misc]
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
    out: _Out,
) -> _Out: ...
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
def int4_linear(  # type: ignore[misc]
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
    out: _Out,
) -> _Out: ...
def set_num_threads(num_threads: int) -> None: ...
def get_num_threads() -> int: ...
