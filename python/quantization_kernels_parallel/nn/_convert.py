"""quantize_model: every Linear of a model, and optionally its input
embeddings, replaced in place by their quantized modules."""

from __future__ import annotations

from typing import Any, Callable, Collection, Dict, List, Optional, Tuple, Union, cast

import torch
from torch import nn

from ._modules import QuantizedEmbedding, QuantizedLinear, check_layout, float32_copy

SkipRule = Union[None, Collection[str], Callable[[str, nn.Module], bool]]

_PROBE_ROWS = 3


def _is_plain_linear(module: nn.Module) -> bool:
    return isinstance(module, nn.Linear) and type(module).forward is nn.Linear.forward


def _matches(result: Any, expected: torch.Tensor, magnitude: torch.Tensor) -> bool:
    """Whether `result` equals `expected` (float64) within a float sum's
    rounding: far less than a transposed weight would miss it by."""
    if not isinstance(result, torch.Tensor) or result.shape != expected.shape:
        return False
    error = (result.double() - expected).abs()
    length = magnitude.shape[-1] if magnitude.dim() else 1
    tolerance = 2 * length * torch.finfo(result.dtype).eps * magnitude
    return bool((error <= tolerance).all())


def transposed_weight(module: nn.Module) -> Optional[torch.Tensor]:
    """The weight, (in, out), of a module that does a Linear's job with its
    weight stored transposed, such as GPT-2's Conv1D: a leaf with a 2-D float
    ``weight`` and a ``bias`` of its columns (or none), whose forward on a
    probe input is ``x @ weight + bias``. None for any other module."""
    weight, bias = getattr(module, "weight", None), getattr(module, "bias", None)
    if (
        isinstance(module, (nn.Linear, nn.Embedding))
        or next(module.children(), None) is not None
        or not isinstance(weight, torch.Tensor)
        or weight.dim() != 2
        or not weight.is_floating_point()
        or weight.device.type != "cpu"
    ):
        return None
    if bias is not None and (
        not isinstance(bias, torch.Tensor) or tuple(bias.shape) != weight.shape[1:]
    ):
        return None
    generator = torch.Generator().manual_seed(0)
    probe = torch.randn(_PROBE_ROWS, weight.shape[0], generator=generator)
    probe = probe.to(weight.dtype)
    with torch.no_grad():
        expected = probe.double() @ weight.double()
        magnitude = probe.double().abs() @ weight.double().abs()
        if bias is not None:
            expected += bias.double()
            magnitude += bias.double().abs()
        try:
            result = module(probe)
        except Exception:  # noqa: BLE001 - any module can fail on a probe
            return None
    return weight if _matches(result, expected, magnitude) else None


def _skip_rule(model: nn.Module, skip: SkipRule) -> Callable[[str, nn.Module], bool]:
    if skip is None:
        return lambda name, module: False
    if callable(skip):
        return skip
    if isinstance(skip, str):
        raise TypeError("skip takes a collection of module names, not one string")
    names = set(skip)
    unknown = names - {name for name, _ in model.named_modules()}
    if unknown:
        raise ValueError(f"skip names no module of the model: {sorted(unknown)}")
    return lambda name, module: any(
        name == skipped or name.startswith(skipped + ".") for skipped in names
    )


def _input_embeddings(model: nn.Module) -> List[nn.Module]:
    """The model's input embeddings: get_input_embeddings() where the model
    has it (transformers' models do), else every nn.Embedding."""
    getter = getattr(model, "get_input_embeddings", None)
    if callable(getter):
        try:
            found = getter()
        except NotImplementedError:
            found = None
        if isinstance(found, nn.Embedding):
            return [found]
    return [module for module in model.modules() if isinstance(module, nn.Embedding)]


def _under_multihead_attention(model: nn.Module) -> set:
    """Linears whose parent reads their weight itself, bypassing forward."""
    return {
        id(child)
        for module in model.modules()
        if isinstance(module, nn.MultiheadAttention)
        for child in module.children()
    }


def replace_modules(model: nn.Module, replacements: Dict[int, nn.Module]) -> None:
    """Puts replacements[id(child)] in place of each such child, wherever in
    the model it sits (a module may have several parents)."""
    for parent in list(model.modules()):
        for name, child in list(parent._modules.items()):
            if child is not None and id(child) in replacements:
                parent._modules[name] = replacements[id(child)]


def _plan(
    model: nn.Module,
    bits: int,
    group_size: Optional[int],
    embeddings: bool,
    skipped: Callable[[str, nn.Module], bool],
) -> List[Tuple[str, nn.Module, str, torch.Tensor]]:
    """(name, module, kind, weight as rows of out_features) of every module
    to replace, checked against bits and group_size before any is made."""
    if _is_plain_linear(model) or transposed_weight(model) is not None:
        raise TypeError(
            "quantize_model replaces a model's submodules; for a single layer "
            "use QuantizedLinear.from_linear"
        )
    bypassed = _under_multihead_attention(model)
    table_weights = {
        id(module.weight)
        for module in model.modules()
        if isinstance(module, nn.Embedding)
    }
    tables = {id(table) for table in _input_embeddings(model)} if embeddings else set()
    plan = []
    for name, module in model.named_modules():
        if not name or skipped(name, module) or id(module) in bypassed:
            continue
        if id(module) in tables:
            kind, weight = "embedding", module.weight
        elif _is_plain_linear(module):
            kind, weight = "linear", module.weight
        elif transposed_weight(module) is not None:
            kind, weight = "linear", module.weight.t()
        else:
            continue
        check_layout(bits, group_size, weight.shape[1], name)
        plan.append((name, module, kind, weight))
    quantized_tables = {
        id(module.weight) for _, module, kind, _ in plan if kind == "embedding"
    }
    # A head tied to a table that stays float stays float with it.
    return [
        entry
        for entry in plan
        if entry[2] == "embedding"
        or id(entry[1].weight) not in table_weights - quantized_tables
    ]


