"""Argument checks: every input and `out` as an ndarray over the caller's own
memory, or an error that names the argument."""

from __future__ import annotations

import ctypes
import sys
from dataclasses import dataclass
from typing import Any, Dict, List, NamedTuple, NoReturn, Optional, Sequence, Tuple

import numpy as np

# num_rows and bytes_per_row are int32 in the C interface; entry offsets are
# computed by the module in 64 bits, so the entry count itself is not bound.
INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1

_DLPACK_ERRORS = (TypeError, ValueError, BufferError, RuntimeError)


def torch_module() -> Any:
    """torch when PyTorch is imported already, else None; never imports it.
    Callers ask only once a tensor proves torch is there."""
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
    if not splits_into_even_groups(columns, groups):
        raise ValueError(
            f"scales of shape {array.shape} must split each row's {columns} "
            f"columns into groups of an even number of columns, got {groups} "
            f"groups"
        )
    return array


def splits_into_even_groups(columns: int, groups: int) -> bool:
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


class _Problem(NamedTuple):
    """One reason `out` cannot be filled in place, and its remedy if any."""

    error: type
    what: str
    remedy: Optional[str] = None


# What a refusal of `out` suggests besides a new object of the right kind.
_DETACH = "pass out.detach(), a view of the same memory without autograd"
_WRITABLE = "pass a writable array"
_APART = "pass memory apart from the inputs"


@dataclass(frozen=True)
class OutputRule:
    """What `out` must be: one of `dtypes`, of `shape`, C-contiguous and
    writable. Every refusal states all of it and what to pass instead, the
    same for every function that takes `out=`."""

    dtypes: Tuple[type, ...]
    shape: Tuple[int, ...]
    as_tensor: bool  # whether `out` is a torch tensor

    @property
    def dtype_names(self) -> str:
        return " or ".join(np.dtype(dtype).name for dtype in self.dtypes)

    def strides(self) -> Tuple[int, ...]:
        """C-contiguous strides: in elements for a tensor, as torch gives
        them, in bytes otherwise, as NumPy does. The allowed dtypes share
        one item size."""
        step = 1 if self.as_tensor else np.dtype(self.dtypes[0]).itemsize
        strides: List[int] = []
        for extent in reversed(self.shape):
            strides.append(step)
            step *= max(extent, 1)
        return tuple(reversed(strides))

    def statement(self) -> str:
        kind, unit = ("tensor", "elements") if self.as_tensor else ("array", "bytes")
        return (
            f"out must be a writable {self.dtype_names} {kind} of shape "
            f"{self.shape}, C-contiguous: strides {self.strides()} in {unit}"
        )

    def copy_in(self) -> str:
        """The remedy where only a copy of `out` would qualify, which the
        result would never reach."""
        assignment = "out.copy_(result)" if self.as_tensor else "out[...] = result"
        return (
            f"take the result without out= and copy it in with {assignment} "
            f"(a contiguous or converted copy of out would never see it)"
        )

    def new_one(self) -> str:
        dtype = np.dtype(self.dtypes[0]).name
        if self.as_tensor:
            return f"torch.empty({self.shape}, dtype=torch.{dtype})"
        return f"np.empty({self.shape}, dtype=np.{dtype})"

    def refuse(self, problems: List[_Problem]) -> NoReturn:
        """Raises for every problem at once: a TypeError when a dtype is
        among them, else a ValueError."""
        errors = {problem.error for problem in problems}
        remedies = list(dict.fromkeys(p.remedy for p in problems if p.remedy))
        remedies.append(
            ("or " if remedies else "")
            + f"pass {self.new_one()}, or leave out= away for a new result"
        )
        raise (TypeError if TypeError in errors else ValueError)(
            "; ".join(problem.what for problem in problems)
            + f". {self.statement()}. To fix it: "
            + "; ".join(remedies)
            + "."
        )


