"""Plain NumPy versions of the three kernels, for bit-for-bit comparison.

The codes come from lookup tables written out as the formats define them,
not from the shifts and masks a kernel would use, so a slip in the kernel's
arithmetic cannot hide in the reference too.
"""

import numpy as np

# Signed value of each 4-bit nibble: 0x0..0x7 stand for 0..7 and 0x8..0xF
# for -8..-1.
INT4_CODE_OF_NIBBLE = np.array(
    [0, 1, 2, 3, 4, 5, 6, 7, -8, -7, -6, -5, -4, -3, -2, -1], np.int8
)

# For every byte value 0x00..0xFF: its high nibble, its low nibble, and its
# value as a signed int8 (0x80..0xFF stand for -128..-1).
HIGH_NIBBLE_OF_BYTE = np.repeat(np.arange(16, dtype=np.uint8), 16)
LOW_NIBBLE_OF_BYTE = np.tile(np.arange(16, dtype=np.uint8), 16)
INT8_CODE_OF_BYTE = np.concatenate([np.arange(0, 128), np.arange(-128, 0)]).astype(
    np.int8
)


def _byte_values(array):
    """Each byte of an int8 or uint8 array as an index 0..255."""
    return np.ascontiguousarray(array).view(np.uint8).astype(np.intp)


def compress_int4_weight(weight):
    """Packed bytes (uint8) of an unpacked matrix, int8 or uint8."""
    low = LOW_NIBBLE_OF_BYTE[_byte_values(weight)]
    return (low[:, 0::2] * 16 + low[:, 1::2]).astype(np.uint8)


# Special scales overflow and make NaNs on purpose.
@np.errstate(over="ignore", invalid="ignore")
def extract_int8_weight_to_float(weight, scales):
    codes = INT8_CODE_OF_BYTE[_byte_values(weight)]
    return codes.astype(np.float32) * scales[:, np.newaxis]


@np.errstate(over="ignore", invalid="ignore")
def extract_int4_weight_to_float(weight, scales):
    byte = _byte_values(weight)
    codes = np.empty((byte.shape[0], 2 * byte.shape[1]), np.int8)
    codes[:, 0::2] = INT4_CODE_OF_NIBBLE[HIGH_NIBBLE_OF_BYTE[byte]]
    codes[:, 1::2] = INT4_CODE_OF_NIBBLE[LOW_NIBBLE_OF_BYTE[byte]]
    return codes.astype(np.float32) * scales[:, np.newaxis]


def bits(array):
    """The raw bits, so that NaNs and signed zeros compare exactly."""
    array = np.asarray(array)
    return array.view(np.uint32 if array.dtype == np.float32 else np.uint8)


@np.errstate(over="ignore", invalid="ignore")
def fmaf(a, b, c):
    """a * b + c rounded once to float32, elementwise, as C's fmaf.

    a * b is exact in float64 (24 + 24 bits), but the float64 sum rounds,
    and rounding that to float32 again can differ from one rounding where
    the first lands on a float32 tie. So the sum is rounded to odd first:
    its error, exact by TwoSum, moves a sum whose last bit is even one
    float64 toward the exact value. A float64 rounded to odd rounds to
    float32 as the exact value does."""
    product = np.asarray(a, np.float64) * np.asarray(b, np.float64)
    addend = np.asarray(c, np.float64)
    total = product + addend
    addend_part = total - product
    error = (product - (total - addend_part)) + (addend - addend_part)
    even = (total.view(np.uint64) & np.uint64(1)) == 0
    inexact = (error != 0) & even & np.isfinite(total)
    toward = np.where(error > 0, np.inf, -np.inf)
    total = np.where(inexact, np.nextafter(total, toward), total)
    return total.astype(np.float32)


LINEAR_PARTIAL_SUMS = 16


@np.errstate(over="ignore", invalid="ignore")
def linear(x, weight, bias=None):
    """y = x @ weight.T + bias as the linear functions evaluate it, for
    float32 x (batch, K) and weight (N, K): per (b, n), sixteen partial sums
    from +0.0, p[j % 16] = fmaf(x[b, j], weight[n, j], p[j % 16]) for j in
    ascending order, then halved pairwise (p[l] + p[l + 8], ... ) and the
    bias added last: with K = 0, +0.0 + bias."""
    batch, columns = x.shape
    partial = np.zeros((batch, weight.shape[0], LINEAR_PARTIAL_SUMS), np.float32)
    for start in range(0, columns, LINEAR_PARTIAL_SUMS):
        x_step = x[:, np.newaxis, start : start + LINEAR_PARTIAL_SUMS]
        weight_step = weight[np.newaxis, :, start : start + LINEAR_PARTIAL_SUMS]
        width = x_step.shape[2]
        partial[:, :, :width] = fmaf(x_step, weight_step, partial[:, :, :width])
    for half in (8, 4, 2, 1):
        partial = partial[:, :, :half] + partial[:, :, half : 2 * half]
    total = partial[:, :, 0]
    return total if bias is None else total + bias
