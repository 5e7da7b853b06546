"""Argument checks: every input and `out` as an ndarray over the caller's own
memory, or an error that names the argument."""

from __future__ import annotations

import sys
from typing import Any, Dict, Optional, Sequence, Tuple

import numpy as np

# num_rows and bytes_per_row are int32 in the C interface; entry offsets are
# computed by the module in 64 bits, so the entry count itself is not bound.
INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1

_DLPACK_ERRORS = (TypeError, ValueError, BufferError, RuntimeError)


def torch_module() -> Optional[Any]:
    """torch when PyTorch is imported already; never imports it."""
    return sys.modules.get("torch")


def is_tensor(value: Any) -> bool:
    torch = torch_module()
    return torch is not None and isinstance(value, torch.Tensor)


def _from_torch(name: str, tensor: Any) -> np.ndarray:
    """The tensor's memory as an ndarray (no copy), or a named error."""
    torch = torch_module()
    if tensor.layout != torch.strided:
        raise ValueError(
            f"{name} must be a dense (strided) tensor, got layout "
            f"{tensor.layout}; pass {name}.to_dense()"
        )
    if tensor.device.type != "cpu":
        raise ValueError(f"{name} must be a CPU tensor, got one on {tensor.device}")
    if tensor.requires_grad:
        raise ValueError(
            f"{name} requires grad, which the kernels do not track; pass "
            f"{name}.detach()"
        )
    for flag, resolve in (("is_neg", "resolve_neg"), ("is_conj", "resolve_conj")):
        if getattr(tensor, flag)():
            raise ValueError(
                f"{name} is a lazy {flag[3:]} view (its {flag[3:]} bit is set), "
                f"whose memory does not hold its values; pass "
                f"{name}.{resolve}()"
            )
    try:
        return tensor.numpy()
    except (TypeError, RuntimeError) as error:
        raise TypeError(
            f"{name} has dtype {tensor.dtype}, which NumPy cannot view: {error}"
        ) from None


def _base_view(value: np.ndarray) -> np.ndarray:
    """A plain ndarray over the memory of an ndarray of any subclass: the base
    class's view, since a subclass may override view() with a copy."""
    return np.ndarray.view(value, np.ndarray)


def as_array(name: str, value: Any) -> np.ndarray:
    """An input as an ndarray over the same memory, or a named error."""
    if isinstance(value, np.ndarray):
        return _base_view(value)
    if is_tensor(value):
        return _from_torch(name, value)
    if (
        hasattr(value, "__dlpack__")
        and not hasattr(value, "__array__")
        and not hasattr(value, "__array_interface__")
    ):
        try:
            return np.from_dlpack(value)
        except _DLPACK_ERRORS as error:
            # Other devices and dtypes NumPy lacks end here.
            raise ValueError(
                f"{name}: NumPy cannot read its __dlpack__ export: {error}"
            ) from None
    try:
        array = np.asarray(value)
    except (TypeError, ValueError) as error:
        raise ValueError(
            f"{name} cannot be read as an array ({type(value).__name__}): {error}"
        ) from None
    if array.dtype == object:
        raise TypeError(
            f"{name} must be an array of numbers, got "
            f"{type(value).__name__} that NumPy reads as objects"
        )
    return array


def _writable_view(value: Any) -> np.ndarray:
    """An ndarray over the memory of `out` itself, or ValueError.

    Only kinds whose conversion is known to keep the memory qualify; an
    object that offers no more than ``__array__`` may hand back a copy, and
    filling a copy would lose the result without a word.
    """
    if isinstance(value, np.ndarray):  # memmap, matrix, masked array too
        array = _base_view(value)
    elif is_tensor(value):
        array = _from_torch("out", value)
    else:
        try:
            array = np.asarray(memoryview(value))
        except TypeError:
            array = _from_array_interface(value)
        except ValueError as error:  # a released memoryview, for one
            raise ValueError(
                f"out: its buffer cannot be read ({type(value).__name__}): {error}"
            ) from None
    if not array.flags.writeable:
        raise ValueError(
            f"out must be writable, got a read-only {type(value).__name__}"
        )
    return array


def _from_array_interface(value: Any) -> np.ndarray:
    interface = getattr(value, "__array_interface__", None)
    data = interface.get("data") if isinstance(interface, dict) else None
    if not isinstance(data, tuple):
        raise ValueError(
            f"out must be filled in place, but a {type(value).__name__} "
            f"offers no memory of its own (no buffer protocol, "
            f"__array_interface__ data pointer or CPU tensor); pass a NumPy "
            f"array, a tensor or a writable buffer"
        )
    array = np.asarray(value)
    if address(array) != data[0]:
        raise ValueError(
            f"out must be filled in place, but NumPy copied the "
            f"{type(value).__name__} given"
        )
    return array


