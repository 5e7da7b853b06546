"""Imports the installed Python package and checks that it loaded the module
of the install tree (not one named by the environment), that it carries the
project version and its type information, and that it works.

    python use_installed_package.py PREFIX VERSION
"""

import os
import sys

import numpy as np

import quantization_kernels_parallel as qkp

prefix = os.path.realpath(sys.argv[1])
assert "QUANTIZATION_KERNELS_PARALLEL_LIBRARY" not in os.environ
assert os.path.realpath(qkp.__file__).startswith(prefix + os.sep), qkp.__file__
loaded = os.path.realpath(qkp.library_path())
assert loaded.startswith(prefix + os.sep), loaded
assert qkp.__version__ == sys.argv[2], qkp.__version__
assert os.path.isfile(os.path.join(os.path.dirname(qkp.__file__), "py.typed"))

packed = qkp.compress_int4_weight(np.array([[1, 15, -7, 23]], np.int8))
assert packed.view(np.uint8).tolist() == [[0x1F, 0x97]], packed
print(f"{qkp.__file__} loaded {loaded}")
