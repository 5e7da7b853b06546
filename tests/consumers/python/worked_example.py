"""The worked example, run with an installed package as a user would: from
a directory outside the source tree, with no library override (and no
PYTHONPATH, except for a wheel unpacked where no pip can run). Checks
where the package and the module it loads come from, that the version
agrees everywhere, and that NumPy and (when installed) PyTorch inputs give
the exact results, quantizing included, and that the linear functions run
in the linear library beside the module.

    python worked_example.py PACKAGE_ROOT MODULE_ROOT VERSION

PACKAGE_ROOT holds the package's Python files (a virtual environment, or the
source tree of an editable install); MODULE_ROOT holds the module, in the
package's lib/ directory, as the linear library is.
"""

import importlib.metadata
import importlib.util
import os
import sys

import numpy as np

package_root, module_root, version = sys.argv[1:4]
package_root = os.path.realpath(package_root)
module_root = os.path.realpath(module_root)
assert "QUANTIZATION_KERNELS_PARALLEL_LIBRARY" not in os.environ
assert "QUANTIZATION_KERNELS_LINEAR_LIBRARY" not in os.environ

import quantization_kernels_parallel as qkp  # noqa: E402

package_file = os.path.realpath(qkp.__file__)
loaded = os.path.realpath(qkp.library_path())
assert package_file.startswith(package_root + os.sep), package_file
assert loaded.startswith(module_root + os.sep), loaded
assert loaded.endswith(
    os.path.join(
        "quantization_kernels_parallel", "lib", "quantization_kernels_parallel.so"
    )
), loaded
assert qkp.__version__ == version, qkp.__version__
assert importlib.metadata.version("quantization_kernels_parallel") == version
assert (
    "Apache-2.0"
    in importlib.metadata.metadata("quantization_kernels_parallel")["License"]
)

packed = qkp.compress_int4_weight(
    np.array([[0x01, 0x0F, 0xF9 - 256, 0x17], [0x07, 0x08, 0xFD - 256, 0x00]], np.int8)
)
assert packed.view(np.uint8).tolist() == [[0x1F, 0x97], [0x78, 0xD0]], packed
floats = qkp.extract_int4_weight_to_float(
    np.array([[0x7F, 0x80], [0xF8, 0x1E]], np.uint8), np.array([0.25, -2.0], np.float32)
)
assert floats.tolist() == [[1.75, -0.25, -2.0, 0.0], [2.0, 16.0, -2.0, 4.0]]
weight = np.array([[0.5, -7.0, 3.0, 1.0]], np.float32)
packed, scales = qkp.quantize_int4(weight)
restored = qkp.extract_int4_weight_to_float(packed, scales)
assert restored.tolist() == [[0.0, -7.0, 3.0, 1.0]], restored
print(f"numpy: ok ({qkp.__file__} loaded {loaded})")


def mapped_files(file_name):
    """The paths of the files called file_name that this process maps."""
    with open("/proc/self/maps", encoding="utf-8") as maps:
        lines = maps.read().splitlines()
    ending = os.sep + file_name
    return {line.split(maxsplit=5)[-1] for line in lines if line.endswith(ending)}


# Every sum is exact: the same bits from both layers.
x = np.array([1.0, 2.0, 3.0, 4.0], np.float32)
codes = np.array([[1, -1, 7, -8], [0, 3, -3, 5]], np.int8)
scales = np.array([0.5, 2.0], np.float32)
bias = np.array([1.0, -1.0], np.float32)
assert qkp.int8_linear(x, codes, scales, bias).tolist() == [-5.0, 33.0]
packed = qkp.compress_int4_weight(codes)
assert qkp.int4_linear(x[None], packed, scales, bias).tolist() == [[-5.0, 33.0]]
linear = {
    os.path.realpath(path) for path in mapped_files("quantization_kernels_linear.so")
}
assert linear == {
    os.path.join(os.path.dirname(loaded), "quantization_kernels_linear.so")
}, linear
print(f"linear: ok ({linear.pop()})")

if importlib.util.find_spec("torch") is None:
    print("torch: not installed, skipped")
else:
    import torch

    codes = torch.tensor([[1, -1, 7, -8]], dtype=torch.int8)
    packed = qkp.compress_int4_weight(codes.to(torch.uint8))
    result = qkp.extract_int4_weight_to_float(packed, torch.ones(1))
    assert isinstance(result, torch.Tensor), type(result)
    assert result.tolist() == [[1.0, -1.0, 7.0, -8.0]], result
    out = torch.empty((1, 4))
    assert qkp.extract_int4_weight_to_float(packed, torch.ones(1), out=out) is out
    print(f"torch {torch.__version__}: ok")
