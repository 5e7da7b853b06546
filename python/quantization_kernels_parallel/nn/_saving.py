"""save_quantized / load_quantized: a quantized model's whole state in one
safetensors file, with what it takes to rebuild its layers."""

from __future__ import annotations

import json
import os
from typing import Any, Dict, Iterable, List, Tuple, Union

import torch
from torch import nn

from ._convert import replace_modules
from ._modules import (
    CODE_DTYPES,
    QuantizedEmbedding,
    QuantizedLinear,
    check_layout,
    code_shape,
    scale_shape,
)

FORMAT_VERSION = 1
METADATA_KEY = "quantization_kernels_parallel"

PathLike = Union[str, "os.PathLike[str]"]


def _safetensors() -> Any:
    try:
        import safetensors.torch  # type: ignore[import]
    except ImportError as error:
        raise ImportError(
            "saving and loading quantized models needs the safetensors "
            "package: pip install safetensors"
        ) from error
    return safetensors


def _quantized_layers(model: nn.Module) -> Dict[str, Dict[str, Any]]:
    return {
        name: module.layout()
        for name, module in model.named_modules(remove_duplicate=False)
        if isinstance(module, (QuantizedLinear, QuantizedEmbedding))
    }


def _storage_address(tensor: torch.Tensor) -> int:
    """Where the memory that the tensor views begins."""
    return tensor.data_ptr() - tensor.storage_offset() * tensor.element_size()


def _identity(tensor: torch.Tensor) -> Tuple[Any, ...]:
    return (
        _storage_address(tensor),
        tensor.storage_offset(),
        tuple(tensor.shape),
        tensor.stride(),
        tensor.dtype,
    )


def _stored_once(
    state: Dict[str, torch.Tensor]
) -> Tuple[Dict[str, torch.Tensor], Dict[str, str]]:
    """The tensors to write, each memory once, and {name: name it is tied
    to} for the others. A tensor that overlaps another one without being it
    is written as a copy of its own."""
    stored: Dict[str, torch.Tensor] = {}
    ties: Dict[str, str] = {}
    first_name: Dict[Tuple[Any, ...], str] = {}
    storages = set()
    for name, tensor in state.items():
        identity = _identity(tensor)
        if identity in first_name:
            ties[name] = first_name[identity]
            continue
        first_name[identity] = name
        storage = _storage_address(tensor)
        if storage in storages and tensor.numel():
            tensor = tensor.clone()
        storages.add(storage)
        stored[name] = tensor.contiguous()
    return stored, ties


def save_quantized(model: nn.Module, path: PathLike) -> None:
    """Writes the model's whole state to one safetensors file at ``path``.

    Each ``QuantizedLinear`` and ``QuantizedEmbedding`` is stored as its
    codes, scales and bias, with its bits, group size and shape in the
    file's metadata; every other parameter and persistent buffer as it is.
    Tensors that the model ties (one tensor under several names, such as a
    head that shares its embedding's codes) are stored once, with the tie
    recorded. ``load_quantized`` reads it back.
    """
    safetensors = _safetensors()
    stored, ties = _stored_once(model.state_dict())
    header = {
        "format_version": FORMAT_VERSION,
        "layers": _quantized_layers(model),
        "ties": ties,
    }
    safetensors.torch.save_file(
        stored, os.fspath(path), metadata={METADATA_KEY: json.dumps(header)}
    )


class _Refused(ValueError):
    pass


