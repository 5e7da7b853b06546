"""Makes the package in this source tree importable. The module itself comes
from $QUANTIZATION_KERNELS_PARALLEL_LIBRARY (ctest sets it to the built one)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
