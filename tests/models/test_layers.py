"""QuantizedLinear and QuantizedEmbedding on their own: results against
float64 within the kernels' bound, shapes, dtypes, grad mode, conversions."""

import copy
import doctest
import math
import subprocess
import sys

import pytest
import torch

import quantization_kernels_parallel as qkp
import quantization_kernels_parallel.nn._convert
import quantization_kernels_parallel.nn._modules
from quantization_kernels_parallel.nn import QuantizedEmbedding, QuantizedLinear

from conftest import SOURCE_DIR

UNIT_ROUNDOFF = 2.0**-24


def expanded_weight(layer):
    expand = (
        qkp.extract_int8_weight_to_float
        if layer.bits == 8
        else qkp.extract_int4_weight_to_float
    )
    return expand(layer.codes, layer.scales)


def gamma(k):
    return k * UNIT_ROUNDOFF / (1 - k * UNIT_ROUNDOFF)


def random_linear(in_features, out_features, bias=True, seed=0):
    torch.manual_seed(seed)
    linear = torch.nn.Linear(in_features, out_features, bias=bias)
    with torch.no_grad():
        linear.weight.mul_(torch.linspace(0.01, 30.0, in_features))
    return linear


# bits, group size, in features, out features, bias
LAYOUTS = [
    (8, None, 200, 33, True),
    (8, 40, 200, 17, False),
    (4, None, 98, 9, True),
    (4, 32, 64, 40, True),
    (4, 2, 6, 5, False),
    (8, None, 1, 3, True),
]


def fused_reference(layer, x):
    """The header's evaluation, through the package's public function."""
    linear = qkp.int8_linear if layer.bits == 8 else qkp.int4_linear
    return linear(x, layer.codes, layer.scales, layer.bias)


def expanded_reference(layer, x):
    return torch.nn.functional.linear(x, expanded_weight(layer), layer.bias)