def _read(path: PathLike) -> Tuple[Dict[str, Any], Dict[str, torch.Tensor]]:
    """The file's header and every tensor in it, ties resolved to one
    tensor; ValueError for a file that is not whole or not ours."""
    safetensors = _safetensors()
    try:
        with safetensors.safe_open(os.fspath(path), framework="pt") as file:
            metadata = file.metadata() or {}
            tensors = {name: file.get_tensor(name) for name in file.keys()}
    except (OSError, safetensors.SafetensorError) as error:
        raise _Refused(f"not a whole safetensors file: {error}") from None
    if METADATA_KEY not in metadata:
        raise _Refused("its metadata has no quantization_kernels_parallel entry")
    try:
        header = json.loads(metadata[METADATA_KEY])
        version = header["format_version"]
        layers, ties = dict(header["layers"]), dict(header["ties"])
    except (ValueError, KeyError, TypeError) as error:
        raise _Refused(f"its metadata cannot be read: {error!r}") from None
    if version != FORMAT_VERSION:
        raise _Refused(
            f"format version {version!r}; this package reads version "
            f"{FORMAT_VERSION}"
        )
    for name, target in ties.items():
        if name in tensors or target not in tensors:
            raise _Refused(f"the tie {name} -> {target} names no single tensor")
        tensors[name] = tensors[target]
    return {"layers": layers, "ties": ties}, tensors


def _module(model: nn.Module, name: str) -> nn.Module:
    try:
        return model.get_submodule(name)
    except AttributeError:
        raise _Refused(f"the model has no module {name}") from None


def _check_replaceable(name: str, module: nn.Module, layout: Dict[str, Any]) -> None:
    """Whether the model's module at `name` is the layer the file stores
    there, by kind and shape."""
    kind = layout.get("kind")
    if kind == "embedding":
        rows, columns = layout["num_embeddings"], layout["embedding_dim"]
        if isinstance(module, QuantizedEmbedding):
            found = (module.num_embeddings, module.embedding_dim)
        elif isinstance(module, nn.Embedding):
            found = (module.num_embeddings, module.embedding_dim)
        else:
            raise _Refused(
                f"{name} is an embedding in the file, but the model has a "
                f"{type(module).__name__} there"
            )
        if found != (rows, columns):
            raise _Refused(
                f"{name} is a {rows} x {columns} embedding in the file, but "
                f"{found[0]} x {found[1]} in the model"
            )
        return
    if kind != "linear":
        raise _Refused(f"{name} has the unknown kind {kind!r}")
    in_features, out_features = layout["in_features"], layout["out_features"]
    if isinstance(module, QuantizedLinear):
        found = (module.in_features, module.out_features)
        has_bias = module.bias is not None
    else:
        weight = getattr(module, "weight", None)
        if not isinstance(weight, torch.Tensor) or weight.dim() != 2:
            raise _Refused(
                f"{name} is a linear layer in the file, but the model has a "
                f"{type(module).__name__} there"
            )
        # nn.Linear stores out x in; a layer like GPT-2's Conv1D in x out.
        rows, columns = weight.shape
        found = (columns, rows) if isinstance(module, nn.Linear) else (rows, columns)
        has_bias = getattr(module, "bias", None) is not None
    if found != (in_features, out_features) or has_bias != layout["bias"]:
        raise _Refused(
            f"{name} maps {in_features} to {out_features} features "
            f"({'with' if layout['bias'] else 'without'} bias) in the file, but "
            f"{found[0]} to {found[1]} ({'with' if has_bias else 'without'} bias) "
            f"in the model"
        )


def _layer_tensors(name: str, layout: Dict[str, Any]) -> Dict[str, Tuple[Any, ...]]:
    """{state name: (shape, dtype)} of a stored layer, from its layout."""
    bits, group_size = layout["bits"], layout["group_size"]
    if layout["kind"] == "embedding":
        rows, columns = layout["num_embeddings"], layout["embedding_dim"]
    else:
        rows, columns = layout["out_features"], layout["in_features"]
    try:
        check_layout(bits, group_size, columns, name)
    except ValueError as error:
        raise _Refused(str(error)) from None
    expected: Dict[str, Tuple[Any, ...]] = {
        f"{name}.codes": (code_shape(rows, columns, bits), CODE_DTYPES[bits]),
        f"{name}.scales": (scale_shape(rows, columns, group_size), torch.float32),
    }
    if layout["kind"] == "linear" and layout["bias"]:
        expected[f"{name}.bias"] = ((rows,), torch.float32)
    return expected


