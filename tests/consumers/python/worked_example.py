"""The worked example, run with an installed package as a user would: from
a directory outside the source tree, with no PYTHONPATH and no library
override. Checks that the package and the module it loads both come from
the installation, that the version agrees everywhere, and that NumPy and
(when installed) PyTorch inputs give the exact results.

    python worked_example.py INSTALL_ROOT VERSION
"""

import importlib.metadata
import importlib.util
import os
import sys

import numpy as np

install_root = os.path.realpath(sys.argv[1])
version = sys.argv[2]
assert "QUANTIZATION_KERNELS_PARALLEL_LIBRARY" not in os.environ
assert "PYTHONPATH" not in os.environ

import quantization_kernels_parallel as qkp  # noqa: E402

package_dir = os.path.dirname(os.path.realpath(qkp.__file__))
loaded = os.path.realpath(qkp._library._name)
assert package_dir.startswith(install_root + os.sep), package_dir
assert loaded == os.path.join(package_dir, "quantization_kernels_parallel.so"), \
    loaded
assert os.path.isfile(os.path.join(package_dir, "py.typed"))
assert qkp.__version__ == version, qkp.__version__
assert importlib.metadata.version("quantization_kernels_parallel") == version

packed = qkp.compress_int4_weight(
    np.array([[0x01, 0x0F, 0xF9 - 256, 0x17], [0x07, 0x08, 0xFD - 256, 0x00]],
             np.int8))
assert packed.view(np.uint8).tolist() == [[0x1F, 0x97], [0x78, 0xD0]], packed
floats = qkp.extract_int4_weight_to_float(
    np.array([[0x7F, 0x80], [0xF8, 0x1E]], np.uint8),
    np.array([0.25, -2.0], np.float32))
assert floats.tolist() == [[1.75, -0.25, -2.0, 0.0], [2.0, 16.0, -2.0, 4.0]]
print(f"numpy: ok ({qkp.__file__} loaded {loaded})")

if importlib.util.find_spec("torch") is None:
    print("torch: not installed, skipped")
else:
    import torch

    codes = torch.tensor([[1, -1, 7, -8]], dtype=torch.int8)
    packed = qkp.compress_int4_weight(codes.to(torch.uint8))
    out = torch.empty((1, 4))
    result = qkp.extract_int4_weight_to_float(packed, torch.ones(1), out=out)
    assert result is out and out.tolist() == [[1.0, -1.0, 7.0, -8.0]], out
    print(f"torch {torch.__version__}: ok")