# Rows per thread that force each path of QuantizedLinear.forward.
PATHS = {
    "fused": ({8: 10**9, 4: 10**9}, fused_reference),
    "expanded": ({8: 0, 4: 0}, expanded_reference),
}


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("bits, group_size, in_features, out_features, bias", LAYOUTS)
def test_forward_is_the_expanded_weights_product_within_the_bound(
    monkeypatch, path, bits, group_size, in_features, out_features, bias
):
    rows_per_thread, reference = PATHS[path]
    monkeypatch.setattr(
        quantization_kernels_parallel.nn._modules,
        "EXPANSION_ROWS_PER_THREAD",
        rows_per_thread,
    )
    linear = random_linear(in_features, out_features, bias)
    layer = QuantizedLinear.from_linear(linear, bits=bits, group_size=group_size)
    x = torch.randn(7, in_features) * 3
    weight = expanded_weight(layer).double()
    exact = x.double() @ weight.T
    magnitude = x.double().abs() @ weight.abs().T
    if bias:
        exact += layer.bias.double()
        magnitude += layer.bias.double().abs()
    bound = gamma(math.ceil(in_features / 16) + 5) * magnitude
    y = layer(x)
    assert torch.equal(y, reference(layer, x))
    error = (y.double() - exact).abs()
    assert (error <= bound).all(), float((error - bound).max())
    if bits == 8:  # int4 fits its scales: test_int4_groups_fit_their_weights
        # The quantized weight is the float one to within half a scale.
        scales = layer.scales.reshape(out_features, -1)
        half_scale = scales.repeat_interleave(in_features // scales.shape[1], 1) / 2
        assert (
            (weight - linear.weight.double()).abs() <= half_scale * (1 + 2**-20)
        ).all()


def squared_errors_per_group(weight, expanded, group_size):
    size = group_size or weight.shape[1]
    error = expanded.double() - weight.to(torch.float32).double()
    return error.square().reshape(-1, size).sum(dim=1)


def max_based_int4_errors(weight, group_size):
    packed, scales = qkp.quantize_int4(weight, group_size=group_size)
    expanded = qkp.extract_int4_weight_to_float(packed, scales)
    return squared_errors_per_group(weight, expanded, group_size)


def int4_fixtures():
    torch.manual_seed(3)
    spread = torch.randn(24, 128) * torch.linspace(0.01, 30.0, 128)
    special = torch.randn(6, 64)
    special[0, :32] = 0  # a group of zeros
    special[1, :32] = torch.randn(32) * 1e-40  # subnormal weights
    special[2, :32] = torch.rand(32) * 3.4e38  # products near overflow
    special[3, :32] = torch.arange(32) % 3 - 1.0  # extremes of both signs
    return {
        "spread, g32": (spread, 32),
        "spread, per row": (spread, None),
        "special groups, g32": (special, 32),
        "float16, g8": (torch.randn(5, 16).half(), 8),
    }


@pytest.mark.parametrize("name", sorted(int4_fixtures()))
def test_int4_groups_fit_their_weights(name):
    """No group reproduces its weights worse than quantize_int4's max-based
    choice, the same on every run and team size, in its layout."""
    weight, group_size = int4_fixtures()[name]
    layer = QuantizedLinear.from_float(weight, bits=4, group_size=group_size)
    packed, scales = qkp.quantize_int4(weight, group_size=group_size)
    assert layer.codes.shape == packed.shape and layer.codes.dtype == torch.uint8
    assert layer.scales.shape == scales.shape
    errors = squared_errors_per_group(weight, expanded_weight(layer), group_size)
    baseline = max_based_int4_errors(weight, group_size)
    assert (errors <= baseline).all(), (errors - baseline).max()
    threads = torch.get_num_threads()
    try:
        torch.set_num_threads(1)
        again = QuantizedLinear.from_float(weight, bits=4, group_size=group_size)
    finally:
        torch.set_num_threads(threads)
    assert torch.equal(again.codes, layer.codes)
    assert torch.equal(again.scales, layer.scales)
    if name.startswith("spread"):  # the search pays on ordinary weights
        assert errors.sum() < 0.8 * baseline.sum()


def test_input_mean_squares_weight_each_groups_error():
    """With the inputs' mean squares, each group's error weighted by them is
    no more than the max-based choice's, and less in all than the
    unweighted fit's."""
    weight, group_size = int4_fixtures()["spread, g32"]
    torch.manual_seed(4)
    mean_squares = torch.exp(3 * torch.randn(128))  # a few features dominate

    def weighted_errors(layer):
        error = expanded_weight(layer).double() - weight.double()
        return (error.square() * mean_squares.double()).reshape(-1, 32).sum(dim=1)

    weighted = QuantizedLinear.from_float(
        weight, bits=4, group_size=group_size, input_mean_squares=mean_squares
    )
    unweighted = QuantizedLinear.from_float(weight, bits=4, group_size=group_size)
    packed, scales = qkp.quantize_int4(weight, group_size=group_size)
    max_based = QuantizedLinear.from_quantized(packed, scales, bits=4, group_size=32)
    errors = weighted_errors(weighted)
    assert (errors <= weighted_errors(max_based)).all()
    assert errors.sum() < 0.9 * weighted_errors(unweighted).sum()


@pytest.mark.parametrize(
    "mean_squares, bits, message",
    [
        (torch.ones(128), 8, "8 bits take none"),
        (torch.ones(64), 4, "of shape"),
        (torch.ones(128, dtype=torch.float64), 4, "float32"),
        (torch.full((128,), -1.0), 4, ">= 0"),
        (torch.full((128,), float("nan")), 4, ">= 0"),
    ],
)
def test_input_mean_squares_that_do_not_fit_are_refused(mean_squares, bits, message):
    with pytest.raises(ValueError, match=message):
        QuantizedLinear.from_float(
            torch.randn(4, 128), bits=bits, input_mean_squares=mean_squares
        )


@pytest.mark.parametrize("sign", [1.0, -1.0])
def test_int4_uses_code_minus_8_on_the_side_of_the_largest_weight(sign):
    """Weights that are the 16 codes times 0.25 come back exactly, whichever
    sign the largest one has; the max-based choice cannot hold them."""
    weight = sign * 0.25 * torch.arange(-8.0, 8.0).repeat(3, 2)
    layer = QuantizedLinear.from_float(weight, bits=4, group_size=16)
    assert torch.equal(expanded_weight(layer), weight)
    assert torch.equal(layer.scales, torch.full((3, 2), sign * 0.25))
    assert (max_based_int4_errors(weight, 16) > 0).all()
    table = QuantizedEmbedding.from_float(weight, bits=4, group_size=16)
    assert torch.equal(expanded_weight(table), weight)


@pytest.mark.parametrize("bits, group_size", [(8, None), (4, 32)])
def test_the_path_changes_at_the_measured_rows_per_thread(bits, group_size):
    layer = QuantizedLinear.from_linear(random_linear(64, 24), bits, group_size)
    per_thread = quantization_kernels_parallel.nn._modules.EXPANSION_ROWS_PER_THREAD
    threshold = per_thread[bits] * torch.get_num_threads()
    x = torch.randn(threshold, 64)
    assert torch.equal(layer(x[:-1]), fused_reference(layer, x[:-1]))
    assert torch.equal(layer(x), expanded_reference(layer, x))


def replace_codes(layer, other):
    layer.codes = other.codes.clone()


def swap_codes_storage(layer, other):
    layer.codes.data = other.codes.clone()


def load_state(layer, other):
    layer.load_state_dict(other.state_dict())


@pytest.mark.parametrize("change", [replace_codes, swap_codes_storage, load_state])
def test_forward_follows_buffers_changed_after_a_call(change):
    layer = QuantizedLinear.from_linear(random_linear(32, 8, seed=1))
    other = QuantizedLinear.from_linear(random_linear(32, 8, seed=2))
    x = torch.randn(2, 32)
    before = layer(x)
    change(layer, other)
    assert torch.equal(layer(x), fused_reference(layer, x))
    assert not torch.equal(layer(x), before)


@pytest.mark.parametrize(
    "name, tensor",
    [
        ("codes", torch.zeros(8, 16, dtype=torch.int8)),
        ("scales", torch.ones(8, dtype=torch.float64)),
        ("bias", torch.zeros(16)[::2]),
    ],
)
def test_forward_refuses_buffers_replaced_by_unfit_ones(name, tensor):
    layer = QuantizedLinear.from_linear(random_linear(32, 8))
    x = torch.randn(2, 32)
    layer(x)
    setattr(layer, name, tensor)
    with pytest.raises(ValueError, match=f"QuantizedLinear: {name} must be"):
        layer(x)


def test_a_deep_copy_computes_on_its_own_buffers():
    layer = QuantizedLinear.from_linear(random_linear(32, 8))
    x = torch.randn(2, 32)
    expected = layer(x)
    copied = copy.deepcopy(layer)
    layer.codes.zero_()
    assert torch.equal(copied(x), expected)


@pytest.mark.parametrize("leading", [(), (5,), (2, 3), (0,), (2, 0), (1, 1, 4)])
def test_any_leading_dimensions(leading):
    layer = QuantizedLinear.from_linear(random_linear(64, 12), bits=4, group_size=32)
    x = torch.randn(*leading, 64)
    y = layer(x)
    assert y.shape == (*leading, 12)
    rows = x.reshape(-1, 64)
    if rows.shape[0]:
        assert torch.equal(y.reshape(-1, 12), layer(rows))
        assert torch.equal(y.reshape(-1, 12)[-1], layer(rows[-1]))


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16, torch.float64])
def test_other_float_dtypes_are_computed_in_float32_and_returned_as_given(dtype):
    layer = QuantizedLinear.from_linear(random_linear(32, 8))
    x = torch.randn(3, 32).to(dtype)
    y = layer(x)
    assert y.dtype == dtype
    assert torch.equal(y, layer(x.float()).to(dtype))


