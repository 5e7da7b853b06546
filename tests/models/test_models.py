"""quantize_model, save_quantized and load_quantized on tiny GPT-2 and Llama
models built from a configuration."""

import copy
import json

import pytest
import safetensors.torch
import torch
import transformers

from quantization_kernels_parallel.nn import (
    QuantizedEmbedding,
    QuantizedLinear,
    load_quantized,
    quantize_model,
    save_quantized,
)

from conftest import MODELS, tiny_gpt2, tiny_llama
from test_layers import expanded_weight

LAYERS_PER_BLOCK = {"gpt2": 4, "llama": 7}
TABLE = {"gpt2": "transformer.wte", "llama": "model.embed_tokens"}


def quantized_names(model):
    return sorted(
        name
        for name, module in model.named_modules()
        if isinstance(module, QuantizedLinear)
    )


def float_reference(float_model, quantized):
    """The float model in float64 with each weight that `quantized` holds as
    codes replaced by its expansion."""
    reference = copy.deepcopy(float_model).double()
    for name, module in quantized.named_modules():
        if isinstance(module, (QuantizedLinear, QuantizedEmbedding)):
            target = reference.get_submodule(name)
            weight = expanded_weight(module).double()
            if not isinstance(target, (torch.nn.Linear, torch.nn.Embedding)):
                weight = weight.T  # GPT-2's Conv1D stores in x out
            with torch.no_grad():
                target.weight = torch.nn.Parameter(weight.contiguous())
    return reference


@pytest.mark.parametrize(
    "bits, group_size, embeddings",
    [(8, None, False), (4, 32, False), (8, None, True), (4, 16, True)],
)
def test_the_quantized_model_computes_on_its_expanded_weights(
    model_kind, token_ids, bits, group_size, embeddings
):
    model = MODELS[model_kind]()
    original = copy.deepcopy(model)
    assert quantize_model(model, bits, group_size, embeddings=embeddings) is model
    expected = [
        f"{prefix}.{index}.{layer}"
        for index in range(2)
        for prefix, layer in _block_layers(model_kind)
    ]
    if embeddings:
        expected.append("lm_head")
    assert quantized_names(model) == sorted(expected)
    table = model.get_submodule(TABLE[model_kind])
    assert isinstance(table, QuantizedEmbedding) == embeddings
    if embeddings:
        assert (
            model.lm_head.codes is table.codes and model.lm_head.scales is table.scales
        )
    else:
        assert model.lm_head.weight is table.weight
    with torch.no_grad():
        logits = model(token_ids).logits
        exact = float_reference(original, model)(token_ids).logits
    assert (logits.double() - exact).abs().max() <= 1e-4 * exact.abs().max()


def _block_layers(model_kind):
    if model_kind == "gpt2":
        prefix = "transformer.h"
        layers = ["attn.c_attn", "attn.c_proj", "mlp.c_fc", "mlp.c_proj"]
    else:
        prefix = "model.layers"
        layers = [f"self_attn.{p}_proj" for p in "qkvo"] + [
            f"mlp.{p}_proj" for p in ("gate", "up", "down")
        ]
    assert len(layers) == LAYERS_PER_BLOCK[model_kind]
    return [(prefix, layer) for layer in layers]


def float_bytes_besides_scales(model):
    tensors = dict(model.named_parameters())
    tensors.update(
        (name, t) for name, t in model.named_buffers() if not name.endswith(".scales")
    )
    unique = {id(t): t for t in tensors.values() if t.is_floating_point()}
    return sum(t.numel() * t.element_size() for t in unique.values())


@pytest.mark.parametrize("bits, group_size, share", [(8, None, 0.27), (4, 32, 0.16)])
def test_no_float_copy_of_a_quantized_weight_remains(
    model_kind, bits, group_size, share
):
    model = MODELS[model_kind]()
    before = float_bytes_besides_scales(model)
    quantize_model(model, bits, group_size, embeddings=True)
    held = {
        id(module.codes): module
        for module in model.modules()
        if isinstance(module, (QuantizedLinear, QuantizedEmbedding))
    }.values()
    weight_bytes = sum(4 * expanded_weight(module).numel() for module in held)
    code_bytes = sum(
        t.numel() * t.element_size() for m in held for t in (m.codes, m.scales)
    )
    assert code_bytes <= share * weight_bytes
    # Exactly the quantized weights' float bytes are gone (their biases stay).
    assert float_bytes_besides_scales(model) == before - weight_bytes
    assert not [
        name
        for name, module in model.named_modules()
        if isinstance(module, (torch.nn.Linear, torch.nn.Embedding))
        and name != "transformer.wpe"
    ]


