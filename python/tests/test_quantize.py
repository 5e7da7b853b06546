"""quantize_int8 and quantize_int4: codes and scales against a plain
per-element reference, round trips through the kernels, the edge rows, and
torch's own arithmetic."""

import numpy as np
import pytest

import quantization_kernels_parallel as qkp
import references as ref

LEVELS = {"int8": 127, "int4": 7}
SMALLEST_FLOAT32 = np.float32(2.0**-149)


def reference_quantize(rows, levels):
    """One element at a time in float32 scalars; Python's round() rounds half
    to even."""
    codes = np.zeros(rows.shape, np.int8)
    scales = np.zeros(rows.shape[0], np.float32)
    for i, row in enumerate(rows):
        largest = np.float32(0)
        for weight in row:
            largest = max(largest, abs(weight))
        scale = np.float32(largest / np.float32(levels))
        if scale == 0 and largest > 0:
            scale = SMALLEST_FLOAT32
        scales[i] = scale
        for j, weight in enumerate(row):
            code = round(float(np.float32(weight / scale))) if scale else 0
            codes[i, j] = min(max(code, -levels), levels)
    return codes, scales


def quantize(kind, weight):
    """(codes one per byte, scales, restored floats) through the package."""
    if kind == "int8":
        codes, scales = qkp.quantize_int8(weight)
        restored = qkp.extract_int8_weight_to_float(codes, scales)
        return codes, scales, restored
    packed, scales = qkp.quantize_int4(weight)
    restored = qkp.extract_int4_weight_to_float(packed, scales)
    ones = np.ones(packed.shape[0], np.float32)
    codes = ref.extract_int4_weight_to_float(packed, ones).astype(np.int8)
    return codes, scales, restored


def edge_rows(width):
    """Rows that test the scale rule: zeros, signed zeros, ties, subnormals,
    a row whose scale underflows, magnitudes near float32's largest."""
    tiny = np.float32(1e-44)  # about 7 times the smallest subnormal
    rows = [
        np.zeros(width),
        np.full(width, -0.0),
        np.resize([127.0, 0.5, 1.5, 2.5, -0.5, -2.5, 126.5, -127.0], width),
        np.resize([7.0, 0.5, 1.5, 2.5, -0.5, -2.5, 6.5, -7.0], width),
        np.resize([tiny, -tiny, 0.0, 2 * SMALLEST_FLOAT32], width),
        np.resize([1e-38, -3e-39, 5e-40], width),
        np.resize([3e38, -1e38, 1.0], width),
    ]
    return np.array(rows, np.float32)


@pytest.mark.parametrize("kind", LEVELS)
@pytest.mark.parametrize("num_rows, width", [(1, 2), (7, 8), (41, 66), (0, 4), (3, 0)])
def test_codes_and_scales_match_the_plain_reference(kind, num_rows, width):
    rng = np.random.default_rng(num_rows * 100 + width)
    weight = (
        rng.standard_normal((num_rows, width))
        * 10.0 ** rng.integers(-30, 30, (num_rows, 1))
    ).astype(np.float32)
    if num_rows >= 7:
        weight[:7] = edge_rows(width)
    expected_codes, expected_scales = reference_quantize(weight, LEVELS[kind])

    codes, scales, restored = quantize(kind, weight)

    np.testing.assert_array_equal(ref.bits(scales), ref.bits(expected_scales))
    np.testing.assert_array_equal(codes, expected_codes)
    # The round trip: one float32 multiply per entry, within half a scale.
    exact = ref.extract_int8_weight_to_float(codes, scales)
    np.testing.assert_array_equal(ref.bits(restored), ref.bits(exact))
    finite = np.abs(weight) < 1e38  # 127 * (3e38 / 127) may round past it
    error = np.abs(restored.astype(np.float64) - weight)
    assert np.all((error <= 0.5 * (1 + 2**-20) * scales[:, None]) | ~finite)


@pytest.mark.parametrize(
    "kind, row, expected_codes, expected_scale",
    [
        (
            "int8",
            [127.0, 0.5, 1.5, 2.5, -0.5, -2.5, 126.5, -1.0],
            [127, 0, 2, 2, 0, -2, 126, -1],
            1.0,
        ),
        (
            "int4",
            [7.0, 0.5, 1.5, 2.5, -0.5, -2.5, 6.5, -7.0],
            [7, 0, 2, 2, 0, -2, 6, -7],
            1.0,
        ),
        ("int8", [0.0, -0.0, 0.0, 0.0], [0, 0, 0, 0], 0.0),
        ("int4", [0.0, -0.0, 0.0, 0.0], [0, 0, 0, 0], 0.0),
        ("int8", [2.0**-149, 0.0], [1, 0], 2.0**-149),
        ("int4", [-(2.0**-148), 2.0**-149], [-2, 1], 2.0**-149),
    ],
    ids=[
        "int8_ties",
        "int4_ties",
        "int8_zeros",
        "int4_zeros",
        "int8_underflow",
        "int4_underflow",
    ],
)
def test_stated_rounding_and_edge_scales(kind, row, expected_codes, expected_scale):
    codes, scales, restored = quantize(kind, np.array([row], np.float32))

    assert codes.tolist() == [expected_codes]
    assert ref.bits(scales).tolist() == ref.bits(np.float32([expected_scale])).tolist()
    assert not np.isnan(restored).any()