def _tensor_problems(tensor: Any, rule: OutputRule) -> List[_Problem]:
    """Everything that keeps a tensor from being filled in place as `out`,
    read from its attributes alone."""
    torch = torch_module()
    problems: List[_Problem] = []
    if tensor.layout != torch.strided:
        problems.append(
            _Problem(
                ValueError,
                f"out must be a dense (strided) tensor, got layout {tensor.layout}",
                rule.copy_in(),
            )
        )
    if tensor.device.type != "cpu":
        problems.append(
            _Problem(
                ValueError,
                f"out must be a CPU tensor, got one on {tensor.device}",
                rule.copy_in(),
            )
        )
    if tensor.requires_grad:
        problems.append(
            _Problem(
                ValueError, "out requires grad, which the kernels do not track", _DETACH
            )
        )
    for flag in ("is_neg", "is_conj"):
        if getattr(tensor, flag)():
            problems.append(
                _Problem(
                    ValueError,
                    f"out is a lazy {flag[3:]} view (its {flag[3:]} bit is set), "
                    f"whose memory does not hold its values",
                    rule.copy_in(),
                )
            )
    if tensor.dtype not in [getattr(torch, np.dtype(d).name) for d in rule.dtypes]:
        dtype = str(tensor.dtype).rpartition(".")[2]
        problems.append(
            _Problem(
                TypeError,
                f"out must have dtype {rule.dtype_names}, got {dtype}",
                rule.copy_in(),
            )
        )
    if tuple(tensor.shape) != rule.shape:
        problems.append(
            _Problem(
                ValueError,
                f"out must have shape {rule.shape}, got {tuple(tensor.shape)}",
            )
        )
    if tensor.layout == torch.strided and not tensor.is_contiguous():
        problems.append(
            _Problem(
                ValueError,
                f"out must be C-contiguous, got strides {tensor.stride()}",
                rule.copy_in(),
            )
        )
    return problems


def _array_problems(array: np.ndarray, given: Any, rule: OutputRule) -> List[_Problem]:
    """Everything that keeps the ndarray over `given` from being filled in
    place as `out`."""
    problems: List[_Problem] = []
    if array.dtype.type not in rule.dtypes:
        problems.append(
            _Problem(
                TypeError,
                f"out must have dtype {rule.dtype_names}, got {array.dtype.name}",
                rule.copy_in(),
            )
        )
    elif not array.dtype.isnative:
        problems.append(
            _Problem(
                TypeError,
                f"out must have dtype {rule.dtype_names} in this machine's byte "
                f"order, got the byte-swapped {array.dtype.str}",
                rule.copy_in(),
            )
        )
    if array.shape != rule.shape:
        problems.append(
            _Problem(ValueError, f"out must have shape {rule.shape}, got {array.shape}")
        )
    if not array.flags.c_contiguous:
        problems.append(
            _Problem(
                ValueError,
                f"out must be C-contiguous, got strides {array.strides}",
                rule.copy_in(),
            )
        )
    if not array.flags.writeable:
        problems.append(
            _Problem(
                ValueError,
                f"out must be writable, got a read-only {type(given).__name__}",
                _WRITABLE,
            )
        )
    return problems


def _view_of_out(value: Any, rule: OutputRule) -> np.ndarray:
    """An ndarray over the memory of `out` itself, or ValueError.

    Only kinds whose conversion is known to keep the memory qualify; an
    object that offers no more than ``__array__`` may hand back a copy, and
    filling a copy would lose the result without a word.
    """
    if isinstance(value, np.ndarray):  # memmap, matrix, masked array too
        return _base_view(value)
    if is_tensor(value):
        problems = _tensor_problems(value, rule)
        if problems:
            rule.refuse(problems)
        return value.numpy()
    unreadable = None
    try:
        return np.asarray(memoryview(value))
    except TypeError:  # no buffer protocol
        pass
    except ValueError as error:  # a released memoryview, for one
        unreadable = error
    if unreadable is not None:
        rule.refuse(
            [
                _Problem(
                    ValueError,
                    f"out: its buffer cannot be read ({type(value).__name__}): "
                    f"{unreadable}",
                )
            ]
        )
    return _from_array_interface(value, rule)


def _from_array_interface(value: Any, rule: OutputRule) -> np.ndarray:
    interface = getattr(value, "__array_interface__", None)
    data = interface.get("data") if isinstance(interface, dict) else None
    if not isinstance(data, tuple):
        rule.refuse(
            [
                _Problem(
                    ValueError,
                    f"out must be filled in place, but a {type(value).__name__} "
                    f"offers no memory of its own (no buffer protocol, "
                    f"__array_interface__ data pointer or CPU tensor)",
                )
            ]
        )
    array = np.asarray(value)
    if address(array) != data[0]:
        rule.refuse(
            [
                _Problem(
                    ValueError,
                    f"out must be filled in place, but NumPy copied the "
                    f"{type(value).__name__} given",
                )
            ]
        )
    return array