def _input_mean_squares(
    model: nn.Module,
    plan: List[Tuple[str, nn.Module, str, torch.Tensor]],
    calibration: Callable[[nn.Module], Any],
) -> Dict[int, torch.Tensor]:
    """{id of a planned linear's weight: the mean square of each of its input
    features over the rows it took while ``calibration(model)`` ran}, for
    the linears that the run reached."""
    sums: Dict[int, torch.Tensor] = {}
    counts: Dict[int, int] = {}

    def recorder(key: int, in_features: int) -> Callable[..., None]:
        def record(module: nn.Module, args: Tuple[Any, ...]) -> None:
            x = args[0] if args else None
            if isinstance(x, torch.Tensor) and x.dim() and x.shape[-1] == in_features:
                rows = x.detach().reshape(-1, in_features).double()
                sums[key] = sums.get(key, 0) + rows.square().sum(dim=0)
                counts[key] = counts.get(key, 0) + rows.shape[0]

        return record

    handles = [
        module.register_forward_pre_hook(recorder(id(module.weight), weight.shape[1]))
        for _, module, kind, weight in plan
        if kind == "linear"
    ]
    try:
        with torch.no_grad():
            calibration(model)
    finally:
        for handle in handles:
            handle.remove()
    return {key: (sums[key] / counts[key]).float() for key in sums if counts[key]}


def quantize_model(
    model: nn.Module,
    bits: int = 8,
    group_size: Optional[int] = None,
    *,
    embeddings: bool = False,
    skip: SkipRule = None,
    calibration: Optional[Callable[[nn.Module], Any]] = None,
) -> nn.Module:
    """Replaces, in place, the model's linear layers by ``QuantizedLinear``
    layers of ``bits`` (8 or 4), per row (``group_size=None``) or per group
    of ``group_size`` inputs; returns the model. The codes and scales are
    chosen as ``QuantizedLinear.from_float`` chooses them: for 4 bits, each
    group's scale fitted to its weights, never reproducing them worse than
    ``quantize_int4``'s max-based choice.

    Replaced: every ``nn.Linear`` (whose forward is Linear's own), and every
    module that does a Linear's job with its weight stored as in x out, such
    as GPT-2's ``Conv1D``: a module with no children, a 2-D float ``weight``
    and a ``bias`` of its columns (or none), whose forward on a probe input
    equals ``x @ weight + bias``. The Linears that ``nn.MultiheadAttention``
    holds stay as they are, since it reads their weights itself.

    Tied weights: layers that share one weight share one set of codes and
    scales. ``embeddings=True`` also quantizes the input embeddings
    (``get_input_embeddings()`` where the model has it, else every
    ``nn.Embedding``) into ``QuantizedEmbedding`` tables, and an output layer
    tied to one becomes a ``QuantizedLinear`` over the table's codes, so no
    float copy remains. By default the embeddings, and a head tied to them,
    stay float.

    Args:
        skip: module names (a name also skips what lies under it), or a
            predicate ``(name, module) -> bool``; the modules it names stay
            as they are.
        calibration: 4 bits only, optional: a function that runs the float
            model on typical inputs, such as ``lambda m: m(token_ids)``,
            called once under ``torch.no_grad()`` before anything is
            replaced. Each linear layer's fit then weights its squared
            errors by the mean square of each input feature over the rows
            that layer took (``QuantizedLinear.from_float``'s
            ``input_mean_squares``); a layer it never reached is fitted
            unweighted. Language models have a few input features far
            larger than the rest, whose weights this keeps closer; even
            random token ids find them.

    Raises:
        ValueError: ``bits`` or ``group_size`` does not fit a layer (the
            message names it), ``skip`` names no module of the model, or
            ``calibration`` comes with 8 bits; nothing is replaced then,
            nor when ``calibration`` raises.

    Example::

        >>> model = torch.nn.Sequential(torch.nn.Linear(64, 64), torch.nn.ReLU())
        >>> quantize_model(model, bits=4, group_size=32)[0].extra_repr()
        'in_features=64, out_features=64, bits=4, group_size=32, bias=True'
    """
    check_layout(bits, group_size, 0)
    if calibration is not None and bits != 4:
        raise ValueError("calibration weights the int4 fit; 8 bits take none")
    plan = _plan(model, bits, group_size, embeddings, _skip_rule(model, skip))
    mean_squares = (
        {} if calibration is None else _input_mean_squares(model, plan, calibration)
    )
    made: Dict[int, Any] = {}  # id of a float weight -> its quantized module
    replacements: Dict[int, nn.Module] = {}
    for _, module, kind, weight in plan:
        if kind == "embedding":
            table = QuantizedEmbedding.from_embedding(
                cast(nn.Embedding, module), bits, group_size
            )
            made[id(module.weight)] = table
            replacements[id(module)] = table
    for _, module, kind, weight in plan:
        if kind != "linear":
            continue
        shared = made.get(id(module.weight))
        if shared is None:
            layer = QuantizedLinear.from_float(
                weight,
                getattr(module, "bias"),
                bits=bits,
                group_size=group_size,
                input_mean_squares=mean_squares.get(id(module.weight)),
            )
            made[id(module.weight)] = layer
        else:
            layer = QuantizedLinear.from_quantized(
                shared.codes,
                shared.scales,
                float32_copy(getattr(module, "bias")),
                bits=bits,
                group_size=group_size,
            )
        replacements[id(module)] = layer
    replace_modules(model, replacements)
    return model