@pytest.mark.parametrize("kind", LEVELS)
@pytest.mark.parametrize(
    "bad, shown", [(np.nan, "nan"), (np.inf, "inf"), (-np.inf, "-inf")]
)
def test_non_finite_weight_names_its_row(kind, bad, shown):
    weight = np.ones((4, 6), np.float32)
    weight[2, 3] = bad
    function = qkp.quantize_int8 if kind == "int8" else qkp.quantize_int4

    with pytest.raises(ValueError, match=rf"weight row 2 holds {shown} \(column 3\)"):
        function(weight)


@pytest.mark.parametrize(
    "function, weight, error, message",
    [
        (
            qkp.quantize_int8,
            np.ones((2, 2), np.int8),
            TypeError,
            "float dtype, got int8",
        ),
        (qkp.quantize_int4, np.ones(4, np.float32), ValueError, "2-dimensional"),
        (
            qkp.quantize_int4,
            np.ones((2, 3), np.float32),
            ValueError,
            "even number of columns",
        ),
        (qkp.quantize_int8, [[1.0, 2.0], [3.0]], ValueError, "weight cannot be read"),
    ],
    ids=["integer_weights", "one_dimensional", "odd_width", "ragged"],
)
def test_unusable_weight_is_named(function, weight, error, message):
    with pytest.raises(error, match=message):
        function(weight)


@pytest.mark.parametrize("kind", LEVELS)
def test_other_float_dtypes_are_rounded_to_float32_first(kind):
    weight = np.random.default_rng(23).standard_normal((5, 8))
    function = qkp.quantize_int8 if kind == "int8" else qkp.quantize_int4

    for got, expected in zip(function(weight), function(weight.astype(np.float32))):
        np.testing.assert_array_equal(ref.bits(got), ref.bits(expected))
    for got, expected in zip(
        function(weight.astype(np.float16)),
        function(weight.astype(np.float16).astype(np.float32)),
    ):
        np.testing.assert_array_equal(ref.bits(got), ref.bits(expected))


class TestWithTorch:
    @pytest.fixture(autouse=True)
    def import_torch(self):
        self.torch = pytest.importorskip("torch")

    @pytest.mark.parametrize("kind", LEVELS)
    def test_tensor_in_gives_tensors_with_the_same_bits(self, kind):
        torch = self.torch
        weight = np.random.default_rng(29).standard_normal((9, 16)).astype(np.float32)
        function = qkp.quantize_int8 if kind == "int8" else qkp.quantize_int4

        from_tensor = function(torch.from_numpy(weight))

        assert all(type(part) is torch.Tensor for part in from_tensor)
        for got, expected in zip(from_tensor, function(weight)):
            np.testing.assert_array_equal(ref.bits(got.numpy()), ref.bits(expected))

    @pytest.mark.parametrize("kind", LEVELS)
    def test_torch_arithmetic_gives_the_same_bits(self, kind):
        # torch's own symmetric quantization, written as a torch user would;
        # it agrees wherever no row is zero and no scale underflows.
        torch = self.torch
        levels = LEVELS[kind]
        weight = torch.randn(64, 96, generator=torch.Generator().manual_seed(31))
        weight[3] *= 1e-30
        weight[5] *= 1e30
        weight[7, ::2] = 0.0

        scales = weight.abs().amax(dim=1) / levels
        codes = torch.round(weight / scales[:, None]).clamp(-levels, levels)
        codes = codes.to(torch.int8)

        got_codes, got_scales, _ = quantize(kind, weight)
        np.testing.assert_array_equal(ref.bits(got_scales), ref.bits(scales.numpy()))
        np.testing.assert_array_equal(got_codes, codes.numpy())

    def test_bfloat16_weights_are_accepted(self):
        torch = self.torch
        weight = torch.randn(4, 8).to(torch.bfloat16)
        codes, scales = qkp.quantize_int8(weight)
        expected_codes, expected_scales = qkp.quantize_int8(weight.float())
        assert torch.equal(codes, expected_codes)
        assert torch.equal(scales, expected_scales)
