#!/usr/bin/python3
"""The torch arms of the benchmark, one process per team setting and round.

    torch_arms.py MODULE (default|40) SHAPE...   e.g. int8/dram/12288x4096

For every shape, torch's fastest formulation found here (writing into a
preallocated output, torch.set_num_threads equal to the team), checked bit
for bit against the library's kernel, then paired with the kernel call by
call, alternating which goes first: the figure is the median of the
per-pair ratios. The default team also records torch's thread count around
set_num_threads on one thread. Prints one JSON object; {"skipped": reason}
when torch is missing.
"""

import ctypes
import itertools
import json
import statistics
import sys
import threading
import time

GOMP = ctypes.CDLL("libgomp.so.1")
# Read before importing torch, which sets the OpenMP team of this thread.
DEFAULT_TEAM = GOMP.omp_get_max_threads()

try:
    import torch
except ImportError as error:  # the arm is optional
    print(json.dumps({"skipped": f"torch not importable: {error}"}))
    sys.exit(0)

PAIRS = {"dram": 150, "cache": 1000}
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


def load_module(path):
    module = ctypes.CDLL(path)
    pointer, i32 = ctypes.c_void_p, ctypes.c_int32
    module.compress_int4_weight.argtypes = [pointer, pointer, i32, i32]
    for name in (EXPORTS["int8"], EXPORTS["int4"]):
        getattr(module, name).argtypes = [pointer, pointer, pointer, i32, i32]
    module.set_num_threads.argtypes = [i32]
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
        out_shape = {"int8": (rows, width), "int4": (rows, width, 2)}
        if kernel == "compress":
            self.out = torch.empty(rows, width, dtype=torch.int8)
        else:
            self.out = torch.empty(out_shape[kernel])
        self.high = torch.empty(rows, width, dtype=torch.int8)
        self.low = torch.empty(rows, width, dtype=torch.int8)

    def library_call(self, module):
        w, s = self.weight.data_ptr(), self.scales.data_ptr()
        out, rows, width = self.out.data_ptr(), self.rows, self.width
        function = getattr(module, EXPORTS[self.kernel])
        if self.kernel == "compress":
            return lambda: function(w, out, rows, width)
        return lambda: function(w, s, out, rows, width)


def formulations(m):
    """Ways to do the kernel's work in torch into preallocated tensors."""
    w, s, out, high, low = m.weight, m.scales, m.out, m.high, m.low

    def split_nibbles():
        torch.bitwise_right_shift(w, 4, out=high)
        torch.bitwise_left_shift(w, 4, out=low)
        torch.bitwise_right_shift(low, 4, out=low)

    def strided_mul():
        split_nibbles()
        torch.mul(high, s, out=out[:, :, 0])
        torch.mul(low, s, out=out[:, :, 1])

    def stack_mul():
        split_nibbles()
        torch.mul(torch.stack((high, low), dim=2), s.unsqueeze(2), out=out)

    def shift_and_or():
        torch.bitwise_left_shift(w[:, 0::2], 4, out=high)
        torch.bitwise_and(w[:, 1::2], 15, out=low)
        torch.bitwise_or(high, low, out=out)

    def or_out():
        torch.bitwise_or(w[:, 0::2] << 4, w[:, 1::2] & 15, out=out)

    return {
        "int8": {
            "mul_out": lambda: torch.mul(w, s, out=out),
            "copy_then_mul": lambda: out.copy_(w).mul_(s),
        },
        "int4": {"strided_mul": strided_mul, "stack_mul": stack_mul},
        "compress": {"shift_and_or": shift_and_or, "or_out": or_out},
    }[m.kernel]