def test_skip_takes_names_and_predicates(token_ids):
    model = quantize_model(
        tiny_gpt2(), skip=["transformer.h.1", "transformer.h.0.mlp.c_fc"]
    )
    assert quantized_names(model) == [
        "transformer.h.0.attn.c_attn",
        "transformer.h.0.attn.c_proj",
        "transformer.h.0.mlp.c_proj",
    ]
    model = quantize_model(
        tiny_llama(), embeddings=True, skip=lambda name, module: "mlp" in name
    )
    assert len(quantized_names(model)) == 2 * 4 + 1
    # A skipped table keeps its tied head float.
    model = quantize_model(tiny_llama(), embeddings=True, skip=["model.embed_tokens"])
    assert model.lm_head.weight is model.model.embed_tokens.weight
    model(token_ids)
    with pytest.raises(ValueError, match=r"skip names no module.*transformer\.h\.7"):
        quantize_model(tiny_gpt2(), skip=["transformer.h.7"])


def test_a_layout_that_does_not_fit_one_layer_changes_nothing():
    model = tiny_gpt2()
    modules = dict(model.named_modules())
    # 64 inputs almost everywhere, 256 into mlp.c_proj: 128 divides only that.
    with pytest.raises(
        ValueError, match=r"transformer\.h\.0\.attn\.c_attn: group_size 128"
    ):
        quantize_model(model, 8, 128)
    assert dict(model.named_modules()) == modules


def calibration_model():
    torch.manual_seed(5)
    return torch.nn.ModuleDict(
        {
            "first": torch.nn.Linear(64, 32),
            "second": Transposed(32, 16),
            "unreached": torch.nn.Linear(64, 8),
        }
    )


def test_calibration_weights_each_layer_by_its_inputs_mean_squares():
    """Each layer's fit takes the mean square of each input feature over all
    the rows it saw, whatever their leading dimensions; a layer the run
    never reached is fitted unweighted."""
    model = calibration_model()
    torch.manual_seed(6)
    batches = [torch.randn(2, 5, 64) * torch.linspace(0.1, 10, 64), torch.randn(3, 64)]
    with torch.no_grad():
        inputs = {
            "first": [x.reshape(-1, 64) for x in batches],
            "second": [model["first"](x).reshape(-1, 32) for x in batches],
        }
    expected = {
        name: QuantizedLinear.from_float(
            model[name].weight.T if name == "second" else model[name].weight,
            bits=4,
            group_size=16,
            input_mean_squares=(
                torch.cat(rows).double().square().sum(dim=0) / sum(map(len, rows))
            ).float(),
        )
        for name, rows in inputs.items()
    }
    expected["unreached"] = QuantizedLinear.from_linear(model["unreached"], 4, 16)

    def calibration(float_model):
        for x in batches:
            float_model["second"](float_model["first"](x).reshape(-1, 32))

    quantize_model(model, 4, 16, calibration=calibration)
    for name, layer in expected.items():
        assert torch.equal(model[name].codes, layer.codes), name
        assert torch.equal(model[name].scales, layer.scales), name


def failing_calibration(model):
    model["first"](torch.randn(2, 64))
    raise RuntimeError("calibration failed")


@pytest.mark.parametrize(
    "bits, calibration, error, message",
    [
        (8, lambda model: None, ValueError, "8 bits take none"),
        (4, failing_calibration, RuntimeError, "calibration failed"),
    ],
)
def test_a_calibration_that_cannot_run_changes_nothing(
    bits, calibration, error, message
):
    model = calibration_model()
    modules = dict(model.named_modules())
    with pytest.raises(error, match=message):
        quantize_model(model, bits, 16, calibration=calibration)
    assert dict(model.named_modules()) == modules
    assert not any(module._forward_pre_hooks for module in model.modules())