def given_output(
    out: Any,
    dtypes: Sequence[type],
    shape: Tuple[int, ...],
    inputs: Dict[str, np.ndarray],
) -> np.ndarray:
    """The memory of `out`, checked to be filled in place as it is: of one
    of `dtypes`, of `shape`, C-contiguous, writable and apart from `inputs`.
    Each refusal says what `out` must be and what to pass instead."""
    rule = OutputRule(tuple(dtypes), shape, is_tensor(out))
    array = _view_of_out(out, rule)
    problems = _array_problems(array, out, rule)
    # Inputs and outputs are C-contiguous, so overlapping bounds mean shared
    # bytes.
    problems += [
        _Problem(ValueError, f"out must not overlap {name}", _APART)
        for name, source in inputs.items()
        if np.may_share_memory(array, source)
    ]
    if problems:
        rule.refuse(problems)
    return array


def _interface_address(array: np.ndarray) -> int:
    return array.__array_interface__["data"][0]


# An ndarray object starts with the object header and then its data pointer,
# NumPy's C layout; reading it there takes a tenth of the time that building
# __array_interface__ does, which a small call notices five times over.
_DATA_POINTER_OFFSET = object.__basicsize__
_pointer_at = ctypes.c_void_p.from_address


def _header_address(array: np.ndarray) -> int:
    return _pointer_at(id(array) + _DATA_POINTER_OFFSET).value or 0


def _header_agrees() -> bool:
    """Whether the data pointer is where the header reader looks, for a
    plain, an offset, a read-only and an empty array: only so where id() is
    an object's address and NumPy keeps its layout."""
    if sys.implementation.name != "cpython":
        return False
    base = np.arange(8, dtype=np.float32)
    read_only = base[1:]
    read_only.flags.writeable = False
    probes: Tuple[np.ndarray, ...] = (
        base,
        base[3:],
        read_only,
        np.empty((0, 3), np.int8),
    )
    return all(_header_address(a) == _interface_address(a) for a in probes)


# The address of an ndarray's first byte, as __array_interface__ gives it.
address = _header_address if _header_agrees() else _interface_address


# What a call needs of an argument that needs no conversion: its address,
# shape, dtype, size in bytes and whether it is writable. A plain tuple: a
# named one takes a small call a microsecond longer to build five times.
Plain = Tuple[int, Tuple[int, ...], np.dtype, int, bool]


def plain(value: Any) -> Optional[Plain]:
    """The facts of an argument that the checks would take as it is; None
    for anything else, which the full checks then judge and name."""
    if type(value) is np.ndarray:
        flags = value.flags
        if not flags.c_contiguous:
            return None
        return address(value), value.shape, value.dtype, value.nbytes, flags.writeable
    torch = torch_module()
    if torch is None or type(value) is not torch.Tensor:
        return None
    dtype = (_numpy_dtypes or _numpy_dtypes_of(torch)).get(value.dtype)
    if (
        dtype is None
        or value.layout is not torch.strided
        or not value.is_cpu
        or value.requires_grad
        or value.is_neg()
        or value.is_conj()
        or not value.is_contiguous()
    ):
        return None
    pointer = value.data_ptr()
    if not pointer:  # empty tensors may have none; NumPy gives them one
        return None
    return pointer, value.shape, dtype, value.numel() * dtype.itemsize, True


# The tensor dtypes that the functions take, as NumPy's; filled on first use.
_numpy_dtypes: Dict[Any, np.dtype] = {}


def _numpy_dtypes_of(torch: Any) -> Dict[Any, np.dtype]:
    for name in ("float32", "int8", "uint8"):
        _numpy_dtypes[getattr(torch, name)] = np.dtype(name)
    return _numpy_dtypes


def apart(out: Plain, inputs: Sequence[Plain]) -> bool:
    """Whether out's bytes are clear of every input's: C-contiguous memory
    lies within its bounds."""
    start, _, _, size, _ = out
    end = start + size
    for address_of_input, _, _, size_of_input, _ in inputs:
        if address_of_input < end and start < address_of_input + size_of_input:
            return False
    return True