@pytest.mark.parametrize(
    "x, error",
    [
        (torch.ones(2, 32, dtype=torch.int64), TypeError),
        (torch.ones(2, 31), ValueError),
        (torch.tensor(1.0), ValueError),
    ],
)
def test_bad_inputs_are_refused(x, error):
    layer = QuantizedLinear.from_linear(random_linear(32, 8))
    with pytest.raises(error, match="QuantizedLinear takes"):
        layer(x)


@pytest.mark.parametrize(
    "bits, group_size, in_features, message",
    [
        (3, None, 32, "bits must be 8 or 4"),
        (8, 24, 32, "group_size 24 does not divide"),
        (8, 5, 40, "group_size must be even"),
        (4, None, 33, "even number of input features"),
        (8, 0, 32, "positive int"),
        (8, True, 32, "positive int"),
    ],
)
def test_layouts_that_do_not_fit_are_refused(bits, group_size, in_features, message):
    with pytest.raises(ValueError, match=message):
        QuantizedLinear.from_linear(
            random_linear(in_features, 4), bits=bits, group_size=group_size
        )


def test_forward_works_with_autograd_and_only_a_backward_through_it_fails():
    layer = QuantizedLinear.from_linear(random_linear(16, 16))
    head = torch.nn.Linear(16, 2)
    x = torch.randn(4, 16)
    # A float layer trained on the quantized layer's output: its backward
    # never reaches the quantized layer.
    head(layer(x)).sum().backward()
    assert head.weight.grad is not None
    tracked = torch.randn(4, 16, requires_grad=True)
    y = layer(tracked)
    assert y.requires_grad
    assert torch.equal(y.detach(), layer(tracked.detach()))
    with pytest.raises(RuntimeError, match="QuantizedLinear.*has no backward"):
        y.sum().backward()


