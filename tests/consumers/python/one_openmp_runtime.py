"""Checks that a process holding torch and the package maps one OpenMP
runtime, whichever is imported first, and that the package's
set_num_threads sets torch's team on the calling thread too.

    python one_openmp_runtime.py torch-first|package-first
"""

import os
import re
import sys

order = sys.argv[1]
if order == "torch-first":
    import torch
    import quantization_kernels_parallel as qkp
else:
    import quantization_kernels_parallel as qkp
    import torch
import numpy as np  # noqa: E402

# Both start their teams before the runtimes are counted.
assert float((torch.ones(64, 256) * 2).sum()) == 64 * 256 * 2
codes = np.arange(-8, 8, dtype=np.int8).reshape(2, 8)
out = qkp.extract_int8_weight_to_float(codes, np.array([0.5, 2], np.float32))
assert out.tolist() == [[v * 0.5 for v in range(-8, 0)], [v * 2.0 for v in range(8)]]
# torch sets this thread's team on its first use here; from then on the
# package's setting is the one that holds.
torch.get_num_threads()
qkp.set_num_threads(40)
torch_team = torch.get_num_threads()

with open("/proc/self/maps") as maps:
    paths = {line.split()[-1] for line in maps if "/" in line}
runtimes = sorted(
    p for p in paths if re.match(r"lib(gomp|omp|iomp5)\b", os.path.basename(p))
)
assert len(runtimes) == 1, f"{order}: OpenMP runtimes {runtimes}"
assert (
    torch_team == 40
), f"{order}: torch's team is {torch_team} after set_num_threads(40)"
print(f"{order}: one OpenMP runtime ({runtimes[0]}); torch's team 40 as set")
