"""distilgpt2 from the model hub, quantized: perplexity on a fixed text and
greedy decoding against the float model, and a saved file loaded into a
model built from the configuration alone.

The download keeps the HF_HUB_* variables of the environment."""

import copy
import math
from pathlib import Path

import pytest
import torch
import transformers

from quantization_kernels_parallel.nn import (
    load_quantized,
    quantize_model,
    save_quantized,
)

pytestmark = pytest.mark.hub

MODEL = "distilbert/distilgpt2"
TEXT = Path("/usr/share/common-licenses/GPL-3")
TOKENS, WINDOW, STRIDE = 4000, 1024, 512
PROMPTS = [
    "The quick brown fox",
    "In the beginning of the year,",
    "Free software means that",
    "The capital of France is",
    "def fibonacci(n):",
]
NEW_TOKENS = 32
# The rows that docs/models.md quotes, from its script.
COMMITTED = Path(__file__).with_name("perplexity.txt")


@pytest.fixture(scope="module")
def hub():
    tokenizer = transformers.AutoTokenizer.from_pretrained(MODEL)
    model = transformers.AutoModelForCausalLM.from_pretrained(
        MODEL, dtype=torch.float32
    ).eval()
    return tokenizer, model


def random_tokens(model):
    """A calibration run that needs no text."""
    generator = torch.Generator().manual_seed(0)
    shape = (4, 256)
    model(torch.randint(0, model.config.vocab_size, shape, generator=generator))


@pytest.fixture(scope="module")
def quantized(hub):
    _, model = hub
    return {
        "int8": quantize_model(copy.deepcopy(model), 8),
        "int4 g32": quantize_model(copy.deepcopy(model), 4, 32),
        "int4 g32, calibrated": quantize_model(
            copy.deepcopy(model), 4, 32, calibration=random_tokens
        ),
    }


@pytest.fixture(scope="module")
def text_ids(hub):
    tokenizer, _ = hub
    ids = tokenizer(TEXT.read_text(), return_tensors="pt").input_ids[:, :TOKENS]
    assert ids.shape[1] == TOKENS
    return ids


def perplexity(model, ids):
    """exp of the mean negative log-likelihood of every token after the
    first, in windows of WINDOW tokens that start STRIDE apart; each window
    scores only the tokens that no earlier window scored."""
    total, count, scored_to = 0.0, 0, 1
    with torch.no_grad():
        for begin in range(0, ids.shape[1], STRIDE):
            end = min(begin + WINDOW, ids.shape[1])
            window = ids[:, begin:end]
            log_probs = torch.log_softmax(model(window).logits[0, :-1].double(), -1)
            targets = window[0, 1:]
            first = scored_to - begin - 1  # the first unscored target
            picked = log_probs[first:].gather(1, targets[first:, None])
            total -= float(picked.sum())
            count += picked.shape[0]
            scored_to = end
            if end == ids.shape[1]:
                break
    assert count == ids.shape[1] - 1
    return math.exp(total / count)


def report(capsys, line):
    with capsys.disabled():
        print(f"\n{MODEL}: {line}")


@pytest.fixture(scope="module")
def perplexities(hub, quantized, text_ids):
    _, model = hub
    figures = {name: perplexity(q, text_ids) for name, q in quantized.items()}
    return perplexity(model, text_ids), figures


def test_perplexity_stays_near_the_float_models(perplexities, capsys):
    reference, figures = perplexities
    report(
        capsys,
        f"perplexity on {TOKENS} tokens of {TEXT.name}: float32 {reference:.3f}, "
        + ", ".join(
            f"{name} {value:.3f} ({value / reference - 1:+.2%})"
            for name, value in figures.items()
        ),
    )
    assert figures["int8"] <= reference * 1.015
    assert figures["int4 g32"] <= reference * 1.20
    assert figures["int4 g32, calibrated"] <= reference * 1.15


def committed_perplexities():
    """This model's perplexities in the rows docs/models.md quotes."""
    rows = [line.strip("|").split("|") for line in COMMITTED.read_text().splitlines()]
    return {
        cells[1].strip(): float(cells[2]) for cells in rows if cells[0].strip() == MODEL
    }


def test_the_committed_perplexities_are_what_the_model_gives(perplexities):
    reference, figures = perplexities
    committed = committed_perplexities()
    # Printed to three decimals; torch's float sums may differ by a few ulps
    # on another CPU.
    for variant, value in {"float32": reference, **figures}.items():
        assert abs(value - committed[variant]) <= 1.5e-3, (variant, value)


def greedy(tokenizer, model, prompt):
    ids = tokenizer(prompt, return_tensors="pt").input_ids
    with torch.no_grad():
        out = model.generate(
            ids,
            max_new_tokens=NEW_TOKENS,
            min_new_tokens=NEW_TOKENS,
            do_sample=False,
            pad_token_id=tokenizer.eos_token_id,
        )
    return out[0, ids.shape[1] :].tolist()


def test_greedy_decoding_follows_the_float_model(hub, quantized, capsys):
    tokenizer, model = hub
    matching = 0
    for prompt in PROMPTS:
        expected = greedy(tokenizer, model, prompt)
        got = greedy(tokenizer, quantized["int8"], prompt)
        assert len(expected) == len(got) == NEW_TOKENS
        matching += sum(a == b for a, b in zip(expected, got))
    total = len(PROMPTS) * NEW_TOKENS
    report(capsys, f"greedy int8 tokens equal to float32's: {matching} of {total}")
    assert matching >= 120


def test_a_saved_model_loads_into_one_built_from_its_configuration(
    hub, quantized, text_ids, tmp_path
):
    _, model = hub
    path = tmp_path / "distilgpt2-int4.safetensors"
    save_quantized(quantized["int4 g32"], path)
    fresh = transformers.AutoModelForCausalLM.from_config(model.config).eval()
    load_quantized(fresh, path)
    window = text_ids[:, :WINDOW]
    with torch.no_grad():
        expected = quantized["int4 g32"](window).logits
        assert torch.equal(fresh(window).logits, expected)
