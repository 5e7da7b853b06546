"""PyTorch CPU tensors as inputs and as `out=`, without copies, and the
errors for tensors the kernels cannot use."""

import numpy as np
import pytest

import quantization_kernels_parallel as qkp
import references as ref
from wrappers import DLPackOnly

torch = pytest.importorskip("torch")


def int8_tensor(rng, shape):
    return torch.from_numpy(rng.integers(-128, 128, size=shape, dtype=np.int8))


def test_tensors_in_and_out_share_memory_and_out_is_returned():
    rng = np.random.default_rng(1)
    codes = torch.from_numpy(rng.integers(-8, 8, size=(33, 64), dtype=np.int8)).to(
        torch.uint8
    )
    scales = torch.rand(33, dtype=torch.float32)
    packed = torch.empty((33, 32), dtype=torch.uint8)
    out = torch.full((33, 64), -1.0)

    assert qkp.compress_int4_weight(codes, out=packed) is packed
    assert qkp.extract_int4_weight_to_float(packed, scales, out=out) is out

    expected = ref.extract_int4_weight_to_float(
        ref.compress_int4_weight(codes.numpy()), scales.numpy()
    )
    np.testing.assert_array_equal(ref.bits(out.numpy()), ref.bits(expected))
    # The codes come back exactly: packing kept only their low nibbles.
    np.testing.assert_array_equal(
        (out / scales[:, None]).round().to(torch.int8).numpy(),
        codes.to(torch.int8).numpy(),
    )


def test_inputs_are_read_where_they_are():
    weight = int8_tensor(np.random.default_rng(2), (4, 8))
    assert np.shares_memory(qkp._arguments.as_array("weight", weight), weight.numpy())


KERNEL_CALLS = {
    "compress_int4_weight": lambda weight, scales: qkp.compress_int4_weight(weight),
    "extract_int8_weight_to_float": qkp.extract_int8_weight_to_float,
    "extract_int4_weight_to_float": qkp.extract_int4_weight_to_float,
}
REFERENCES = {
    "compress_int4_weight": lambda weight, scales: ref.compress_int4_weight(weight),
    "extract_int8_weight_to_float": ref.extract_int8_weight_to_float,
    "extract_int4_weight_to_float": ref.extract_int4_weight_to_float,
}


# Which inputs are tensors: any one makes the result a tensor.
@pytest.mark.parametrize("tensors", ["both", "weight", "scales"])
@pytest.mark.parametrize("kernel", KERNEL_CALLS)
def test_tensor_inputs_give_a_tensor_that_owns_its_memory(kernel, tensors):
    if kernel == "compress_int4_weight" and tensors == "scales":
        pytest.skip("compress_int4_weight takes no scales")
    rng = np.random.default_rng(3)
    weight = rng.integers(-128, 128, size=(41, 8), dtype=np.int8)
    scales = rng.standard_normal(41).astype(np.float32)
    expected = REFERENCES[kernel](weight, scales)
    if tensors in ("both", "weight"):
        weight = torch.from_numpy(weight)
    if tensors in ("both", "scales"):
        scales = torch.from_numpy(scales)

    result = KERNEL_CALLS[kernel](weight, scales)

    assert type(result) is torch.Tensor
    assert result.dtype == (
        torch.int8 if kernel == "compress_int4_weight" else torch.float32
    )
    # Its own storage: no NumPy array behind it that could be resized away.
    assert result._base is None and result.is_contiguous()
    np.testing.assert_array_equal(
        ref.bits(result.numpy()), ref.bits(expected.view(result.numpy().dtype))
    )


def test_packed_tensor_keeps_the_codes_dtype():
    codes = torch.tensor([[1, 15, 9, 7]], dtype=torch.uint8)
    packed = qkp.compress_int4_weight(codes)
    assert packed.dtype == torch.uint8 and packed.tolist() == [[0x1F, 0x97]]


def test_dlpack_capsule_producer_is_an_input():
    weight = int8_tensor(np.random.default_rng(4), (3, 4))

    result = qkp.compress_int4_weight(DLPackOnly(weight))

    np.testing.assert_array_equal(
        ref.bits(result), ref.compress_int4_weight(weight.numpy())
    )


@pytest.mark.parametrize(
    "tensor",
    [
        torch.zeros(2, 4, dtype=torch.int8, device="meta"),
        torch.zeros(2, 4, dtype=torch.bfloat16),
    ],
    ids=["meta_device", "bfloat16"],
)
def test_unreadable_dlpack_export_is_named(tensor):
    with pytest.raises(ValueError, match="weight: NumPy cannot read its __dlpack__"):
        qkp.compress_int4_weight(DLPackOnly(tensor))


def spoil_weight(make):
    return lambda arguments: arguments.update(weight=make(arguments["weight"]))


def spoil_out(make):
    return lambda arguments: arguments.update(out=make(arguments["out"]))


