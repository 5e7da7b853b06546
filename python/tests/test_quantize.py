"""quantize_int8 and quantize_int4: codes and scales against a plain
per-element reference, round trips through the kernels, the edge rows, and
torch's own arithmetic."""

from fractions import Fraction

import numpy as np
import pytest

import quantization_kernels_parallel as qkp
import references as ref

LEVELS = {"int8": 127, "int4": 7}
SMALLEST_FLOAT32 = np.float32(2.0**-149)
LARGEST_FLOAT32 = np.finfo(np.float32).max
X_ABOVE_A_TIE = np.uint32(0x3D112245).view(np.float32)
BELOW_NEAREST_LARGEST_SCALE = np.nextafter(
    LARGEST_FLOAT32 / np.float32(127), np.float32(0)
)


def reference_scale(largest, levels):
    """The scale rule in exact arithmetic: the float32 nearest largest /
    levels, one float up while the largest weight would round past
    `levels`, one float down where `levels` times it overflows."""
    scale = np.float32(largest) / np.float32(levels)
    while largest > 0 and Fraction(float(largest)) >= (
        levels + Fraction(1, 2)
    ) * Fraction(float(scale)):
        scale = np.nextafter(scale, np.float32(np.inf))
    # Products from 2**128 - 2**103 up round to infinity.
    if Fraction(float(scale)) * levels >= 2**128 - 2**103:
        scale = np.nextafter(scale, np.float32(0))
    return scale


def reference_quantize(rows, levels):
    """One element at a time in fractions; round() on a Fraction rounds half
    to even."""
    codes = np.zeros(rows.shape, np.int8)
    scales = np.zeros(rows.shape[0], np.float32)
    for i, row in enumerate(rows):
        scales[i] = reference_scale(max(abs(row), default=np.float32(0)), levels)
        if scales[i]:
            for j, weight in enumerate(row):
                codes[i, j] = round(
                    Fraction(float(weight)) / Fraction(float(scales[i]))
                )
    return codes, scales


def check_within_half_a_scale(weight, codes, scales, restored):
    """code * scale within half a scale of its weight, and the restored float
    within that and one rounding. All in float64, where it is exact: the
    product has at most 8 + 24 significant bits, and the differences are of
    float32 values no more than a few binades apart."""
    weight = weight.astype(np.float64)
    scale = scales.astype(np.float64)[:, np.newaxis]
    assert np.all(np.abs(codes * scale - weight) <= scale / 2)
    one_rounding = np.spacing(np.abs(restored)).astype(np.float64) / 2
    assert np.all(np.abs(restored - weight) <= scale / 2 + one_rounding)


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
    # The round trip: one float32 multiply per entry.
    exact = ref.extract_int8_weight_to_float(codes, scales)
    np.testing.assert_array_equal(ref.bits(restored), ref.bits(exact))
    check_within_half_a_scale(weight, codes, scales, restored)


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
        # The nearest scale, 2**-149, would give codes 190 and 10.
        ("int8", [190 * 2.0**-149, 0.0], [95, 0], 2.0**-148),
        ("int4", [10 * 2.0**-149, 0.0], [5, 0], 2.0**-148),
        # x / scale rounds to 4.5 in float32; the exact quotient is above it.
        (
            "int8",
            [1.0, float(X_ABOVE_A_TIE)],
            [127, 5],
            np.float32(1) / np.float32(127),
        ),
        # 127 times the nearest scale overflows.
        ("int8", [LARGEST_FLOAT32, 1.0], [127, 0], BELOW_NEAREST_LARGEST_SCALE),
    ],
    ids=[
        "int8_ties",
        "int4_ties",
        "int8_zeros",
        "int4_zeros",
        "int8_underflow",
        "int4_underflow",
        "int8_subnormal_quotient",
        "int4_subnormal_quotient",
        "int8_rounded_quotient_on_a_tie",
        "int8_largest_float32",
    ],
)
def test_stated_rounding_and_edge_scales(kind, row, expected_codes, expected_scale):
    codes, scales, restored = quantize(kind, np.array([row], np.float32))

    assert codes.tolist() == [expected_codes]
    assert ref.bits(scales).tolist() == ref.bits(np.float32([expected_scale])).tolist()
    assert np.isfinite(restored).all()
    check_within_half_a_scale(np.array([row], np.float32), codes, scales, restored)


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


@pytest.mark.parametrize("kind", LEVELS)
def test_float64_beyond_float32_is_named_as_such(kind):
    weight = np.ones((3, 4))
    weight[1, 2] = 1e39
    function = qkp.quantize_int8 if kind == "int8" else qkp.quantize_int4

    with pytest.raises(
        ValueError,
        match=r"weight row 1 holds 1e\+39 \(column 2\), which exceeds float32",
    ):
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


