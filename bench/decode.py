"""Greedy decoding on models from the hub: tokens/s and weight memory of
float32, torch's quantize_dynamic and this package's codes.

    PYTHONPATH=python build/torch-venv/bin/python bench/decode.py [--quick]

Each (model, CPUs, batch) runs in paired rounds in this one process: a
round decodes once with every variant, in an order that rotates by one
each round. Cells are the median over rounds [lowest-highest]; ratios are
the median of per-round ratios [range]. "whole" is the default team on
every CPU; "4 CPUs" pins every thread of the process to four of them and
sets the team to 4 (torch and the package share its OpenMP runtime, so
torch.set_num_threads sets both). Writes bench/results/decode.json and
decode.md. --quick, or QKP_DECODE_QUICK=1: distilgpt2 only, 2 rounds.
QKP_DECODE_ROUNDS and QKP_DECODE_MODELS (comma-separated) override both.
GOMP_SPINCOUNT is 10000 unless the environment sets it or OMP_WAIT_POLICY.
"""

import copy
import json
import os
import statistics
import sys
import time
from pathlib import Path

# Set before torch loads the OpenMP runtime that it and the package share:
# idle threads spin a short while, then sleep. Spinning for long stalls the
# busy threads of a shared machine; sleeping at once (a passive wait) costs
# a wake-up in each of a decode step's many small parallel regions.
if "OMP_WAIT_POLICY" not in os.environ:
    os.environ.setdefault("GOMP_SPINCOUNT", "10000")

import torch  # noqa: E402
import transformers  # noqa: E402
from torch import nn  # noqa: E402
from transformers.pytorch_utils import Conv1D  # noqa: E402

from quantization_kernels_parallel.nn import quantize_model  # noqa: E402

MODELS = [
    "distilbert/distilgpt2",
    "openai-community/gpt2",
    "HuggingFaceTB/SmolLM2-135M-Instruct",
]
PROMPT = "The licenses for most software are designed to take away your"
NEW_TOKENS = 64
BATCHES = (1, 8)
VARIANTS = {
    "int8": dict(bits=8),
    "int8, embeddings": dict(bits=8, embeddings=True),
    "int4 g32": dict(bits=4, group_size=32),
    "int4 g32, embeddings": dict(bits=4, group_size=32, embeddings=True),
}
BASELINES = ("float32", "quantize_dynamic")
RESULTS = Path(__file__).resolve().parent / "results"


def dynamic_int8(model: nn.Module) -> nn.Module:
    """quantize_dynamic over every Linear, GPT-2's Conv1D layers made into
    the nn.Linear they stand for first (it skips Conv1D otherwise)."""
    for parent in list(model.modules()):
        for name, child in parent.named_children():
            if isinstance(child, Conv1D):
                linear = nn.Linear(*child.weight.shape)
                linear.weight.data = child.weight.data.t().contiguous()
                linear.bias.data = child.bias.data.clone()
                setattr(parent, name, linear)
    return torch.ao.quantization.quantize_dynamic(model, {nn.Linear}, torch.qint8)


def weight_megabytes(model: nn.Module) -> float:
    """Bytes of the state, each storage once (ties, packed int8 weights)."""
    seen, total = set(), 0

    def count(value: object) -> None:
        nonlocal total
        if isinstance(value, (tuple, list)):
            for item in value:
                count(item)
        elif isinstance(value, torch.Tensor):
            data = value.int_repr() if value.is_quantized else value
            key = id(value) if value.is_quantized else value.data_ptr()
            if key not in seen:
                seen.add(key)
                total += data.numel() * data.element_size()

    for value in model.state_dict(keep_vars=True).values():
        count(value)
    return total / 1e6


def variants(name: str) -> dict:
    float_model = transformers.AutoModelForCausalLM.from_pretrained(
        name, dtype=torch.float32
    ).eval()
    made = {"float32": float_model}
    made["quantize_dynamic"] = dynamic_int8(copy.deepcopy(float_model))
    for label, options in VARIANTS.items():
        made[label] = quantize_model(copy.deepcopy(float_model), **options)
    return made


