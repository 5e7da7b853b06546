"""PyTorch modules over the package's int8 and packed int4 codes.

``QuantizedLinear`` and ``QuantizedEmbedding`` hold codes and float32 scales
(per row or per group of inputs) as buffers and run the package's kernels;
``quantize_model`` replaces a model's linear layers (and, if asked, its
input embeddings) in place; ``save_quantized`` and ``load_quantized`` keep a
quantized model in one safetensors file.

Example::

    from transformers import AutoModelForCausalLM
    from quantization_kernels_parallel.nn import quantize_model, save_quantized

    model = AutoModelForCausalLM.from_pretrained("distilbert/distilgpt2")
    quantize_model(model, bits=4, group_size=32)
    save_quantized(model, "distilgpt2-int4.safetensors")

This module needs PyTorch (2.x), and the safetensors package for saving and
loading; the rest of the package needs neither.
"""

try:
    import torch  # noqa: F401
except ImportError as error:
    raise ImportError(
        "quantization_kernels_parallel.nn needs PyTorch, which this Python "
        "cannot import (pip install torch); the rest of the package works "
        "without it"
    ) from error

from ._convert import quantize_model
from ._modules import QuantizedEmbedding, QuantizedLinear
from ._saving import FORMAT_VERSION, load_quantized, save_quantized

__all__ = [
    "QuantizedLinear",
    "QuantizedEmbedding",
    "quantize_model",
    "save_quantized",
    "load_quantized",
    "FORMAT_VERSION",
]
