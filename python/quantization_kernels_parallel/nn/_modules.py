"""QuantizedLinear and QuantizedEmbedding: torch modules over int8 or packed
int4 codes with float32 scales, per row or per group."""

from __future__ import annotations

import functools
from typing import Any, Callable, Dict, Optional, Tuple

import torch
from torch import nn

import quantization_kernels_parallel as _kernels
from quantization_kernels_parallel._linear import linear_library

from ._int4_fit import fitted_int4

LINEAR_FUNCTIONS = {8: "qkp_int8_linear", 4: "qkp_int4_linear"}
# Input rows per thread of the team from which QuantizedLinear.forward
# expands the codes for the call and runs F.linear instead of the fused
# kernel: the crossover measured on GPT-2 and SmolLM2 shapes, between a
# 4-thread and a 15-thread team (docs/models.md, "Decoding").
EXPANSION_ROWS_PER_THREAD = {8: 96, 4: 48}

CODE_DTYPES = {8: torch.int8, 4: torch.uint8}
CODES_PER_BYTE = {8: 1, 4: 2}


@functools.lru_cache(maxsize=None)
def linear_function(bits: int) -> Any:
    """The linear library's function for codes of `bits`, loaded once."""
    return getattr(linear_library(), LINEAR_FUNCTIONS[bits])


def check_layout(
    bits: Any, group_size: Any, in_features: int, what: str = "the layer"
) -> None:
    """ValueError unless `bits` and `group_size` fit rows of `in_features`."""
    if isinstance(bits, bool) or bits not in CODE_DTYPES:
        raise ValueError(f"bits must be 8 or 4, got {bits!r}")
    if group_size is not None:
        if (
            isinstance(group_size, bool)
            or not isinstance(group_size, int)
            or group_size <= 0
        ):
            raise ValueError(
                f"group_size must be a positive int or None (per row), got "
                f"{group_size!r}"
            )
        if in_features % group_size:
            raise ValueError(
                f"{what}: group_size {group_size} does not divide its "
                f"{in_features} input features"
            )
        if group_size % 2:
            raise ValueError(
                f"group_size must be even (the kernels take groups of whole "
                f"packed bytes, for 8 bits too), got {group_size}"
            )
    if bits == 4 and in_features % 2:
        raise ValueError(
            f"{what}: 4 bits need an even number of input features (two codes "
            f"a byte), got {in_features}"
        )


