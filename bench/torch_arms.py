#!/usr/bin/python3
"""The torch arms of the benchmark, one process per team setting.

    torch_arms.py MODULE (default|40) REPETITIONS SHAPE...
                                     e.g. int8/dram/12288x4096

Each kernel paired call by call, alternating which goes first, with torch
doing its work (expansion shapes: checked bit for bit; linear shapes, such
as linear/int8_row/dram/4096x4096/b1: F.linear and torch's weight-only and
dynamic int8 layers, checked against float64); the default team also pairs
the package's int8_linear with a direct ctypes call. Prints one JSON
object, its arms named as qkp_bench's; {"skipped": reason} without torch.
"""

import copy
import ctypes
import itertools
import json
import os
import statistics
import sys
import time
import warnings
from pathlib import Path

# Loaded before torch, so that a PyPI torch finds this runtime loaded and
# does not load its own copy beside it: two teams would spin against each
# other. Read before importing torch, which sets this thread's team.
GOMP = ctypes.CDLL("libgomp.so.1")
DEFAULT_TEAM = GOMP.omp_get_max_threads()

try:
    import torch
except ImportError as error:  # the arm is optional
    print(json.dumps({"skipped": f"torch not importable: {error}"}))
    sys.exit(0)

PAIRS = {"dram": 150, "cache": 1000}
REPETITIONS = 3
# torch is far behind on most shapes; a few pairs tell that, so a shape
# stops after SHAPE_SECONDS once it has MIN_PAIRS.
SHAPE_SECONDS, MIN_PAIRS = 1.0, 20
# As in qkp_bench: each call of a DRAM shape works on the next of several
# copies, together this many bytes, so that it finds none of them in cache.
DRAM_FOOTPRINT_BYTES = 2 << 30
EXPORTS = {
    "int8": "extract_int8_weight_to_float",
    "int4": "extract_int4_weight_to_float",
    "compress": "compress_int4_weight",
}
LINEAR_BATCHES = (1, 8, 32)
# Each side of a linear pair rotates over copies together this many bytes,
# so that a pair's calls rotate over as many as an expansion arm's.
LINEAR_FOOTPRINT_BYTES = 1 << 30
# A linear pair stops at LINEAR_PAIRS, or after LINEAR_SECONDS once it
# has MIN_PAIRS: 32 of them run per process.
LINEAR_PAIRS, LINEAR_SECONDS = 60, 0.5
INT4PACK_LARGEST_GROUP = 256
# Largest norm-wise error against float64 that each side may show before
# it is timed: float32 sums round at 1e-7 and the weight-only ops' rounding
# stays far below 1e-4, while quantize_dynamic also rounds x to 8 bits.
LINEAR_TOLERANCE = {"kernel": 1e-5, "F.linear": 1e-5, "quantize_dynamic": 5e-2}
LINEAR_TOLERANCE |= {"_weight_int8pack_mm": 1e-4, "_weight_int4pack_mm_for_cpu": 1e-4}


def load_module(path):
    module = ctypes.CDLL(path)
    pointer, i32 = ctypes.c_void_p, ctypes.c_int32
    module.compress_int4_weight.argtypes = [pointer, pointer, i32, i32]
    for name in (EXPORTS["int8"], EXPORTS["int4"]):
        getattr(module, name).argtypes = [pointer, pointer, pointer, i32, i32]
    return module


class Matrices:
    """Inputs and outputs of one shape, as torch tensors."""

    def __init__(self, kernel, rows, width):
        self.kernel, self.rows, self.width = kernel, rows, width
        generator = torch.Generator().manual_seed(1)
        in_width = 2 * width if kernel == "compress" else width
        self.weight = torch.randint(
            -128, 128, (rows, in_width), dtype=torch.int8, generator=generator
        )
        self.scales = torch.rand(rows, 1, generator=generator)
        bytes_out = torch.empty(rows, width, dtype=torch.int8)
        floats_out = torch.empty(
            (rows, width, 2) if kernel == "int4" else (rows, width)
        )
        self.out = bytes_out if kernel == "compress" else floats_out
        self.high, self.low = torch.empty_like(bytes_out), torch.empty_like(bytes_out)

    def library_call(self, module):
        w, s = self.weight.data_ptr(), self.scales.data_ptr()
        out, rows, width = self.out.data_ptr(), self.rows, self.width
        function = getattr(module, EXPORTS[self.kernel])
        if self.kernel == "compress":
            return lambda: function(w, out, rows, width)
        return lambda: function(w, s, out, rows, width)