@pytest.mark.parametrize(
    "spoil, error, message",
    [
        (
            spoil_weight(lambda w: w.float().requires_grad_()),
            ValueError,
            r"weight requires grad.*weight\.detach\(\)",
        ),
        (spoil_out(lambda o: o.requires_grad_()), ValueError, r"out requires grad"),
        (
            spoil_weight(lambda w: w.to(torch.bfloat16)),
            TypeError,
            r"weight has dtype torch\.bfloat16, which NumPy cannot view",
        ),
        (
            spoil_weight(lambda w: w.to(torch.int16)),
            TypeError,
            r"weight must have dtype int8 or uint8, got int16",
        ),
        (
            spoil_out(lambda o: o.to(torch.float16)),
            TypeError,
            r"out must have dtype float32, got float16",
        ),
        (
            spoil_weight(lambda w: w.to("meta")),
            ValueError,
            r"weight must be a CPU tensor, got one on meta",
        ),
        (
            spoil_out(lambda o: torch.empty_like(o, device="meta")),
            ValueError,
            r"out must be a CPU tensor",
        ),
        (spoil_weight(lambda w: w.t()), ValueError, r"weight must be C-contiguous"),
        (
            spoil_out(lambda o: o.t().contiguous().t()),
            ValueError,
            r"out must be C-contiguous",
        ),
        (
            spoil_weight(torch._neg_view),
            ValueError,
            r"weight is a lazy neg view .*weight\.resolve_neg\(\)",
        ),
        (
            spoil_out(torch._neg_view),
            ValueError,
            r"out is a lazy neg view .*out\.copy_\(result\)",
        ),
        (
            spoil_weight(lambda w: w.to_sparse()),
            ValueError,
            r"weight must be a dense \(strided\) tensor, got layout "
            r"torch\.sparse_coo; pass weight\.to_dense\(\)",
        ),
        (
            spoil_out(lambda o: o.to_sparse()),
            ValueError,
            r"out must be a dense \(strided\) tensor, got layout torch\.sparse_coo",
        ),
    ],
    ids=[
        "requires_grad",
        "out_requires_grad",
        "bfloat16",
        "int16",
        "out_float16",
        "weight_meta",
        "out_meta",
        "transposed",
        "out_transposed",
        "negative_bit",
        "out_negative_bit",
        "sparse_coo",
        "out_sparse",
    ],
)
def test_unusable_tensor_is_named(spoil, error, message):
    arguments = {
        "weight": int8_tensor(np.random.default_rng(5), (4, 4)),
        "scales": torch.ones(4),
        "out": torch.zeros(4, 8),
    }
    spoil(arguments)
    with pytest.raises(error, match=message):
        qkp.extract_int4_weight_to_float(**arguments)


# Tensors as `out` of extract_int4_weight_to_float with a (4, 4) weight, and
# what the refusal must say besides what `out` must be.
OUT_TENSOR_REFUSALS = [
    (
        "bfloat16",
        lambda: torch.empty(4, 8, dtype=torch.bfloat16),
        TypeError,
        ["out must have dtype float32, got bfloat16", "out.copy_(result)"],
    ),
    (
        "parameter_transposed",
        lambda: torch.nn.Linear(4, 8).weight.t(),
        ValueError,
        [
            "out requires grad, which the kernels do not track; out must be "
            "C-contiguous, got strides (1, 4)",
            "pass out.detach()",
            "out.copy_(result)",
        ],
    ),
    (
        "wrong_shape_and_dtype",
        lambda: torch.empty(8, 4, dtype=torch.float64),
        TypeError,
        ["got float64; out must have shape (4, 8), got (8, 4)"],
    ),
    (
        "meta",
        lambda: torch.empty(4, 8, device="meta"),
        ValueError,
        ["out must be a CPU tensor, got one on meta", "out.copy_(result)"],
    ),
    (
        "sparse",
        lambda: torch.zeros(4, 8).to_sparse(),
        ValueError,
        ["got layout torch.sparse_coo", "out.copy_(result)"],
    ),
]


@pytest.mark.parametrize(
    "make_out, error, fragments",
    [row[1:] for row in OUT_TENSOR_REFUSALS],
    ids=[row[0] for row in OUT_TENSOR_REFUSALS],
)
def test_out_tensor_refusal_says_what_out_must_be_and_what_to_pass(
    make_out, error, fragments
):
    weight = int8_tensor(np.random.default_rng(6), (4, 4))

    with pytest.raises(error) as raised:
        qkp.extract_int4_weight_to_float(weight, torch.ones(4), out=make_out())

    message = str(raised.value)
    for fragment in [
        "out must be a writable float32 tensor of shape (4, 8), C-contiguous: "
        "strides (8, 1) in elements",
        "pass torch.empty((4, 8), dtype=torch.float32)",
        *fragments,
    ]:
        assert fragment in message