def code_shape(rows: int, columns: int, bits: int) -> Tuple[int, ...]:
    return (rows, columns // CODES_PER_BYTE[bits])


def scale_shape(rows: int, columns: int, group_size: Optional[int]) -> Tuple[int, ...]:
    return (rows,) if group_size is None else (rows, columns // group_size)


def _check_tensor(
    what: str, name: str, tensor: Any, shape: Tuple[int, ...], dtype: torch.dtype
) -> None:
    if not isinstance(tensor, torch.Tensor):
        raise TypeError(f"{what}: {name} must be a tensor, got {type(tensor).__name__}")
    if tuple(tensor.shape) != shape or tensor.dtype != dtype:
        raise ValueError(
            f"{what}: {name} must be {dtype} of shape {shape}, got "
            f"{tensor.dtype} of shape {tuple(tensor.shape)}"
        )
    if tensor.device.type != "cpu" or not tensor.is_contiguous():
        raise ValueError(f"{what}: {name} must be a contiguous CPU tensor")


def quantize(
    weight: torch.Tensor,
    bits: int,
    group_size: Optional[int],
    input_mean_squares: Optional[torch.Tensor] = None,
) -> Tuple[torch.Tensor, torch.Tensor]:
    """(codes, scales) of a float (rows, columns) weight: ``quantize_int8``'s
    for 8 bits, ``fitted_int4``'s for 4."""
    if bits == 4:
        return fitted_int4(weight, group_size, input_mean_squares)
    return _kernels.quantize_int8(weight.detach(), group_size=group_size)


def check_input_mean_squares(
    input_mean_squares: Any, bits: int, in_features: int
) -> None:
    if input_mean_squares is None:
        return
    if bits != 4:
        raise ValueError("input_mean_squares weight the int4 fit; 8 bits take none")
    _check_tensor(
        "QuantizedLinear",
        "input_mean_squares",
        input_mean_squares,
        (in_features,),
        torch.float32,
    )
    if not bool((torch.isfinite(input_mean_squares) & (input_mean_squares >= 0)).all()):
        raise ValueError("input_mean_squares must be finite and >= 0")


def float32_copy(bias: Optional[torch.Tensor]) -> Optional[torch.Tensor]:
    """A float32 bias that shares no memory with the float module's."""
    if bias is None:
        return None
    return bias.detach().to(torch.float32, copy=True).contiguous()


class _CodesAndScales(nn.Module):
    """Buffers that dtype conversions of the model leave alone: the codes are
    integers already, and the kernels take float32 scales and bias only."""

    _FLOAT32_BUFFERS = ("scales", "bias")

    def _apply(self, fn: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
        kept: Dict[str, torch.Tensor] = {
            name: buffer
            for name in self._FLOAT32_BUFFERS
            if (buffer := self._buffers.get(name)) is not None
        }
        super()._apply(fn, *args, **kwargs)
        for name, before in kept.items():
            after = self._buffers[name]
            # A move to another device is the caller's to make; the kernels
            # then refuse it by name.
            if after is not None and after.device == before.device:
                self._buffers[name] = before
        return self


class _NoBackward(torch.autograd.Function):
    """The layer's kernel in a graph that tracks its input: the forward pass
    works, and only a backward pass that reaches the layer fails."""

    @staticmethod
    def forward(ctx: Any, *args: Any, **kwargs: Any) -> Any:
        rows, layer = args
        ctx.layer = layer
        return layer._kernel(rows.detach())

    @staticmethod
    def backward(ctx: Any, *grad_outputs: Any) -> Any:
        raise RuntimeError(
            f"{ctx.layer!r} has no backward: its codes and scales are "
            f"constants. Keep the layers you train as float (quantize_model's "
            f"skip=), or run the model under torch.no_grad()"
        )


class QuantizedLinear(_CodesAndScales):
    """``y = x W^T + b`` with W held as int8 or packed int4 codes.

    W is the expansion of the codes: each code times its scale, one float32
    product, as ``extract_int8_weight_to_float`` / ``extract_int4_weight_to_float``
    give it. ``forward`` takes one of two paths, by the number of input rows
    (all leading dimensions together) per thread of the calling thread's
    team (``EXPANSION_ROWS_PER_THREAD``, measured in docs/models.md):

    - below it, the package's fused kernel (``int8_linear`` or
      ``int4_linear``), which never writes W to memory: its result is the
      evaluation that quantization_kernels_linear.h defines, bit for bit,
      within that header's error bound;
    - from it on, W expanded into a buffer that lives only for the call, then
      ``torch.nn.functional.linear``: torch's float32 product, with the
      order of its sums torch's own (its result is F.linear's on W).

    Buffers (the state_dict holds them; none is a parameter):
        codes: int8 of shape (out_features, in_features), or for 4 bits uint8
            of shape (out_features, in_features / 2), two codes a byte.
        scales: float32 of shape (out_features,) per row, or
            (out_features, in_features / group_size) per group of
            ``group_size`` consecutive inputs.
        bias: float32 of shape (out_features,), or None.

    ``.to(dtype)``, ``.half()`` and ``.bfloat16()`` leave all three as they
    are; ``forward`` takes any float input and returns the input's dtype.
    The layer has no gradient: with autograd on, ``forward`` works, and a
    backward pass that reaches the layer raises ``RuntimeError``.

    Example::

        >>> layer = QuantizedLinear.from_linear(torch.nn.Linear(64, 8), bits=4,
        ...                                     group_size=32)
        >>> layer.codes.shape, layer.scales.shape
        (torch.Size([8, 32]), torch.Size([8, 2]))
        >>> layer(torch.randn(2, 5, 64)).shape
        torch.Size([2, 5, 8])
    """

    in_features: int
    out_features: int
    bits: int
    group_size: Optional[int]
    codes: torch.Tensor
    scales: torch.Tensor
    bias: Optional[torch.Tensor]

    def __init__(
        self,
        in_features: int,
        out_features: int,
        bits: int = 8,
        group_size: Optional[int] = None,
        bias: bool = True,
    ) -> None:
        """A layer of zero codes, scales and bias, to be filled by
        ``load_state_dict``; ``from_linear`` and ``from_float`` quantize."""
        super().__init__()
        check_layout(bits, group_size, in_features)
        self._set(
            in_features,
            out_features,
            bits,
            group_size,
            torch.zeros(
                code_shape(out_features, in_features, bits), dtype=CODE_DTYPES[bits]
            ),
            torch.zeros(scale_shape(out_features, in_features, group_size)),
            torch.zeros(out_features) if bias else None,
        )

    def _set(
        self,
        in_features: int,
        out_features: int,
        bits: int,
        group_size: Optional[int],
        codes: torch.Tensor,
        scales: torch.Tensor,
        bias: Optional[torch.Tensor],
    ) -> None:
        self.in_features, self.out_features = in_features, out_features
        self.bits, self.group_size = bits, group_size
        self.register_buffer("codes", codes)
        self.register_buffer("scales", scales)
        self.register_buffer("bias", bias)
        self._check_buffers()
        self._bound: Optional[Tuple[Any, ...]] = None

    @classmethod
    def from_quantized(
        cls,
        codes: torch.Tensor,
        scales: torch.Tensor,
        bias: Optional[torch.Tensor] = None,
        *,
        bits: int = 8,
        group_size: Optional[int] = None,
    ) -> "QuantizedLinear":
        """A layer over these very tensors (no copy): codes and scales as the
        class docstring lays them out, as ``quantize_int8`` /
        ``quantize_int4`` return them. A layer made from another layer's
        codes and scales shares them."""
        check_layout(bits, group_size, 0)
        if not isinstance(codes, torch.Tensor) or codes.dim() != 2:
            raise ValueError(f"{cls.__name__}: codes must be a 2-dimensional tensor")
        out_features, in_features = (
            codes.shape[0],
            codes.shape[1] * CODES_PER_BYTE[bits],
        )
        check_layout(bits, group_size, in_features)
        layer = cls.__new__(cls)
        _CodesAndScales.__init__(layer)
        layer._set(in_features, out_features, bits, group_size, codes, scales, bias)
        return layer

    @classmethod
    def from_float(
        cls,
        weight: torch.Tensor,
        bias: Optional[torch.Tensor] = None,
        *,
        bits: int = 8,
        group_size: Optional[int] = None,
        input_mean_squares: Optional[torch.Tensor] = None,
    ) -> "QuantizedLinear":
        """Quantizes a float weight of shape (out_features, in_features),
        symmetrically per row or per group; the bias is copied to float32.

        8 bits take ``quantize_int8``'s codes and scales. 4 bits start from
        ``quantize_int4``'s (the scale m / 7 of each group's largest
        magnitude m, codes -7..7) and fit each group's scale to its weights:
        of the scales ``c * m / d`` for d = 7, 7.25, ..., 10, with c = 1 when
        the weight of magnitude m is negative and -1 otherwise (so that code
        -8 falls on its side; scales may be negative), each with the codes
        nearest the weights over it, clamped to -8..7, the group takes the
        one of least squared error (summed in float32, the smallest d on
        ties) where it reproduces the weights with less float64 squared
        error than ``quantize_int4``'s choice. No group is then reproduced
        worse than by ``quantize_int4``, and the result is the same on every
        run. The codes stay in ``quantize_int4``'s layout.

        ``input_mean_squares`` (4 bits only), float32 of shape
        (in_features,), finite and >= 0: the mean of each input feature's
        square over typical inputs. With it, each weight's squared error
        counts times its input's mean square, in the fit and in the
        comparison with ``quantize_int4``'s choice: the error that the
        layer's outputs see on such inputs. ``quantize_model`` measures it
        (``calibration=``)."""
        if weight.dim() != 2:
            raise ValueError(
                f"weight must be 2-dimensional, got shape {tuple(weight.shape)}"
            )
        check_layout(bits, group_size, weight.shape[1])
        check_input_mean_squares(input_mean_squares, bits, weight.shape[1])
        codes, scales = quantize(weight, bits, group_size, input_mean_squares)
        return cls.from_quantized(
            codes, scales, float32_copy(bias), bits=bits, group_size=group_size
        )

    @classmethod
    def from_linear(
        cls, linear: nn.Linear, bits: int = 8, group_size: Optional[int] = None
    ) -> "QuantizedLinear":
        """Quantizes an ``nn.Linear``: its weight per row (``group_size=None``)
        or per group of ``group_size`` inputs, 8 or 4 bits, as ``from_float``
        chooses the codes and scales; its bias kept in float32. The Linear
        itself is not changed."""
        return cls.from_float(
            linear.weight, linear.bias, bits=bits, group_size=group_size
        )

    def _kernel(self, rows: torch.Tensor) -> torch.Tensor:
        """rows: float32, contiguous, (batch, in_features)."""
        threshold = EXPANSION_ROWS_PER_THREAD[self.bits] * torch.get_num_threads()
        if rows.shape[0] >= threshold:
            return self._expanded_product(rows)
        return self._fused_product(rows)

    def _expanded_product(self, rows: torch.Tensor) -> torch.Tensor:
        expand = (
            _kernels.extract_int8_weight_to_float
            if self.bits == 8
            else _kernels.extract_int4_weight_to_float
        )
        weight = expand(self.codes, self.scales)  # freed when the call returns
        return torch.nn.functional.linear(rows, weight, self.bias)

    def _fused_product(self, rows: torch.Tensor) -> torch.Tensor:
        pointers, sizes = self._checked_addresses()
        batch = rows.shape[0]
        y = torch.empty(batch, self.out_features)
        function = linear_function(self.bits)
        function(rows.data_ptr(), *pointers, y.data_ptr(), batch, *sizes)
        return y

    def _checked_addresses(self) -> Tuple[Tuple[int, ...], Tuple[int, ...]]:
        """The addresses of codes, scales and bias; out_features, in_features
        and group size. The buffers are checked in full once; later calls
        only see that they are the same tensors at the same addresses
        (buffers replaced, or moved, are checked anew)."""
        buffers = self._buffers
        tensors = (buffers["codes"], buffers["scales"], buffers["bias"])
        addresses = tuple(0 if t is None else t.data_ptr() for t in tensors)
        bound = self._bound
        if (
            bound is not None
            and bound[1] == addresses
            and all(a is b for a, b in zip(bound[0], tensors))
        ):
            return bound[2]
        self._check_buffers()
        group = self.group_size or self.in_features or 2
        kernel = (addresses, (self.out_features, self.in_features, group))
        self._bound = (tensors, addresses, kernel)
        return kernel

    def _check_buffers(self) -> None:
        what = type(self).__name__
        rows, columns = self.out_features, self.in_features
        _check_tensor(
            what,
            "codes",
            self.codes,
            code_shape(rows, columns, self.bits),
            CODE_DTYPES[self.bits],
        )
        _check_tensor(
            what,
            "scales",
            self.scales,
            scale_shape(rows, columns, self.group_size),
            torch.float32,
        )
        if self.bias is not None:
            _check_tensor(what, "bias", self.bias, (rows,), torch.float32)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        """x of shape (..., in_features), any float dtype (converted to
        float32, exactly for float16 and bfloat16), to (..., out_features) in
        x's dtype."""
        shape = x.shape
        if x.dtype != torch.float32 or not shape or shape[-1] != self.in_features:
            return self._converted_forward(x)
        rows = x.reshape(-1, self.in_features).contiguous()
        if rows.requires_grad and torch.is_grad_enabled():
            y = _NoBackward.apply(rows, self)
        else:
            y = self._kernel(rows)
        return y if len(shape) == 2 else y.reshape(*shape[:-1], self.out_features)

    def _converted_forward(self, x: torch.Tensor) -> torch.Tensor:
        if not torch.is_floating_point(x):
            raise TypeError(f"{type(self).__name__} takes a float input, got {x.dtype}")
        if x.dim() == 0 or x.shape[-1] != self.in_features:
            raise ValueError(
                f"{type(self).__name__} takes inputs of shape (..., "
                f"{self.in_features}), got {tuple(x.shape)}"
            )
        return self.forward(x.to(torch.float32)).to(x.dtype)

    def layout(self) -> Dict[str, Any]:
        return {
            "kind": "linear",
            "bits": self.bits,
            "group_size": self.group_size,
            "in_features": self.in_features,
            "out_features": self.out_features,
            "bias": self.bias is not None,
        }

    def extra_repr(self) -> str:
        return (
            f"in_features={self.in_features}, out_features={self.out_features}, "
            f"bits={self.bits}, group_size={self.group_size}, "
            f"bias={self.bias is not None}"
        )


class QuantizedEmbedding(_CodesAndScales):
    """A lookup table held as int8 or packed int4 codes: ``forward`` expands
    only the rows asked for, each code times its scale as
    ``extract_int8_weight_to_float`` / ``extract_int4_weight_to_float`` give
    it.

    Buffers: ``codes`` and ``scales`` as in ``QuantizedLinear``, with
    ``num_embeddings`` rows of ``embedding_dim``. An output layer tied to the
    table is ``QuantizedLinear.from_quantized(table.codes, table.scales,
    bits=..., group_size=...)``, which shares them.

    The rows come out in float32, or in the dtype that a later
    ``.to(dtype)``, ``.half()`` or ``.bfloat16()`` of the model asked for;
    the codes and scales stay as they are. There is no gradient.
    """

    num_embeddings: int
    embedding_dim: int
    bits: int
    group_size: Optional[int]
    padding_idx: Optional[int]
    codes: torch.Tensor
    scales: torch.Tensor

    def __init__(
        self,
        num_embeddings: int,
        embedding_dim: int,
        bits: int = 8,
        group_size: Optional[int] = None,
        padding_idx: Optional[int] = None,
    ) -> None:
        """A table of zero codes and scales, to be filled by
        ``load_state_dict``; ``from_embedding`` and ``from_float`` quantize."""
        super().__init__()
        check_layout(bits, group_size, embedding_dim)
        self._set(
            bits,
            group_size,
            padding_idx,
            torch.zeros(
                code_shape(num_embeddings, embedding_dim, bits),
                dtype=CODE_DTYPES[bits],
            ),
            torch.zeros(scale_shape(num_embeddings, embedding_dim, group_size)),
        )

    def _set(
        self,
        bits: int,
        group_size: Optional[int],
        padding_idx: Optional[int],
        codes: torch.Tensor,
        scales: torch.Tensor,
    ) -> None:
        what = type(self).__name__
        if not isinstance(codes, torch.Tensor) or codes.dim() != 2:
            raise ValueError(f"{what}: codes must be a 2-dimensional tensor")
        rows, columns = codes.shape[0], codes.shape[1] * CODES_PER_BYTE[bits]
        check_layout(bits, group_size, columns, what)
        _check_tensor(
            what, "codes", codes, code_shape(rows, columns, bits), CODE_DTYPES[bits]
        )
        _check_tensor(
            what,
            "scales",
            scales,
            scale_shape(rows, columns, group_size),
            torch.float32,
        )
        self.num_embeddings, self.embedding_dim = rows, columns
        self.bits, self.group_size, self.padding_idx = bits, group_size, padding_idx
        self.output_dtype = torch.float32
        self.register_buffer("codes", codes)
        self.register_buffer("scales", scales)

    @classmethod
    def from_quantized(
        cls,
        codes: torch.Tensor,
        scales: torch.Tensor,
        *,
        bits: int = 8,
        group_size: Optional[int] = None,
        padding_idx: Optional[int] = None,
    ) -> "QuantizedEmbedding":
        """A table over these very tensors (no copy)."""
        table = cls.__new__(cls)
        _CodesAndScales.__init__(table)
        check_layout(bits, group_size, 0)
        table._set(bits, group_size, padding_idx, codes, scales)
        return table

    @classmethod
    def from_float(
        cls,
        weight: torch.Tensor,
        *,
        bits: int = 8,
        group_size: Optional[int] = None,
        padding_idx: Optional[int] = None,
    ) -> "QuantizedEmbedding":
        """Quantizes a float table of shape (num_embeddings, embedding_dim),
        per row or per group of ``group_size`` entries of a row, with codes
        and scales chosen as ``QuantizedLinear.from_float`` chooses them."""
        if weight.dim() != 2:
            raise ValueError(
                f"weight must be 2-dimensional, got shape {tuple(weight.shape)}"
            )
        check_layout(bits, group_size, weight.shape[1])
        codes, scales = quantize(weight, bits, group_size)
        return cls.from_quantized(
            codes, scales, bits=bits, group_size=group_size, padding_idx=padding_idx
        )

    @classmethod
    def from_embedding(
        cls, embedding: nn.Embedding, bits: int = 8, group_size: Optional[int] = None
    ) -> "QuantizedEmbedding":
        """Quantizes an ``nn.Embedding``'s table. One with ``max_norm``, which
        rewrites the rows it looks up, is refused."""
        if embedding.max_norm is not None:
            raise ValueError(
                "an Embedding with max_norm rewrites its rows on lookup; "
                "it cannot be held as codes"
            )
        return cls.from_float(
            embedding.weight,
            bits=bits,
            group_size=group_size,
            padding_idx=embedding.padding_idx,
        )

    def _apply(self, fn: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
        # What the conversion does to a float tensor is what it asks of the
        # rows this table gives.
        self.output_dtype = fn(torch.empty(0, dtype=self.output_dtype)).dtype
        return super()._apply(fn, *args, **kwargs)

    def forward(self, indices: torch.Tensor) -> torch.Tensor:
        """indices: an integer tensor of any shape, to (*indices.shape,
        embedding_dim)."""
        if torch.is_floating_point(indices) or torch.is_complex(indices):
            raise TypeError(
                f"{type(self).__name__} takes integer indices, got {indices.dtype}"
            )
        flat = indices.reshape(-1)
        expand = (
            _kernels.extract_int8_weight_to_float
            if self.bits == 8
            else _kernels.extract_int4_weight_to_float
        )
        rows = expand(
            self.codes.index_select(0, flat), self.scales.index_select(0, flat)
        )
        return rows.reshape(*indices.shape, self.embedding_dim).to(self.output_dtype)

    def layout(self) -> Dict[str, Any]:
        return {
            "kind": "embedding",
            "bits": self.bits,
            "group_size": self.group_size,
            "num_embeddings": self.num_embeddings,
            "embedding_dim": self.embedding_dim,
            "padding_idx": self.padding_idx,
        }

    def extra_repr(self) -> str:
        text = (
            f"{self.num_embeddings}, {self.embedding_dim}, bits={self.bits}, "
            f"group_size={self.group_size}"
        )
        if self.padding_idx is not None:
            text += f", padding_idx={self.padding_idx}"
        return text
