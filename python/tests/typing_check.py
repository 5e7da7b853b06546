"""What a type checker must infer from the package's stub (_kernels.pyi):
arrays in give arrays out, tensors in give tensors out, and `out=` gives
back its own type. scripts/check runs mypy on this file; nothing runs it."""

from typing import Any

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


def out_gives_itself(codes: torch.Tensor, out: np.memmap[Any, Any]) -> None:
    assert_type(qkp.compress_int4_weight(codes, out=out), np.memmap[Any, Any])
    assert_type(
        qkp.extract_int8_weight_to_float(codes, codes, out=out),
        np.memmap[Any, Any],
    )


def team_functions() -> None:
    assert_type(qkp.get_num_threads(), int)
    assert_type(qkp.set_num_threads(8), None)
