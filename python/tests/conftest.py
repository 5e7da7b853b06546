"""Makes the package in this source tree importable. The module itself comes
from $QUANTIZATION_KERNELS_PARALLEL_LIBRARY (ctest sets it to the built one)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "large: matrices past 2**31 entries, about 10 GiB of "
        "memory; ctest runs them under the label `large`",
    )
