"""Tiny transformers models built from a configuration (no download), for
the tests of quantization_kernels_parallel.nn. scripts/test-models runs
them with this tree's package and the library in build/."""

import os
import sys

import pytest
import torch
import transformers

SOURCE_DIR = os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
)
sys.path.insert(0, os.path.join(SOURCE_DIR, "python"))

VOCABULARY = 96


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "hub: downloads a model from the model hub by name"
    )


def tiny_gpt2(seed=0):
    """GPT-2's shape: Conv1D layers (weight in x out), the head tied to the
    token embedding, a position embedding."""
    torch.manual_seed(seed)
    config = transformers.GPT2Config(
        n_layer=2,
        n_embd=64,
        n_head=2,
        vocab_size=VOCABULARY,
        n_positions=32,
        bos_token_id=0,
        eos_token_id=0,
    )
    return transformers.GPT2LMHeadModel(config).eval()


def tiny_llama(seed=0):
    """A Llama-style decoder as SmolLM2 is laid out: bias-free nn.Linear
    layers, grouped-query attention, the head tied to the embedding."""
    torch.manual_seed(seed)
    config = transformers.LlamaConfig(
        hidden_size=64,
        intermediate_size=128,
        num_hidden_layers=2,
        num_attention_heads=4,
        num_key_value_heads=2,
        vocab_size=VOCABULARY,
        max_position_embeddings=32,
        tie_word_embeddings=True,
        bos_token_id=0,
        eos_token_id=0,
        pad_token_id=0,
    )
    return transformers.LlamaForCausalLM(config).eval()


MODELS = {"gpt2": tiny_gpt2, "llama": tiny_llama}


@pytest.fixture(params=sorted(MODELS))
def model_kind(request):
    return request.param


@pytest.fixture
def token_ids():
    generator = torch.Generator().manual_seed(1)
    return torch.randint(0, VOCABULARY, (2, 11), generator=generator)
