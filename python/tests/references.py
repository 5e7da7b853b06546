"""NumPy versions of the three kernels, for bit-for-bit comparison."""

import numpy as np


def int4_codes(packed):
    """Signed high and low nibbles of each packed byte, as int8."""
    high = packed >> 4  # arithmetic shift keeps the sign
    low = ((packed & 0x0F) ^ 0x08) - 0x08
    return high.astype(np.int8), low.astype(np.int8)


def compress_int4_weight(weight):
    even = (weight[:, 0::2].view(np.uint8) & 0x0F) << 4
    odd = weight[:, 1::2].view(np.uint8) & 0x0F
    return (even | odd).astype(np.uint8).view(np.int8)


# Special scales overflow and make NaNs on purpose.
@np.errstate(over="ignore", invalid="ignore")
def extract_int8_weight_to_float(weight, scales):
    return weight.astype(np.float32) * scales[:, np.newaxis]


@np.errstate(over="ignore", invalid="ignore")
def extract_int4_weight_to_float(weight, scales):
    high, low = int4_codes(weight)
    codes = np.empty((weight.shape[0], 2 * weight.shape[1]), np.int8)
    codes[:, 0::2] = high
    codes[:, 1::2] = low
    return codes.astype(np.float32) * scales[:, np.newaxis]


def bits(array):
    """The raw bits, so that NaNs and signed zeros compare exactly."""
    return array.view(np.uint32 if array.dtype == np.float32 else np.uint8)