class Transposed(torch.nn.Module):
    """x @ weight + bias with the weight stored in x out."""

    def __init__(self, in_features, out_features, relu=False, transpose=False):
        super().__init__()
        self.weight = torch.nn.Parameter(torch.randn(in_features, out_features))
        self.bias = torch.nn.Parameter(torch.randn(out_features))
        self.relu, self.transpose = relu, transpose

    def forward(self, x):
        weight = self.weight.T if self.transpose else self.weight
        y = torch.addmm(self.bias, x, weight)
        return torch.relu(y) if self.relu else y


def test_linear_jobs_are_recognised_by_what_they_compute():
    torch.manual_seed(0)
    model = torch.nn.ModuleDict(
        {
            "conv1d": Transposed(16, 24),
            "square": Transposed(16, 16),
            "then_relu": Transposed(16, 24, relu=True),
            "stored_out_by_in": Transposed(16, 16, transpose=True),
            "attention": torch.nn.MultiheadAttention(16, 2),
        }
    )
    x = torch.randn(5, 16)
    expected = model["conv1d"](x).detach()
    quantize_model(model)
    assert quantized_names(model) == ["conv1d", "square"]
    assert (model["conv1d"](x) - expected).abs().max() < 0.05 * expected.abs().max()
    model["attention"](x, x, x)
    with pytest.raises(TypeError, match="from_linear"):
        quantize_model(torch.nn.Linear(4, 4))


@pytest.mark.parametrize(
    "bits, group_size, embeddings", [(8, None, True), (4, 32, True), (4, 32, False)]
)
def test_save_and_load_give_the_same_outputs_bit_for_bit(
    model_kind, token_ids, tmp_path, bits, group_size, embeddings
):
    model = quantize_model(
        MODELS[model_kind](), bits, group_size, embeddings=embeddings
    )
    path = tmp_path / "model.safetensors"
    save_quantized(model, path)
    fresh = MODELS[model_kind](seed=1)
    assert load_quantized(fresh, path) is fresh
    assert quantized_names(fresh) == quantized_names(model)
    table = fresh.get_submodule(TABLE[model_kind])
    if embeddings:
        assert (
            fresh.lm_head.codes is table.codes and fresh.lm_head.scales is table.scales
        )
    else:
        assert fresh.lm_head.weight is table.weight
    with torch.no_grad():
        assert torch.equal(fresh(token_ids).logits, model(token_ids).logits)
    # Loading again into the loaded model replaces its layers as well.
    load_quantized(fresh, path)
    with torch.no_grad():
        assert torch.equal(fresh(token_ids).logits, model(token_ids).logits)


def rewritten(source, target, change):
    """A copy of the file with change(tensors, header) applied."""
    tensors = safetensors.torch.load_file(source)
    with safetensors.safe_open(source, framework="pt") as file:
        metadata = file.metadata()
    header = json.loads(metadata["quantization_kernels_parallel"])
    change(tensors, header)
    safetensors.torch.save_file(
        tensors, target, {"quantization_kernels_parallel": json.dumps(header)}
    )
    return target


def truncated(source, target, keep):
    data = source.read_bytes()
    target.write_bytes(data[: keep(len(data))])
    return target


def _set_layer(name, **values):
    return lambda tensors, header: header["layers"][name].update(values)


