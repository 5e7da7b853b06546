#!/usr/bin/python3
"""The torch arms of the benchmark, one process per team setting and round.

    torch_arms.py MODULE (default|40) SHAPE...   e.g. int8/dram/12288x4096
    torch_arms.py MODULE cross-effect

For every shape, torch's fastest formulation found here (writing into a
preallocated output, torch.set_num_threads equal to the team), checked bit
for bit against the library's kernel, then both timed with
torch.utils.benchmark.Timer. The cross-effect mode times torch.mul call by
call on one thread while the module's 40-thread pool idles on another.
Prints one JSON object; {"skipped": reason} when torch is missing.
"""

import ctypes
import json
import sys
import threading
import time

GOMP = ctypes.CDLL("libgomp.so.1")
# Read before importing torch, which sets the OpenMP team of this thread.
DEFAULT_TEAM = GOMP.omp_get_max_threads()

try:
    import torch
    import torch.utils.benchmark
except ImportError as error:  # the arm is optional
    print(json.dumps({"skipped": f"torch not importable: {error}"}))
    sys.exit(0)

MIN_RUN_SECONDS = 0.1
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


def timed(run, min_run_time=MIN_RUN_SECONDS):
    """Seconds per call from torch's Timer: median of its blocks."""
    timer = torch.utils.benchmark.Timer(stmt="run()", globals={"run": run})
    return timer.blocked_autorange(min_run_time=min_run_time).median


def output_bits(m):
    return m.out.view(torch.int8).clone()


def run_team(module, team, shapes):
    if team == "40":
        module.set_num_threads(40)
    threads = 40 if team == "40" else DEFAULT_TEAM
    torch.set_num_threads(threads)
    arms = {}
    for name in shapes:
        kernel, _, size = name.split("/")
        rows, width = (int(x) for x in size.split("x"))
        m = Matrices(kernel, rows, width)
        kernel_call = m.library_call(module)
        kernel_call()
        expected = output_bits(m)
        candidates, seconds = formulations(m), {}
        for label, run in candidates.items():
            m.out.zero_()
            start = time.perf_counter()
            run()
            seconds[label] = time.perf_counter() - start
            if not torch.equal(output_bits(m), expected):
                sys.exit(f"torch {label} for {name} differs from the kernel")
        chosen = min(seconds, key=seconds.get)
        arms[name] = {
            "torch": timed(candidates[chosen]),
            "kernel_via_ctypes": timed(kernel_call),
            "torch_formulation": chosen,
        }
    return {
        "team": team,
        "threads": threads,
        "torch": torch.__version__,
        "seconds": arms,
    }


def each_call(run, calls=400):
    """Fastest call, tenth percentile and median, timed one by one."""
    run()
    seconds = []
    for _ in range(calls):
        start = time.perf_counter()
        run()
        seconds.append(time.perf_counter() - start)
    seconds.sort()
    return {
        "min_seconds": seconds[0],
        "p10_seconds": seconds[calls // 10],
        "median_seconds": seconds[calls // 2],
    }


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


def run_cross_effect(module):
    torch.set_num_threads(DEFAULT_TEAM)
    a, b = torch.rand(256, 1024), torch.rand(256, 1024)
    out = torch.empty(256, 1024)
    tiny_matrices = Matrices("int8", 40, 64)  # kept alive while called
    tiny = tiny_matrices.library_call(module)

    def torch_mul():
        torch.mul(a, b, out=out)

    def make_pool():
        module.set_num_threads(40)
        tiny()

    result = {"threads": DEFAULT_TEAM, "alone": each_call(torch_mul)}
    _, end = on_other_thread(make_pool)
    result["pool_idle"] = each_call(torch_mul)
    end()

    # On the thread that calls set_num_threads itself, torch follows the
    # OpenMP setting until the saved value is restored. A new thread's
    # first torch call sets its OpenMP team to torch's setting.
    def on_that_thread():
        torch_mul()
        saved = torch.get_num_threads()
        module.set_num_threads(40)
        after_set = torch.get_num_threads()
        torch.set_num_threads(saved)
        return saved, after_set, torch.get_num_threads()

    (saved, after_set, restored), end = on_other_thread(on_that_thread)
    end()
    result["torch_threads"] = {
        "saved": saved,
        "after_set_num_threads": after_set,
        "restored": restored,
    }
    return result


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    module = load_module(sys.argv[1])
    if sys.argv[2] == "cross-effect":
        print(json.dumps(run_cross_effect(module)))
    else:
        print(json.dumps(run_team(module, sys.argv[2], sys.argv[3:])))


if __name__ == "__main__":
    main()