def tokens_per_second(
    model: nn.Module, prompt: torch.Tensor, new_tokens: int = NEW_TOKENS
) -> float:
    """Greedy decoding of `new_tokens` for each prompt row, prefill included."""
    start = time.perf_counter()
    with torch.no_grad():
        out = model(prompt, use_cache=True)
        for _ in range(new_tokens - 1):
            token = out.logits[:, -1:].argmax(-1)
            out = model(token, cache=out.past_key_values, use_cache=True)
        out.logits[:, -1:].argmax(-1)
    return prompt.shape[0] * new_tokens / (time.perf_counter() - start)


def pin(cpus: list) -> None:
    """Every thread of the process on `cpus`, the team as large."""
    for thread in os.listdir("/proc/self/task"):
        os.sched_setaffinity(int(thread), cpus)
    torch.set_num_threads(len(cpus))


def summary(values: list) -> dict:
    return dict(median=statistics.median(values), low=min(values), high=max(values))


def paired_rounds(made: dict, prompt: torch.Tensor, rounds: int) -> dict:
    names = list(made)
    for model in made.values():  # warm-up: first-call allocations, caches
        tokens_per_second(model, prompt, 4)
    seen = {name: [] for name in names}
    for round_index in range(rounds):
        shift = round_index % len(names)
        for name in names[shift:] + names[:shift]:
            seen[name].append(tokens_per_second(made[name], prompt))
    cells = {}
    for name in names:
        cells[name] = {"tokens_per_second": summary(seen[name])}
        for base in BASELINES:
            ratios = [a / b for a, b in zip(seen[name], seen[base])]
            cells[name][f"over {base}"] = summary(ratios)
    return cells


def cell(figure: dict, digits: int, suffix: str = "") -> str:
    low, high = figure["low"], figure["high"]
    text = f"{figure['median']:.{digits}f}{suffix}"
    return f"{text} [{low:.{digits}f}–{high:.{digits}f}]"


def markdown(results: dict) -> str:
    lines = [
        "| model | CPUs | batch | variant | MB | tokens/s | over float32 "
        "| over quantize_dynamic |",
        "|---|---|---:|---|---:|---:|---:|---:|",
    ]
    for run in results["runs"]:
        for name, figures in run["variants"].items():
            megabytes = results["megabytes"][run["model"]][name]
            lines.append(
                f"| {run['model']} | {run['cpus']} | {run['batch']} | {name} "
                f"| {megabytes:.0f} | {cell(figures['tokens_per_second'], 1)} "
                f"| {cell(figures['over float32'], 2, 'x')} "
                f"| {cell(figures['over quantize_dynamic'], 2, 'x')} |"
            )
    return "\n".join(lines) + "\n"


def main() -> None:
    quick = "--quick" in sys.argv or os.environ.get("QKP_DECODE_QUICK") == "1"
    rounds = int(os.environ.get("QKP_DECODE_ROUNDS", 2 if quick else 3))
    models = os.environ.get("QKP_DECODE_MODELS")
    models = models.split(",") if models else MODELS[:1] if quick else MODELS
    every_cpu = sorted(os.sched_getaffinity(0))
    settings = [("whole", every_cpu), ("4 CPUs", every_cpu[:4])]
    results = {
        "new_tokens": NEW_TOKENS,
        "rounds": rounds,
        "torch": torch.__version__,
        "cpus": len(every_cpu),
        "default_team": torch.get_num_threads(),
        "omp_wait_policy": os.environ.get("OMP_WAIT_POLICY"),
        "gomp_spincount": os.environ.get("GOMP_SPINCOUNT"),
        "megabytes": {},
        "runs": [],
    }
    for name in models:
        made = variants(name)
        results["megabytes"][name] = {k: weight_megabytes(m) for k, m in made.items()}
        ids = transformers.AutoTokenizer.from_pretrained(name)(PROMPT).input_ids
        for cpus, chosen in settings:
            team = results["default_team"] if cpus == "whole" else len(chosen)
            pin(chosen)
            torch.set_num_threads(team)
            for batch in BATCHES:
                prompt = torch.tensor([ids] * batch)
                cells = paired_rounds(made, prompt, rounds)
                results["runs"].append(
                    dict(model=name, cpus=cpus, batch=batch, variants=cells)
                )
                print(f"{name} {cpus} batch {batch} done", file=sys.stderr)
        pin(every_cpu)
        torch.set_num_threads(results["default_team"])
        del made
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "decode.json").write_text(json.dumps(results, indent=1) + "\n")
    (RESULTS / "decode.md").write_text(markdown(results))
    print(markdown(results))


if __name__ == "__main__":
    main()