@pytest.mark.parametrize(
    "convert, dtype",
    [
        (lambda m: m.half(), torch.float16),
        (lambda m: m.bfloat16(), torch.bfloat16),
        (lambda m: m.to(torch.float16), torch.float16),
        (lambda m: m.double(), torch.float64),
        (lambda m: m.float(), torch.float32),
    ],
)
def test_dtype_conversions_keep_codes_scales_and_bias(convert, dtype):
    layer = QuantizedLinear.from_linear(random_linear(32, 8), bits=4, group_size=16)
    table = QuantizedEmbedding.from_embedding(torch.nn.Embedding(10, 32))
    model = torch.nn.ModuleDict({"layer": layer, "table": table})
    before = {name: tensor.clone() for name, tensor in model.state_dict().items()}
    x = torch.randn(3, 32)
    y = layer(x)
    assert convert(model) is model
    for name, tensor in model.state_dict().items():
        assert tensor.dtype == before[name].dtype and torch.equal(tensor, before[name])
    assert torch.equal(layer(x.to(dtype)), layer(x.to(dtype).float()).to(dtype))
    assert torch.equal(layer(x), y)
    assert table(torch.tensor([1, 2])).dtype == dtype


@pytest.mark.parametrize("bits, group_size", [(8, None), (8, 4), (4, None), (4, 8)])
def test_embedding_expands_the_rows_asked_for(bits, group_size):
    torch.manual_seed(0)
    embedding = torch.nn.Embedding(50, 16, padding_idx=3)
    table = QuantizedEmbedding.from_embedding(embedding, bits, group_size)
    whole = expanded_weight(table)
    if bits == 8:
        assert ((whole - embedding.weight).abs() <= table.scales.max() / 2).all()
    else:
        errors = squared_errors_per_group(embedding.weight, whole, group_size)
        assert (errors <= max_based_int4_errors(embedding.weight, group_size)).all()
    for indices in (torch.tensor([[4, 49, 4], [0, 3, 17]]), torch.tensor(7)):
        rows = table(indices)
        assert rows.shape == (*indices.shape, 16)
        assert torch.equal(rows, whole[indices])
    assert table(torch.tensor([5, 1], dtype=torch.int32)).shape == (2, 16)
    assert table(torch.zeros(0, 4, dtype=torch.int64)).shape == (0, 4, 16)
    assert "padding_idx=3" in repr(table)
    with pytest.raises(IndexError):
        table(torch.tensor([50]))
    with pytest.raises(TypeError, match="integer indices"):
        table(torch.tensor([1.0]))


def test_a_layer_made_from_a_tables_codes_shares_them():
    table = QuantizedEmbedding.from_embedding(torch.nn.Embedding(12, 8), 4, 4)
    head = QuantizedLinear.from_quantized(
        table.codes, table.scales, bits=4, group_size=4
    )
    assert head.codes is table.codes and head.scales is table.scales
    assert (head.in_features, head.out_features) == (8, 12)
    x = torch.randn(2, 8)
    assert torch.allclose(head(x), x @ expanded_weight(table).T, atol=1e-5)


def test_from_quantized_checks_the_tensors():
    codes = torch.zeros(4, 8, dtype=torch.int8)
    with pytest.raises(ValueError, match="scales must be torch.float32 of shape"):
        QuantizedLinear.from_quantized(codes, torch.zeros(4, dtype=torch.float64))
    with pytest.raises(
        ValueError, match=r"codes must be torch.uint8 of shape \(4, 8\)"
    ):
        QuantizedLinear.from_quantized(codes, torch.zeros(4), bits=4)
    with pytest.raises(ValueError, match=r"bias must be torch.float32 of shape \(4,\)"):
        QuantizedLinear.from_quantized(codes, torch.zeros(4), torch.zeros(5))


def test_state_dict_round_trip_into_an_empty_layer():
    layer = QuantizedLinear.from_linear(random_linear(32, 8), bits=4, group_size=16)
    empty = QuantizedLinear(32, 8, bits=4, group_size=16)
    empty.load_state_dict(layer.state_dict())
    x = torch.randn(3, 32)
    assert torch.equal(empty(x), layer(x))
    assert list(dict(empty.named_parameters())) == []


@pytest.mark.parametrize(
    "code, expected",
    [
        (
            "import sys, quantization_kernels_parallel\n"
            "assert 'torch' not in sys.modules",
            "",
        ),
        (
            "import sys\nsys.modules['torch'] = None\n"
            "import quantization_kernels_parallel.nn",
            "quantization_kernels_parallel.nn needs PyTorch",
        ),
    ],
)
def test_only_the_nn_module_needs_torch(code, expected):
    result = subprocess.run(
        [sys.executable, "-c", code],
        cwd=SOURCE_DIR,
        env={"PYTHONPATH": f"{SOURCE_DIR}/python", "PATH": "/usr/bin:/bin"},
        capture_output=True,
        text=True,
    )
    assert (result.returncode == 0) == (not expected), result.stderr
    assert expected in result.stderr


@pytest.mark.parametrize(
    "module",
    [
        quantization_kernels_parallel.nn._modules,
        quantization_kernels_parallel.nn._convert,
    ],
)
def test_docstring_examples_run(module):
    failed, attempted = doctest.testmod(module, extraglobs={"torch": torch})
    assert attempted > 0 and failed == 0