def _check_tensor(name: str, tensor: torch.Tensor, shape: Any, dtype: Any) -> None:
    if tuple(tensor.shape) != tuple(shape) or tensor.dtype != dtype:
        raise _Refused(
            f"{name} is {tensor.dtype} of shape {tuple(tensor.shape)} in the "
            f"file, but {dtype} of shape {tuple(shape)} is expected"
        )


def _names_listed(names: Iterable[str], limit: int = 5) -> str:
    names = sorted(names)
    more = f" and {len(names) - limit} more" if len(names) > limit else ""
    return ", ".join(names[:limit]) + more


def _check_against(
    model: nn.Module, layers: Dict[str, Dict[str, Any]], tensors: Dict[str, Any]
) -> List[str]:
    """Checks the whole file against the model; returns the names of the
    tensors that are not quantized layers'."""
    expected: Dict[str, Tuple[Any, ...]] = {}
    replaced_prefixes = []
    for name, layout in layers.items():
        if not isinstance(layout, dict):
            raise _Refused(f"the layout of {name} cannot be read")
        try:
            _check_replaceable(name, _module(model, name), layout)
            expected.update(_layer_tensors(name, layout))
        except KeyError as error:
            raise _Refused(f"the layout of {name} lacks {error}") from None
        replaced_prefixes.append(name + ".")
    state = model.state_dict()
    others = [
        key
        for key in state
        if not any(key.startswith(prefix) for prefix in replaced_prefixes)
    ]
    for key in others:
        expected[key] = (tuple(state[key].shape), state[key].dtype)
    missing, unexpected = set(expected) - set(tensors), set(tensors) - set(expected)
    if missing:
        raise _Refused(f"it lacks {_names_listed(missing)}")
    if unexpected:
        raise _Refused(f"the model has no {_names_listed(unexpected)}")
    for key, (shape, dtype) in expected.items():
        _check_tensor(key, tensors[key], shape, dtype)
    return others


def _quantized_module(
    name: str, layout: Dict[str, Any], tensors: Dict[str, torch.Tensor]
) -> nn.Module:
    bits, group_size = layout["bits"], layout["group_size"]
    if layout["kind"] == "embedding":
        return QuantizedEmbedding.from_quantized(
            tensors[f"{name}.codes"],
            tensors[f"{name}.scales"],
            bits=bits,
            group_size=group_size,
            padding_idx=layout.get("padding_idx"),
        )
    return QuantizedLinear.from_quantized(
        tensors[f"{name}.codes"],
        tensors[f"{name}.scales"],
        tensors.get(f"{name}.bias"),
        bits=bits,
        group_size=group_size,
    )


def load_quantized(model: nn.Module, path: PathLike) -> nn.Module:
    """Fills ``model`` from a file that ``save_quantized`` wrote, and returns
    it: each layer the file stores quantized replaces the model's module
    there (an ``nn.Linear``, a layer like GPT-2's ``Conv1D``, an
    ``nn.Embedding``, or a quantized one), and every other parameter and
    buffer is copied in. The model may be one built from its configuration
    alone; its outputs are then those of the saved model, bit for bit.
    Tensors tied in the file are one tensor in the model.

    Raises:
        ValueError: the file is not a whole safetensors file, was not written
            by ``save_quantized`` in this format version, or does not match
            the model (a layer, a tensor name, a shape, a dtype, bits or a
            group size). The message says which; the model is left as it
            was, since everything is checked before anything is changed.
        ImportError: the safetensors package is missing.
    """
    try:
        header, tensors = _read(path)
        others = _check_against(model, header["layers"], tensors)
    except _Refused as refusal:
        raise ValueError(f"cannot load {os.fspath(path)}: {refusal}") from None
    replacements: Dict[int, nn.Module] = {}
    for name, layout in header["layers"].items():
        module = model.get_submodule(name)
        if id(module) not in replacements:
            replacements[id(module)] = _quantized_module(name, layout, tensors)
    replace_modules(model, replacements)
    model.load_state_dict({key: tensors[key] for key in others}, strict=False)
    return model