def rows_near_ties(rng, num_rows, width, levels):
    """Random float32 rows whose entries sit on or within a few floats of a
    midpoint between two codes, and whose largest magnitude is the row's
    first entry, so that the scale is known before the row is made."""
    scales = (
        rng.uniform(0.5, 1.0, num_rows) * 2.0 ** rng.integers(-140, 120, num_rows)
    ).astype(np.float32)
    halves = rng.integers(-levels, levels, (num_rows, width)) + 0.5
    near = (halves * scales.astype(np.float64)[:, np.newaxis]).astype(np.float32)
    steps = rng.integers(-3, 4, (num_rows, width))
    for _ in range(3):
        near = np.where(steps > 0, np.nextafter(near, np.float32(np.inf)), near)
        near = np.where(steps < 0, np.nextafter(near, np.float32(-np.inf)), near)
        steps -= np.sign(steps)
    near[:, 0] = np.float32(levels) * scales
    return near


@pytest.mark.parametrize("kind", LEVELS)
def test_random_rows_near_ties_come_back_within_half_a_scale(kind):
    seed = 20261221
    rng = np.random.default_rng(seed)
    levels = LEVELS[kind]
    weight = np.concatenate(
        [
            rows_near_ties(rng, 1600, 1024, levels),
            (
                rng.standard_normal((400, 1024))
                * 2.0 ** rng.integers(-150, 120, (400, 1))
            ).astype(np.float32),
        ]
    )

    codes, scales, restored = quantize(kind, weight)

    check_within_half_a_scale(weight, codes, scales, restored)
    expected_codes, expected_scales = reference_quantize(weight[::100], levels)
    np.testing.assert_array_equal(codes[::100], expected_codes, f"seed {seed}")
    np.testing.assert_array_equal(ref.bits(scales[::100]), ref.bits(expected_scales))


def subnormal_rows(levels):
    """Rows whose largest magnitude is every multiple of 2**-149 up to 2**12
    of them, then a sample of the last subnormal binade: the quotient by
    `levels` is subnormal or underflows, and the row's other entries walk the
    codes below it."""
    multiples = np.concatenate(
        [np.arange(1, 2**12), np.linspace(2**22, 2**23 - 1, 512).astype(np.int64)]
    )
    largest = multiples * 2.0**-149
    fractions = np.linspace(-1.0, 1.0, 16)
    rows = largest[:, np.newaxis] * fractions[np.newaxis, :]
    rows[:, 0] = largest
    return rows.astype(np.float32)


@pytest.mark.parametrize("kind", LEVELS)
def test_subnormal_rows_take_a_scale_that_clamps_no_code(kind):
    weight = subnormal_rows(LEVELS[kind])

    codes, scales, restored = quantize(kind, weight)

    check_within_half_a_scale(weight, codes, scales, restored)
    assert np.all(np.abs(codes) <= LEVELS[kind])
    assert np.all(scales >= SMALLEST_FLOAT32)


class TestTorchInputKinds:
    """Tensors a caller of a quantize helper is likely to hold: parameters,
    tensors that require grad, lazy negations; and those that cannot be read."""

    @pytest.fixture(autouse=True)
    def import_torch(self):
        self.torch = pytest.importorskip("torch")

    @pytest.mark.parametrize("kind", LEVELS)
    @pytest.mark.parametrize("make", ["requires_grad", "parameter", "negated_view"])
    def test_readable_kinds_give_the_plain_tensor_results(self, kind, make):
        torch = self.torch
        plain = torch.randn(6, 8, generator=torch.Generator().manual_seed(37))
        given = {
            "requires_grad": lambda: plain.clone().requires_grad_(),
            "parameter": lambda: torch.nn.Parameter(plain.clone()),
            "negated_view": lambda: (-plain)._neg_view(),
        }[make]()
        function = qkp.quantize_int8 if kind == "int8" else qkp.quantize_int4
        expected = function(plain)

        results = function(given)

        for got, want in zip(results, expected):
            assert not got.requires_grad
            assert torch.equal(got, want)

    @pytest.mark.parametrize(
        "make, message",
        [
            (lambda torch: torch.ones(4, 4, device="meta"), "CPU tensor"),
            (lambda torch: torch.eye(4).to_sparse(), "dense"),
        ],
        ids=["meta", "sparse"],
    )
    def test_unreadable_kinds_are_named(self, make, message):
        with pytest.raises(ValueError, match=message):
            qkp.quantize_int8(make(self.torch))