def formulation(m):
    """torch doing the kernel's work into preallocated tensors: of the ways
    tried, the fastest on most shapes and teams."""
    w, s, out, high, low = m.weight, m.scales, m.out, m.high, m.low

    def int4():
        torch.bitwise_right_shift(w, 4, out=high)
        torch.bitwise_left_shift(w, 4, out=low)
        torch.bitwise_right_shift(low, 4, out=low)
        torch.mul(high, s, out=out[:, :, 0])
        torch.mul(low, s, out=out[:, :, 1])

    def compress():
        torch.bitwise_left_shift(w[:, 0::2], 4, out=high)
        torch.bitwise_and(w[:, 1::2], 15, out=low)
        torch.bitwise_or(high, low, out=out)

    return {"int8": lambda: out.copy_(w).mul_(s), "int4": int4, "compress": compress}[
        m.kernel
    ]


def seconds_of(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def paired(kernel_calls, torch_calls, pairs, moved_bytes, seconds=SHAPE_SECONDS):
    """The kernel's speed over torch's per pair (torch seconds / kernel
    seconds), the calls alternating which goes first. Each call is the next
    of its list, round and round."""
    next_kernel = itertools.cycle(kernel_calls)
    next_torch = itertools.cycle(torch_calls)
    kernel_call, torch_call = (lambda: next(next_kernel)()), (
        lambda: next(next_torch)()
    )
    kernel_call()
    torch_call()
    kernel_seconds, torch_seconds, ratios = [], [], []
    start = time.perf_counter()
    for k in range(pairs):
        if k >= MIN_PAIRS and time.perf_counter() - start > seconds:
            break
        if k % 2 == 0:
            kernel, other = seconds_of(kernel_call), seconds_of(torch_call)
        else:
            other, kernel = seconds_of(torch_call), seconds_of(kernel_call)
        kernel_seconds.append(kernel)
        torch_seconds.append(other)
        ratios.append(other / kernel)
    extra = [k - o for k, o in zip(kernel_seconds, torch_seconds)]
    return {
        "ratio": statistics.median(ratios),
        "kernel_gbps": 1e-9 * moved_bytes / statistics.median(kernel_seconds),
        "other_gbps": 1e-9 * moved_bytes / statistics.median(torch_seconds),
        "extra_us": 1e6 * statistics.median(extra),
    }


def repeated(arm, *pairing):
    """arm's median, low and high of each of paired()'s figures over
    REPETITIONS."""
    runs = [paired(*pairing) for _ in range(REPETITIONS)]
    figures = {
        key: {
            "median": statistics.median(r[key] for r in runs),
            "low": min(r[key] for r in runs),
            "high": max(r[key] for r in runs),
        }
        for key in runs[0]
    }
    return {"arm": arm, **figures}


def moved_bytes(m):
    tensors = [m.weight, m.out] + ([] if m.kernel == "compress" else [m.scales])
    return sum(t.numel() * t.element_size() for t in tensors)


def run_team(module, team, shapes):
    if team == "40":
        module.set_num_threads(40)
    threads = 40 if team == "40" else DEFAULT_TEAM
    torch.set_num_threads(threads)
    linear_shapes = [s for s in shapes if s.startswith("linear/")]
    arms = linear_arms(linear_library(module), linear_shapes) if linear_shapes else []
    # A kernel that torch has no formulation of has no torch arm.
    for name in (s for s in shapes if s.split("/")[0] in EXPORTS):
        kernel, group, size = name.split("/")
        rows, width = (int(x) for x in size.split("x"))
        m = Matrices(kernel, rows, width)
        kernel_call = m.library_call(module)
        kernel_call()
        expected = m.out.view(torch.int8).clone()
        copies = [m]
        if group == "dram":
            count = -(-DRAM_FOOTPRINT_BYTES // moved_bytes(m))
            copies += [Matrices(kernel, rows, width) for _ in range(count - 1)]
        m.out.zero_()
        formulation(m)()
        if not torch.equal(m.out.view(torch.int8), expected):
            sys.exit(f"torch for {name} differs from the kernel")
        arms.append(
            repeated(
                f"{name}/torch",
                [c.library_call(module) for c in copies],
                [formulation(c) for c in copies],
                PAIRS[group],
                moved_bytes(m),
            )
        )
    result = {"torch": torch.__version__, "threads": threads, "arms": arms}
    if linear_shapes:
        result["python_overhead"] = python_overhead(module)
    return result


def linear_library(module):
    path = Path(module._name).with_name("quantization_kernels_linear.so")
    library = ctypes.CDLL(str(path))
    pointer, i32 = ctypes.c_void_p, ctypes.c_int32
    for name in ("qkp_int8_linear", "qkp_int4_linear"):
        getattr(library, name).argtypes = [pointer] * 5 + [i32] * 4
    return library


def packed_int4(codes):
    """Two codes a byte, the even column in the high nibble."""
    high, low = codes[:, 0::2].to(torch.int16), codes[:, 1::2].to(torch.int16)
    return ((high << 4 | low & 15) & 255).to(torch.uint8).view(torch.int8)


class LinearLayer:
    """One linear shape's codes and scales with their copies for the
    kernel, its weight as floats, and x and y of each batch size."""

    def __init__(self, codes, rows, columns):
        self.int4, self.per_row = codes.startswith("int4"), codes.endswith("_row")
        self.group = columns if self.per_row else 32
        generator = torch.Generator().manual_seed(1)
        bound = 8 if self.int4 else 128
        self.codes = torch.randint(
            -bound, bound, (rows, columns), dtype=torch.int8, generator=generator
        )
        self.scales = (
            torch.rand(rows, columns // self.group, generator=generator) + 0.5
        ) / bound
        self.weight = self.codes.float() * self.scales.repeat_interleave(self.group, 1)
        self.x = {
            b: torch.randn(b, columns, generator=generator) for b in LINEAR_BATCHES
        }
        self.y = {b: torch.empty(b, rows) for b in LINEAR_BATCHES}
        self.stored = packed_int4(self.codes) if self.int4 else self.codes
        self.copies = rotated(lambda *t: t, (self.stored, self.scales))

    def code_bytes(self):
        return self.stored.numel()

    def relative_error(self, y, weight, batch):
        expected = self.x[batch].double() @ weight.double().t()
        return ((y.double() - expected).norm() / expected.norm()).item()


def rotated(make, tensors, size=None):
    """make(*copy) for copies of `tensors`, the first the tensors
    themselves, together LINEAR_FOOTPRINT_BYTES: `size` bytes each, by
    default the tensors' own."""
    size = size or sum(t.numel() * t.element_size() for t in tensors)
    count = -(-LINEAR_FOOTPRINT_BYTES // size)
    return [make(*tensors)] + [
        make(*(t.clone() for t in tensors)) for _ in range(count - 1)
    ]


def kernel_calls(library, layer, batch):
    function = library.qkp_int4_linear if layer.int4 else library.qkp_int8_linear
    x, y = layer.x[batch].data_ptr(), layer.y[batch].data_ptr()
    rows, columns = layer.codes.shape
    return [
        lambda s=stored.data_ptr(), c=scales.data_ptr(): function(
            x, s, c, None, y, batch, rows, columns, layer.group
        )
        for stored, scales in layer.copies
    ]


def dynamic_int8(weight):
    """quantize_dynamic's Linear with its weight quantized per row, as the
    codes are: it then holds the same codes. None if torch lacks it."""
    try:
        from torch.ao.quantization import per_channel_dynamic_qconfig, quantize_dynamic
    except ImportError:
        return None
    linear = torch.nn.Linear(weight.shape[1], weight.shape[0], bias=False)
    linear.weight.data.copy_(weight)
    spec = {torch.nn.Linear: per_channel_dynamic_qconfig}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return quantize_dynamic(torch.nn.Sequential(linear), spec, dtype=torch.qint8)


def batch1_peers(layer):
    """name: (copies of call(x), or None where torch lacks the op) of the
    peers that take this layer's codes and scales as they are."""
    ops, peers = torch.ops.aten, {}
    if not layer.int4 and layer.per_row:
        int8pack = getattr(ops, "_weight_int8pack_mm", None)
        scales = layer.scales[:, 0].contiguous()
        peers["_weight_int8pack_mm"] = int8pack and rotated(
            lambda c, s: lambda x: int8pack(x, c, s), (layer.codes, scales)
        )
        module = dynamic_int8(layer.weight)
        # Copies of the module, each holding N x K bytes of codes.
        peers["quantize_dynamic"] = None
        if module is not None:
            copies = rotated(lambda: copy.deepcopy(module), (), layer.codes.numel())
            peers["quantize_dynamic"] = copies
    if layer.int4:
        convert = getattr(ops, "_convert_weight_to_int4pack_for_cpu", None)
        int4pack = getattr(ops, "_weight_int4pack_mm_for_cpu", None)
        peers["_weight_int4pack_mm_for_cpu"] = None
        if convert and int4pack:
            # Unsigned codes 0..15 with zero point 8: (q - 8) * scale + 0.
            weight = convert(layer.codes.int() + 8, 2)
            # Its groups are at most 256 columns: a row's scale repeats.
            group = min(layer.group, INT4PACK_LARGEST_GROUP)
            scales = layer.scales.repeat_interleave(layer.group // group, 1).t()
            scale_zeros = torch.stack([scales, torch.zeros_like(scales)], 2)
            peers["_weight_int4pack_mm_for_cpu"] = rotated(
                lambda w, sz: lambda x: int4pack(x, w, group, sz),
                (weight, scale_zeros.contiguous()),
            )
    return peers


def linear_pair(library, layer, batch, calls, weight, name):
    """The kernel paired with `calls` on batch rows of x, both sides'
    results checked against float64 first."""
    kernels = kernel_calls(library, layer, batch)
    kernels[0]()
    x = layer.x[batch]
    sides = (("kernel", layer.y[batch], layer.weight), (name, calls[0](x), weight))
    for side, y, w in sides:
        error = layer.relative_error(y, w, batch)
        if not error <= LINEAR_TOLERANCE[side]:
            sys.exit(f"{side} at batch {batch}: error {error:.3g} against float64")
    torch_calls = [lambda c=c: c(x) for c in calls]
    arm, size = f"{layer.name}/b{batch}/{name}", layer.code_bytes()
    return repeated(arm, kernels, torch_calls, LINEAR_PAIRS, size, LINEAR_SECONDS)


def linear_arms(library, shapes):
    """Every linear shape's pairs, at batch 1 and with F.linear at 8, 32."""
    arms, float_calls = [], {}
    lacking = {"not_available": f"torch {torch.__version__} lacks it"}
    for name in shapes:
        _, codes, group, size, _ = name.split("/")
        rows, columns = (int(x) for x in size.split("x"))
        layer = LinearLayer(codes, rows, columns)
        layer.name = f"linear/{codes}/{group}/{size}"
        if size not in float_calls:
            # F.linear's speed does not depend on the values: one weight,
            # checked against its own product, serves every coding.
            w = layer.weight
            linear = torch.nn.functional.linear
            float_calls = {size: (w, rotated(lambda w: lambda x: linear(x, w), (w,)))}
        weight, calls = float_calls[size]
        for batch in LINEAR_BATCHES:
            arms.append(linear_pair(library, layer, batch, calls, weight, "F.linear"))
        for peer, copies in batch1_peers(layer).items():
            if not copies:
                arms.append({"arm": f"{layer.name}/b1/{peer}", **lacking})
                continue
            arms.append(linear_pair(library, layer, 1, copies, layer.weight, peer))
    return arms


def python_overhead(module):
    """The package's int8_linear(x, codes, scales, out=y) paired with a
    direct ctypes call on the same arrays: x 1 x 64, a 64 x 64 weight. Its
    extra microseconds are the package's. A team of one: a team's region,
    the same on both sides, would only add its noise. Run last, as it
    leaves this thread's team at one."""
    import numpy as np

    root = Path(__file__).resolve().parents[1]
    os.environ["QUANTIZATION_KERNELS_PARALLEL_LIBRARY"] = module._name
    os.environ["QUANTIZATION_KERNELS_LINEAR_LIBRARY"] = linear_library(module)._name
    sys.path.insert(0, str(root / "python"))
    from quantization_kernels_parallel import int8_linear

    generator = np.random.default_rng(1)
    x = generator.standard_normal((1, 64), dtype=np.float32)
    codes = generator.integers(-128, 128, (64, 64), dtype=np.int8)
    scales = generator.random(64, dtype=np.float32)
    y = np.empty((1, 64), np.float32)
    direct = linear_library(module).qkp_int8_linear
    GOMP.omp_set_num_threads(1)
    pointers = [a.ctypes.data for a in (x, codes, scales)] + [None, y.ctypes.data]
    direct(*pointers, 1, 64, 64, 64)
    expected = y.copy()
    if not np.array_equal(int8_linear(x, codes, scales, out=y), expected):
        sys.exit("int8_linear differs from a direct call of qkp_int8_linear")
    measured = repeated(
        "python_overhead",
        [lambda: int8_linear(x, codes, scales, out=y)],
        [lambda: direct(*pointers, 1, 64, 64, 64)],
        20000,
        codes.nbytes,
    )
    return {"python": sys.version.split()[0], "extra_us": measured["extra_us"]}


def main():
    global REPETITIONS
    if len(sys.argv) < 4 or sys.argv[2] not in ("default", "40"):
        sys.exit(__doc__)
    module = load_module(sys.argv[1])
    REPETITIONS = int(sys.argv[3])
    print(json.dumps(run_team(module, sys.argv[2], sys.argv[4:])))


if __name__ == "__main__":
    main()