WRONG_FILES = {
    "truncated in the data": (
        lambda src, dst: truncated(src, dst, lambda size: size - 100),
        "not a whole safetensors file",
    ),
    "truncated in the header": (
        lambda src, dst: truncated(src, dst, lambda size: 20),
        "not a whole safetensors file",
    ),
    "another version": (
        lambda src, dst: rewritten(src, dst, lambda t, h: h.update(format_version=2)),
        "format version 2; this package reads version 1",
    ),
    "other bits": (
        lambda src, dst: rewritten(
            src, dst, _set_layer("transformer.h.1.mlp.c_fc", bits=4)
        ),
        r"transformer\.h\.1\.mlp\.c_fc\.codes is torch.int8 of shape \(256, 64\) "
        r"in the file, but torch.uint8 of shape \(256, 32\) is expected",
    ),
    "other group size": (
        lambda src, dst: rewritten(
            src, dst, _set_layer("transformer.h.0.attn.c_proj", group_size=32)
        ),
        r"transformer\.h\.0\.attn\.c_proj\.scales is torch.float32 of shape \(64,\)",
    ),
    "bits that are no layout": (
        lambda src, dst: rewritten(src, dst, _set_layer("lm_head", bits=2)),
        "bits must be 8 or 4",
    ),
    "a layer the model lacks": (
        lambda src, dst: rewritten(src, dst, _set_layer_rename("lm_head", "head")),
        "the model has no module head",
    ),
    "a layer of another shape": (
        lambda src, dst: rewritten(
            src, dst, _set_layer("transformer.h.0.mlp.c_fc", out_features=128)
        ),
        r"transformer\.h\.0\.mlp\.c_fc maps 64 to 128 features",
    ),
    "a float tensor of another shape": (
        lambda src, dst: rewritten(
            src,
            dst,
            lambda t, h: t.update({"transformer.wpe.weight": torch.zeros(16, 64)}),
        ),
        r"transformer\.wpe\.weight is torch.float32 of shape \(16, 64\)",
    ),
    "a missing tensor": (
        lambda src, dst: rewritten(
            src, dst, lambda t, h: t.pop("transformer.ln_f.bias")
        ),
        r"it lacks transformer\.ln_f\.bias",
    ),
    "no metadata of ours": (
        lambda src, dst: safetensors.torch.save_file(
            safetensors.torch.load_file(src), dst
        )
        or dst,
        "no quantization_kernels_parallel entry",
    ),
}


def _set_layer_rename(old, new):
    def change(tensors, header):
        header["layers"][new] = header["layers"].pop(old)

    return change


def snapshot(model):
    return (
        dict(model.named_modules()),
        {name: tensor.clone() for name, tensor in model.state_dict().items()},
    )


@pytest.mark.parametrize("case", sorted(WRONG_FILES))
def test_a_file_that_does_not_fit_is_refused_and_changes_nothing(case, tmp_path):
    make, message = WRONG_FILES[case]
    saved = tmp_path / "saved.safetensors"
    save_quantized(quantize_model(tiny_gpt2(), embeddings=True), saved)
    wrong = make(saved, tmp_path / "wrong.safetensors")
    model = tiny_gpt2(seed=1)
    modules, state = snapshot(model)
    with pytest.raises(ValueError, match=message):
        load_quantized(model, wrong)
    assert dict(model.named_modules()) == modules
    after = model.state_dict()
    assert after.keys() == state.keys()
    assert all(torch.equal(after[name], state[name]) for name in state)


def test_a_file_of_another_model_is_refused(tmp_path):
    path = tmp_path / "llama.safetensors"
    save_quantized(quantize_model(tiny_llama()), path)
    with pytest.raises(ValueError, match="the model has no module model.layers.0"):
        load_quantized(tiny_gpt2(), path)
    config = tiny_gpt2().config
    config.n_embd = 32
    with pytest.raises(ValueError, match="maps 32 to 96 features"):
        path = tmp_path / "gpt2.safetensors"
        save_quantized(quantize_model(transformers.GPT2LMHeadModel(config)), path)
        load_quantized(tiny_gpt2(), path)


def test_the_usual_call_with_autograd_on_works_and_backward_names_the_layer(
    model_kind, token_ids
):
    model = quantize_model(MODELS[model_kind](), 4, 32)
    output = model(token_ids, labels=token_ids)
    assert output.loss.requires_grad
    with pytest.raises(RuntimeError, match="QuantizedLinear.*has no backward"):
        output.loss.backward()


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16])
def test_a_quantized_model_moved_to_another_dtype_keeps_its_codes(
    model_kind, token_ids, dtype
):
    model = quantize_model(MODELS[model_kind](), 8, embeddings=True)
    codes = {
        name: t.clone() for name, t in model.state_dict().items() if "codes" in name
    }
    with torch.no_grad():
        expected = model(token_ids).logits
        model.to(dtype)
        logits = model(token_ids).logits
    assert logits.dtype == dtype
    state = model.state_dict()
    assert all(torch.equal(state[name], tensor) for name, tensor in codes.items())
    assert all(
        state[name].dtype == torch.float32 for name in state if name.endswith("scales")
    )
    error = (logits.float() - expected).abs().max()
    assert error <= 0.05 * expected.abs().max()
