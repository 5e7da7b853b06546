"""PyTorch CPU tensors as inputs and as `out=`, without copies, and the
errors for tensors the kernels cannot use."""

import numpy as np
import pytest

import quantization_kernels_parallel as qkp
import references as ref

torch = pytest.importorskip("torch")


def int8_tensor(rng, shape):
    return torch.from_numpy(rng.integers(-128, 128, size=shape,
                                         dtype=np.int8))


def test_tensors_in_and_out_share_memory_and_out_is_returned():
    rng = np.random.default_rng(1)
    codes = torch.from_numpy(rng.integers(-8, 8, size=(33, 64),
                                          dtype=np.int8)).to(torch.uint8)
    scales = torch.rand(33, dtype=torch.float32)
    packed = torch.empty((33, 32), dtype=torch.uint8)
    out = torch.full((33, 64), -1.0)

    assert qkp.compress_int4_weight(codes, out=packed) is packed
    assert qkp.extract_int4_weight_to_float(packed, scales, out=out) is out

    expected = ref.extract_int4_weight_to_float(
        ref.compress_int4_weight(codes.numpy()), scales.numpy())
    np.testing.assert_array_equal(ref.bits(out.numpy()), ref.bits(expected))
    # The codes come back exactly: packing kept only their low nibbles.
    np.testing.assert_array_equal(
        (out / scales[:, None]).round().to(torch.int8).numpy(),
        codes.to(torch.int8).numpy())


def test_inputs_are_read_where_they_are():
    weight = int8_tensor(np.random.default_rng(2), (4, 8))
    assert np.shares_memory(qkp._as_array("weight", weight), weight.numpy())


def test_int8_expansion_of_a_tensor_matches_the_reference():
    rng = np.random.default_rng(3)
    weight = int8_tensor(rng, (41, 7))
    scales = torch.randn(41)

    result = qkp.extract_int8_weight_to_float(weight, scales)

    expected = ref.extract_int8_weight_to_float(weight.numpy(),
                                                scales.numpy())
    np.testing.assert_array_equal(ref.bits(result), ref.bits(expected))


class DLPackProducer:
    """Hands out a tensor through __dlpack__ and nothing else."""

    def __init__(self, tensor):
        self.tensor = tensor

    def __dlpack__(self, stream=None):
        return self.tensor.__dlpack__()

    def __dlpack_device__(self):
        return self.tensor.__dlpack_device__()


def test_dlpack_capsule_producer_is_an_input():
    weight = int8_tensor(np.random.default_rng(4), (3, 4))

    result = qkp.compress_int4_weight(DLPackProducer(weight))

    np.testing.assert_array_equal(
        ref.bits(result), ref.compress_int4_weight(weight.numpy()))


@pytest.mark.parametrize("tensor", [
    torch.zeros(2, 4, dtype=torch.int8, device="meta"),
    torch.zeros(2, 4, dtype=torch.bfloat16),
], ids=["meta_device", "bfloat16"])
def test_unreadable_dlpack_export_is_named(tensor):
    with pytest.raises(ValueError,
                       match="weight: NumPy cannot read its __dlpack__"):
        qkp.compress_int4_weight(DLPackProducer(tensor))


def spoil_weight(make):
    return lambda arguments: arguments.update(weight=make(arguments["weight"]))


def spoil_out(make):
    return lambda arguments: arguments.update(out=make(arguments["out"]))


@pytest.mark.parametrize("spoil, error, message", [
    (spoil_weight(lambda w: w.float().requires_grad_()),
     ValueError, r"weight requires grad.*weight\.detach\(\)"),
    (spoil_out(lambda o: o.requires_grad_()),
     ValueError, r"out requires grad"),
    (spoil_weight(lambda w: w.to(torch.bfloat16)),
     TypeError, r"weight has dtype torch\.bfloat16"),
    (spoil_weight(lambda w: w.to(torch.int16)),
     TypeError, r"weight must have dtype int8 or uint8, got int16"),
    (spoil_out(lambda o: o.to(torch.float16)),
     TypeError, r"out must have dtype float32, got float16"),
    (spoil_weight(lambda w: w.to("meta")),
     ValueError, r"weight must be a CPU tensor, got one on meta"),
    (spoil_out(lambda o: torch.empty_like(o, device="meta")),
     ValueError, r"out must be a CPU tensor"),
    (spoil_weight(lambda w: w.t()),
     ValueError, r"weight must be C-contiguous"),
    (spoil_out(lambda o: o.t().contiguous().t()),
     ValueError, r"out must be C-contiguous"),
], ids=["requires_grad", "out_requires_grad", "bfloat16", "int16",
        "out_float16", "weight_meta", "out_meta", "transposed",
        "out_transposed"])
def test_unusable_tensor_is_named(spoil, error, message):
    arguments = {"weight": int8_tensor(np.random.default_rng(5), (4, 4)),
                 "scales": torch.ones(4), "out": torch.zeros(4, 8)}
    spoil(arguments)
    with pytest.raises(error, match=message):
        qkp.extract_int4_weight_to_float(**arguments)
