"""What a type checker must infer from the package's stub (_kernels.pyi) and
the quantize functions' annotations: arrays in give arrays out, tensors in
give tensors out, and `out=` gives back its own type. scripts/check runs
mypy on this file; nothing runs it. A line that must be a type error says
so with an ignore of its error code, which mypy reports when unused
(warn_unused_ignores in pyproject.toml)."""

from typing import Any, List, Tuple

import numpy as np
import numpy.typing as npt
import torch
from typing_extensions import assert_type

import quantization_kernels_parallel as qkp


def arrays_give_arrays(
    codes: npt.NDArray[np.int8], scales: npt.NDArray[np.float32]
) -> None:
    assert_type(qkp.compress_int4_weight(codes), npt.NDArray[Any])
    assert_type(
        qkp.extract_int8_weight_to_float(codes, scales), npt.NDArray[np.float32]
    )
    assert_type(
        qkp.extract_int4_weight_to_float(codes, scales), npt.NDArray[np.float32]
    )


def tensors_give_tensors(codes: torch.Tensor, scales: npt.NDArray[np.float32]) -> None:
    assert_type(qkp.compress_int4_weight(codes), torch.Tensor)
    assert_type(qkp.extract_int8_weight_to_float(codes, scales), torch.Tensor)
    assert_type(qkp.extract_int4_weight_to_float(scales, codes), torch.Tensor)


def out_gives_itself(
    codes: torch.Tensor,
    out: np.memmap[Any, Any],
    packed: npt.NDArray[np.int8],
    floats: npt.NDArray[np.float32],
) -> None:
    assert_type(qkp.compress_int4_weight(codes, out=out), np.memmap[Any, Any])
    assert_type(qkp.compress_int4_weight(codes, out=packed), npt.NDArray[np.int8])
    assert_type(qkp.compress_int4_weight(floats, out=codes), torch.Tensor)
    assert_type(
        qkp.extract_int8_weight_to_float(codes, codes, out=out),
        np.memmap[Any, Any],
    )
    assert_type(
        qkp.extract_int4_weight_to_float(packed, floats, out=floats),
        npt.NDArray[np.float32],
    )
    assert_type(qkp.int4_linear(floats, packed, floats, out=codes), torch.Tensor)


def out_of_another_kind_is_refused(
    codes: npt.NDArray[np.int8],
    scales: npt.NDArray[np.float32],
    doubles: npt.NDArray[np.float64],
) -> None:
    # The run time refuses each: a list would be a copy, the dtypes differ.
    rows: List[List[float]] = [[0.0]]
    qkp.extract_int8_weight_to_float(  # type: ignore[call-overload]
        codes, scales, out=rows
    )
    qkp.extract_int4_weight_to_float(  # type: ignore[type-var]
        codes, scales, out=doubles
    )
    qkp.int8_linear(scales, codes, scales, out="out")  # type: ignore[call-overload]
    qkp.compress_int4_weight(codes, out=scales)  # type: ignore[type-var]


def team_functions() -> None:
    assert_type(qkp.get_num_threads(), int)
    assert_type(qkp.set_num_threads(8), None)


def linear_layers(
    x: npt.NDArray[np.float32],
    codes: npt.NDArray[np.int8],
    scales: npt.NDArray[np.float32],
    tensor: torch.Tensor,
    out: np.memmap[Any, Any],
) -> None:
    assert_type(qkp.int8_linear(x, codes, scales), npt.NDArray[np.float32])
    assert_type(qkp.int4_linear(x, codes, scales, scales), npt.NDArray[np.float32])
    assert_type(qkp.int8_linear(tensor, codes, scales), torch.Tensor)
    assert_type(qkp.int4_linear(x, codes, scales, tensor), torch.Tensor)
    assert_type(qkp.int8_linear(x, codes, tensor, out=out), np.memmap[Any, Any])


def grouped_quantize(weight: npt.NDArray[np.float32], tensor: torch.Tensor) -> None:
    assert_type(
        qkp.quantize_int4(weight, group_size=32),
        Tuple[npt.NDArray[np.uint8], npt.NDArray[np.float32]],
    )
    assert_type(
        qkp.quantize_int8(tensor, group_size=32), Tuple[torch.Tensor, torch.Tensor]
    )
