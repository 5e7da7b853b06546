"""Scales per group of columns: quantize_int8 and quantize_int4 with a group
size, and the expansion kernels taking (rows, groups) scales."""

import numpy as np
import pytest

import quantization_kernels_parallel as qkp
import references as ref
from test_quantize import LEVELS, check_within_half_a_scale, reference_quantize

QUANTIZE = {"int8": qkp.quantize_int8, "int4": qkp.quantize_int4}
EXPAND = {
    "int8": (qkp.extract_int8_weight_to_float, ref.extract_int8_weight_to_float),
    "int4": (qkp.extract_int4_weight_to_float, ref.extract_int4_weight_to_float),
}


def weight_with_group_magnitudes(rng, num_rows, columns, group_size):
    """Normal weights whose groups lie decades apart, so that a row's scale
    and its groups' scales differ."""
    groups = columns // group_size
    magnitudes = 10.0 ** rng.integers(-20, 20, (num_rows, groups))
    weight = rng.standard_normal((num_rows, columns))
    weight *= np.repeat(magnitudes, group_size, axis=1)
    return weight.astype(np.float32)


def codes_of(kind, stored):
    """One code per byte, from the plain reference."""
    if kind == "int8":
        return stored
    ones = np.ones(stored.shape[0], np.float32)
    return ref.extract_int4_weight_to_float(stored, ones).astype(np.int8)


GROUP_CASES = [  # (rows, columns, group size)
    (5, 64, 2),
    (7, 128, 32),
    (3, 192, 64),
    (4, 256, 128),
    (6, 96, 96),  # one group a row: as per row, with scales (rows, 1)
    (0, 64, 32),
    (3, 0, 2),
]


@pytest.mark.parametrize("kind", LEVELS)
@pytest.mark.parametrize("num_rows, columns, group_size", GROUP_CASES)
def test_each_group_is_quantized_as_a_row_of_its_own(
    kind, num_rows, columns, group_size
):
    rng = np.random.default_rng(num_rows * 1000 + columns + group_size)
    weight = weight_with_group_magnitudes(rng, num_rows, columns, group_size)
    groups = columns // group_size

    stored, scales = QUANTIZE[kind](weight, group_size=group_size)

    assert scales.shape == (num_rows, groups) and scales.dtype == np.float32
    as_rows = weight.reshape(-1, group_size)
    expected_codes, expected_scales = reference_quantize(as_rows, LEVELS[kind])
    codes = codes_of(kind, stored)
    np.testing.assert_array_equal(codes.reshape(-1, group_size), expected_codes)
    np.testing.assert_array_equal(
        ref.bits(scales.reshape(-1)), ref.bits(expected_scales)
    )
    # The same as quantizing the matrix reshaped, bit for bit.
    reshaped = QUANTIZE[kind](as_rows)
    np.testing.assert_array_equal(stored.reshape(-1, reshaped[0].shape[1]), reshaped[0])
    np.testing.assert_array_equal(ref.bits(scales.reshape(-1)), ref.bits(reshaped[1]))
    # Each group's largest weight takes the largest code: its own scale.
    nonzero = np.abs(as_rows).max(axis=1, initial=0) > 0
    largest_codes = np.abs(codes.reshape(-1, group_size)).max(axis=1, initial=0)
    assert np.all(largest_codes[nonzero] == LEVELS[kind])