def seconds_of(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def quantile(values, q):
    ordered = sorted(values)
    return ordered[round(q * (len(ordered) - 1))]


def paired(kernel_calls, torch_calls, pairs, moved_bytes):
    """The kernel's speed over torch's per pair (torch seconds / kernel
    seconds), the calls alternating which goes first. Each call is the next
    of its list, round and round."""
    next_kernel = itertools.cycle(kernel_calls)
    next_torch = itertools.cycle(torch_calls)

    def kernel_call():
        next(next_kernel)()

    def torch_call():
        next(next_torch)()

    kernel_call()
    torch_call()
    kernel_seconds, torch_seconds, ratios = [], [], []
    start = time.perf_counter()
    for k in range(pairs):
        if k >= MIN_PAIRS and time.perf_counter() - start > SHAPE_SECONDS:
            break
        if k % 2 == 0:
            kernel, other = seconds_of(kernel_call), seconds_of(torch_call)
        else:
            other, kernel = seconds_of(torch_call), seconds_of(kernel_call)
        kernel_seconds.append(kernel)
        torch_seconds.append(other)
        ratios.append(other / kernel)
    return {
        "ratio_median": statistics.median(ratios),
        "ratio_q1": quantile(ratios, 0.25),
        "ratio_q3": quantile(ratios, 0.75),
        "kernel_gbps": 1e-9 * moved_bytes / statistics.median(kernel_seconds),
        "torch_gbps": 1e-9 * moved_bytes / statistics.median(torch_seconds),
        "pairs": len(ratios),
    }


def moved_bytes(m):
    tensors = [m.weight, m.out] + ([] if m.kernel == "compress" else [m.scales])
    return sum(t.numel() * t.element_size() for t in tensors)


def output_bits(m):
    return m.out.view(torch.int8).clone()


def run_team(module, team, shapes):
    if team == "40":
        module.set_num_threads(40)
    threads = 40 if team == "40" else DEFAULT_TEAM
    torch.set_num_threads(threads)
    arms = {}
    for name in shapes:
        kernel, group, size = name.split("/")
        rows, width = (int(x) for x in size.split("x"))
        m = Matrices(kernel, rows, width)
        kernel_call = m.library_call(module)
        kernel_call()
        expected = output_bits(m)
        copies = [m]
        if group == "dram":
            count = -(-DRAM_FOOTPRINT_BYTES // moved_bytes(m))
            copies += [Matrices(kernel, rows, width) for _ in range(count - 1)]
        candidates, seconds = formulations(m), {}
        for label, run in candidates.items():
            m.out.zero_()
            run()
            if not torch.equal(output_bits(m), expected):
                sys.exit(f"torch {label} for {name} differs from the kernel")
            seconds[label] = min(seconds_of(run) for _ in range(3))
        chosen = min(seconds, key=seconds.get)
        arms[name] = {
            **paired(
                [c.library_call(module) for c in copies],
                [formulations(c)[chosen] for c in copies],
                PAIRS[group],
                moved_bytes(m),
            ),
            "formulation": chosen,
        }
    result = {"torch": torch.__version__, "threads": threads, "shapes": arms}
    if team == "default":
        result["torch_threads"] = torch_threads_around_set_num_threads(module)
    return result


def on_other_thread(work):
    """Runs work() on a new host thread, which then idles, keeping its OpenMP
    state, until the returned function is called."""
    done, release, result = threading.Event(), threading.Event(), []

    def body():
        result.append(work())
        done.set()
        release.wait()

    thread = threading.Thread(target=body)
    thread.start()
    done.wait()

    def end():
        release.set()
        thread.join()

    return result[0], end


def torch_threads_around_set_num_threads(module):
    """On the thread that calls set_num_threads itself, torch follows the
    OpenMP setting until the saved value is restored. A new thread's first
    torch call sets its OpenMP team to torch's setting."""
    a, b = torch.rand(256, 1024), torch.rand(256, 1024)

    def on_that_thread():
        torch.mul(a, b)
        saved = torch.get_num_threads()
        module.set_num_threads(40)
        after_set = torch.get_num_threads()
        torch.set_num_threads(saved)
        return saved, after_set, torch.get_num_threads()

    (saved, after_set, restored), end = on_other_thread(on_that_thread)
    end()
    return {"saved": saved, "after_set_num_threads": after_set, "restored": restored}


def main():
    if len(sys.argv) < 3 or sys.argv[2] not in ("default", "40"):
        sys.exit(__doc__)
    module = load_module(sys.argv[1])
    print(json.dumps(run_team(module, sys.argv[2], sys.argv[3:])))


if __name__ == "__main__":
    main()