def check_dtype(name: str, array: np.ndarray, dtypes: Sequence[type]) -> None:
    if array.dtype.type in dtypes and array.dtype.isnative:
        return
    # Named only on the way to an error: dtype names cost a call its time.
    wanted = " or ".join(np.dtype(dtype).name for dtype in dtypes)
    if array.dtype.type not in dtypes:
        raise TypeError(f"{name} must have dtype {wanted}, got {array.dtype.name}")
    raise TypeError(
        f"{name} must have dtype {wanted} in this machine's byte order, "
        f"got the byte-swapped {array.dtype.str}"
    )


def check_layout(name: str, array: np.ndarray, ndim: int) -> None:
    if array.ndim != ndim:
        raise ValueError(f"{name} must be {ndim}-dimensional, got shape {array.shape}")
    if not array.flags.c_contiguous:
        raise ValueError(f"{name} must be C-contiguous")


def as_input(name: str, value: Any, dtypes: Sequence[type], ndim: int) -> np.ndarray:
    array = as_array(name, value)
    check_dtype(name, array, dtypes)
    check_layout(name, array, ndim)
    return array


def as_scales(scales: Any, num_rows: int, weight_name: str = "weight") -> np.ndarray:
    array = as_input("scales", scales, (np.float32,), 1)
    if array.shape[0] != num_rows:
        raise ValueError(
            f"scales must hold one float per row of {weight_name}: expected "
            f"shape ({num_rows},), got {array.shape}"
        )
    return array


def as_row_or_group_scales(
    scales: Any, num_rows: int, columns: int, weight_name: str = "weight"
) -> np.ndarray:
    """Scales of shape (num_rows,), one per row, or (num_rows, groups), one
    per run of columns // groups columns: an even number of them, so that an
    int4 group is whole bytes."""
    array = as_array("scales", scales)
    if array.ndim != 2:
        if array.ndim != 1:
            check_dtype("scales", array, (np.float32,))
            raise ValueError(
                f"scales must be 1- or 2-dimensional, got shape {array.shape}"
            )
        return as_scales(array, num_rows, weight_name)
    array = as_input("scales", array, (np.float32,), 2)
    groups = array.shape[1]
    if array.shape[0] != num_rows:
        raise ValueError(
            f"scales must have one row per row of {weight_name}: expected shape "
            f"({num_rows}, groups), got {array.shape}"
        )
    if not _splits_into_even_groups(columns, groups):
        raise ValueError(
            f"scales of shape {array.shape} must split each row's {columns} "
            f"columns into groups of an even number of columns, got {groups} "
            f"groups"
        )
    return array


def _splits_into_even_groups(columns: int, groups: int) -> bool:
    if groups == 0:  # as many as a row of no columns has
        return columns == 0
    return columns > 0 and columns % (2 * groups) == 0


def groups_per_row(scales: np.ndarray) -> int:
    """How many scales each row of weight has: 1 for scales of shape (rows,)."""
    return scales.shape[1] if scales.ndim == 2 else 1


def check_interface_size(num_rows: int, bytes_per_row: int) -> None:
    for count, what in ((num_rows, "rows"), (bytes_per_row, "bytes per row")):
        if count > INT32_MAX:
            raise ValueError(
                f"weight has {count} {what}; the C interface takes at most "
                f"{INT32_MAX}"
            )


def check_group_count(num_rows: int, groups: int) -> None:
    """The module takes each group of a row as a row of its own."""
    if num_rows * groups > INT32_MAX:
        raise ValueError(
            f"weight has {num_rows} rows of {groups} groups, {num_rows * groups} "
            f"groups in all; the C interface takes at most {INT32_MAX}"
        )


def new_output(
    shape: Tuple[int, ...], dtype: type, as_tensor: bool
) -> Tuple[Any, np.ndarray]:
    """A new result (an ndarray, or a tensor that owns its memory) and an
    ndarray over its memory; MemoryError names what could not be had."""
    size = np.dtype(dtype).itemsize * int(np.prod(shape, dtype=np.uint64))
    try:
        if as_tensor:
            torch = torch_module()
            result = torch.empty(shape, dtype=getattr(torch, np.dtype(dtype).name))
            return result, result.numpy()
        result = np.empty(shape, dtype=dtype)
        return result, result
    except (MemoryError, RuntimeError) as error:
        raise MemoryError(
            f"out: cannot allocate the result, {size} bytes for shape {shape} "
            f"of {np.dtype(dtype).name}; pass out= with memory of your own "
            f"({type(error).__name__}: {error})"
        ) from None


def given_output(
    out: Any,
    dtypes: Sequence[type],
    shape: Tuple[int, ...],
    inputs: Dict[str, np.ndarray],
) -> np.ndarray:
    """The memory of `out`, checked to be filled in place as it is."""
    array = _writable_view(out)
    check_dtype("out", array, dtypes)
    if array.shape != shape:
        raise ValueError(f"out must have shape {shape}, got {array.shape}")
    check_layout("out", array, len(shape))
    # Inputs and outputs are C-contiguous, so overlapping bounds mean shared
    # bytes.
    for name, source in inputs.items():
        if np.may_share_memory(array, source):
            raise ValueError(f"out must not overlap {name}")
    return array


def address(array: np.ndarray) -> int:
    return array.__array_interface__["data"][0]