@pytest.mark.parametrize("kind", LEVELS)
@pytest.mark.parametrize("num_rows, columns, group_size", GROUP_CASES)
def test_grouped_scales_expand_as_the_reshaped_matrix(
    kind, num_rows, columns, group_size
):
    rng = np.random.default_rng(columns + group_size)
    weight = weight_with_group_magnitudes(rng, num_rows, columns, group_size)
    stored, scales = QUANTIZE[kind](weight, group_size=group_size)
    expand, reference = EXPAND[kind]
    out = np.full((num_rows, columns), np.nan, np.float32)

    assert expand(stored, scales, out=out) is out

    rows_of_groups = stored.reshape(
        -1, group_size if kind == "int8" else group_size // 2
    )
    expected = reference(rows_of_groups, scales.reshape(-1)).reshape(out.shape)
    np.testing.assert_array_equal(ref.bits(out), ref.bits(expected))
    np.testing.assert_array_equal(ref.bits(expand(stored, scales)), ref.bits(out))
    # The promise, group by group, through the kernels.
    check_within_half_a_scale(
        weight.reshape(-1, group_size),
        codes_of(kind, stored).reshape(-1, group_size),
        scales.reshape(-1),
        out.reshape(-1, group_size),
    )


@pytest.mark.parametrize("kind", LEVELS)
def test_group_size_none_is_per_row(kind):
    weight = weight_with_group_magnitudes(np.random.default_rng(5), 4, 64, 16)

    grouped = QUANTIZE[kind](weight, group_size=None)
    per_row = QUANTIZE[kind](weight)

    assert grouped[1].shape == (4,)
    for got, want in zip(grouped, per_row):
        np.testing.assert_array_equal(ref.bits(got), ref.bits(want))


@pytest.mark.parametrize("kind", LEVELS)
@pytest.mark.parametrize(
    "group_size, error, message",
    [
        (
            0,
            ValueError,
            "group_size must be a positive even number that divides "
            "the 48 columns of weight, got 0",
        ),
        (-16, ValueError, "got -16"),
        (3, ValueError, "got 3"),
        (32, ValueError, "divides the 48 columns of weight, got 32"),
        (96, ValueError, "got 96"),
        (16.0, TypeError, "group_size must be an integer or None, got float"),
        ("16", TypeError, "group_size must be an integer or None, got str"),
    ],
    ids=[
        "zero",
        "negative",
        "odd",
        "not_dividing",
        "wider_than_a_row",
        "float",
        "text",
    ],
)
def test_bad_group_size_is_named(kind, group_size, error, message):
    weight = np.ones((2, 48), np.float32)
    with pytest.raises(error, match=message):
        QUANTIZE[kind](weight, group_size=group_size)


def test_int4_odd_columns_are_refused_before_the_group_size():
    with pytest.raises(ValueError, match="even number of columns .* got 5"):
        qkp.quantize_int4(np.ones((2, 5), np.float32), group_size=2)


def test_numpy_integer_group_size_is_taken():
    weight = weight_with_group_magnitudes(np.random.default_rng(6), 3, 64, 32)
    codes, scales = qkp.quantize_int8(weight, group_size=np.int64(32))
    assert scales.shape == (3, 2)


def test_tensor_in_gives_grouped_tensors():
    torch = pytest.importorskip("torch")
    weight = weight_with_group_magnitudes(np.random.default_rng(7), 4, 64, 32)

    packed, scales = qkp.quantize_int4(torch.from_numpy(weight), group_size=32)

    assert isinstance(packed, torch.Tensor) and isinstance(scales, torch.Tensor)
    assert tuple(scales.shape) == (4, 2)
    expected = qkp.quantize_int4(weight, group_size=32)
    np.testing.assert_array_equal(packed.numpy(), expected[0])
    np.testing.assert_array_equal(ref.bits(scales.numpy()), ref.bits(expected[1]))
    restored = qkp.extract_int4_weight_to_float(packed, scales)
    assert isinstance(restored, torch.Tensor) and tuple(restored.shape) == (4, 64)


def test_int8_groups_of_an_odd_number_of_columns_are_refused():
    codes = np.zeros((2, 9), np.int8)
    out = np.full((2, 9), 7.0, np.float32)
    with pytest.raises(ValueError, match="groups of an even number of columns"):
        qkp.extract_int8_weight_to_float(codes, np.ones((2, 3), np.float32), out=out)
    assert np.all(out == 7.0)
