"""What the wheel's choice of OpenMP runtime does in a torch host: which
libgomp copies the process maps, torch's thread count after set_num_threads,
and the time of a small torch op and of a small kernel call (one parallel
region), before and after, on the calling thread and on another thread.

    python experiments/wheel_libgomp.py [torch-first|package-first]

The import order matters: a runtime that an earlier library put in the
global symbol scope serves the later one's OpenMP calls too.
Times are medians over 300 calls, with the 10th-90th percentile range.
"""

import importlib
import sys
import threading
import time

import numpy as np

first, second = ("quantization_kernels_parallel", "torch")
if sys.argv[1:] != ["package-first"]:
    first, second = second, first
importlib.import_module(first)
importlib.import_module(second)
import torch  # noqa: E402

import quantization_kernels_parallel as qkp  # noqa: E402

CALLS = 300


def timed(function):
    function()
    times = []
    for _ in range(CALLS):
        start = time.perf_counter()
        function()
        times.append((time.perf_counter() - start) * 1e6)
    times.sort()
    median, low, high = (times[CALLS * k // 10] for k in (5, 1, 9))
    return f"{median:.0f} us [{low:.0f}-{high:.0f}]"


def on_another_thread(function):
    result = []
    thread = threading.Thread(target=lambda: result.append(timed(function)))
    thread.start()
    thread.join()
    return result[0]


weight = np.ones((64, 256), np.int8)
scales = np.ones(64, np.float32)
out = np.empty((64, 256), np.float32)
floats = torch.ones(256, 1024)


def region():
    qkp.extract_int8_weight_to_float(weight, scales, out=out)


def small_op():
    torch.mul(floats, floats)


with open("/proc/self/maps") as maps:
    runtimes = sorted({line.split()[-1] for line in maps if "libgomp" in line})
print("imported first:", first)
print("OpenMP runtimes mapped:", ", ".join(runtimes))
print(f"torch {torch.__version__}, {torch.get_num_threads()} threads")
for when in ("before set_num_threads", "after set_num_threads(40)"):
    if when.startswith("after"):
        qkp.set_num_threads(40)
    print(f"{when}: torch.get_num_threads() = {torch.get_num_threads()}")
    print(f"  kernel region, this thread:  {timed(region)}")
    print(f"  torch.mul, this thread:      {timed(small_op)}")
    print(f"  torch.mul, another thread:   {on_another_thread(small_op)}")
