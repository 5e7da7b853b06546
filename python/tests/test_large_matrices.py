"""Matrices of 2**31 entries or more, which the package hands to the module
as they are: num_rows and bytes_per_row fit int32, the entry offsets do not.
About 10 GiB of memory at most; selected with `-m large`."""

import numpy as np
import pytest

import quantization_kernels_parallel as qkp
import references as ref

pytestmark = pytest.mark.large

CHUNK = 2**24  # entries compared with the reference at a time
PERIOD = 2**20 + 7  # the input pattern's period, prime to every row length


def fill_with_pattern(matrix):
    """Repeats a fixed random block over the matrix, chunk by chunk, so that
    every row holds different bytes without a second matrix in memory."""
    block = (
        np.random.default_rng(2**31)
        .integers(0, 256, size=PERIOD, dtype=np.uint8)
        .view(matrix.dtype)
    )
    flat = matrix.reshape(-1)
    for start in range(0, flat.size, CHUNK):
        stop = min(start + CHUNK, flat.size)
        flat[start:stop] = block[np.arange(start, stop) % PERIOD]


def assert_matches_in_chunks(result, expected_of, num_rows, width, out_per_in):
    """Compares rows chunk by chunk: expected_of(row, begin, end) gives the
    reference for input columns begin..end of that row."""
    for row in range(num_rows):
        for begin in range(0, width, CHUNK):
            end = min(begin + CHUNK, width)
            got = result[row, out_per_in * begin : out_per_in * end]
            expected = expected_of(row, begin, end)
            mismatch = np.flatnonzero(ref.bits(got) != ref.bits(expected))
            assert mismatch.size == 0, (
                f"row {row}, output column "
                f"{out_per_in * begin + mismatch[0]}: got "
                f"0x{int(ref.bits(got)[mismatch[0]]):08X}, expected "
                f"0x{int(ref.bits(expected)[mismatch[0]]):08X}"
            )


def test_int8_expansion_of_two_rows_past_2_to_the_30():
    num_rows, width = 2, 2**30 + 1
    weight = np.empty((num_rows, width), np.int8)
    fill_with_pattern(weight)
    scales = np.array([0.75, -3.0], np.float32)

    out = qkp.extract_int8_weight_to_float(weight, scales)

    assert_matches_in_chunks(
        out,
        lambda row, begin, end: ref.extract_int8_weight_to_float(
            weight[row : row + 1, begin:end], scales[row : row + 1]
        )[0],
        num_rows,
        width,
        1,
    )


def test_int4_expansion_to_2_to_the_31_floats():
    num_rows, width = 1, 2**30
    weight = np.empty((num_rows, width), np.uint8)
    fill_with_pattern(weight)
    scales = np.array([-0.5], np.float32)

    out = qkp.extract_int4_weight_to_float(weight, scales)

    assert out.shape == (1, 2**31)
    assert_matches_in_chunks(
        out,
        lambda row, begin, end: ref.extract_int4_weight_to_float(
            weight[row : row + 1, begin:end], scales[row : row + 1]
        )[0],
        num_rows,
        width,
        2,
    )


def test_packing_2_to_the_31_codes():
    codes = np.empty((1, 2**31), np.int8)
    fill_with_pattern(codes)

    packed = qkp.compress_int4_weight(codes)

    assert packed.shape == (1, 2**30)
    for begin in range(0, 2**30, CHUNK):
        expected = ref.compress_int4_weight(codes[:, 2 * begin : 2 * (begin + CHUNK)])
        got = packed[:, begin : begin + CHUNK].view(np.uint8)
        mismatch = np.flatnonzero(got != expected)
        assert mismatch.size == 0, (
            f"packed byte {begin + mismatch[0]}: got "
            f"0x{int(got.reshape(-1)[mismatch[0]]):02X}, expected "
            f"0x{int(expected.reshape(-1)[mismatch[0]]):02X}"
        )
