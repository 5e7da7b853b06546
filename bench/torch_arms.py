#!/usr/bin/python3
"""The torch arms of the benchmark, one team setting per process.

    torch_arms.py MODULE SHAPES_JSONL (default|40|cross-effect) ROUNDS

For every shape, torch's fastest formulation found here (writing into a
preallocated output, torch.set_num_threads equal to the team) and the
library's kernel called through ctypes, interleaved in rounds. The
cross-effect mode times a small torch op on one thread while the module's
40-thread pool idles on another. Prints one JSON object per line, as
qkp_bench does; prints one "skipped" line when torch is missing.
"""

import ctypes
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
    print(json.dumps({"record": "skipped", "arm": "torch",
                      "reason": f"torch not importable: {error}"}))
    sys.exit(0)

BUDGET_SECONDS = 0.02


def load_module(path):
    module = ctypes.CDLL(path)
    pointer, i32 = ctypes.c_void_p, ctypes.c_int32
    module.compress_int4_weight.argtypes = [pointer, pointer, i32, i32]
    for name in ("extract_int8_weight_to_float",
                 "extract_int4_weight_to_float"):
        getattr(module, name).argtypes = [pointer, pointer, pointer, i32, i32]
    module.set_num_threads.argtypes = [i32]
    return module


def time_per_call(run):
    """Seconds per call: calls repeat for BUDGET_SECONDS, at least two."""
    calls, start = 0, time.perf_counter()
    while True:
        run()
        calls += 1
        elapsed = time.perf_counter() - start
        if calls >= 2 and elapsed >= BUDGET_SECONDS:
            return elapsed / calls


def spread(samples):
    return {"median": statistics.median(samples), "low": min(samples),
            "high": max(samples)}


def measure_in_rounds(arms, rounds):
    """arms: name -> callable. Rotating order, as qkp_bench does."""
    names = list(arms)
    for name in names:
        arms[name]()
    samples = {name: [] for name in names}
    for r in range(rounds):
        for i in range(len(names)):
            name = names[(i + r) % len(names)]
            samples[name].append(time_per_call(arms[name]))
    return {name: spread(s) for name, s in samples.items()}


class Matrices:
    """Inputs and outputs of one shape, as torch tensors."""

    def __init__(self, shape):
        rows, width = shape["rows"], shape["bytes_per_row"]
        generator = torch.Generator().manual_seed(1)
        in_width = 2 * width if shape["kernel"] == "compress" else width
        self.weight = torch.randint(-128, 128, (rows, in_width),
                                    dtype=torch.int8, generator=generator)
        self.scales = torch.rand(rows, 1, generator=generator)
        if shape["kernel"] == "int8":
            self.out = torch.empty(rows, width)
        elif shape["kernel"] == "int4":
            self.out = torch.empty(rows, width, 2)
        else:
            self.out = torch.empty(rows, width, dtype=torch.int8)
        self.high = torch.empty(rows, width, dtype=torch.int8)
        self.low = torch.empty(rows, width, dtype=torch.int8)


def torch_formulations(kernel, m):
    """Candidate ways to do the kernel's work in torch, each writing into
    preallocated tensors."""
    w, s, out, high, low = m.weight, m.scales, m.out, m.high, m.low
    if kernel == "int8":
        return {
            "mul_out": lambda: torch.mul(w, s, out=out),
            "copy_then_mul": lambda: out.copy_(w).mul_(s),
        }
    if kernel == "int4":
        def shift_then_strided_mul():
            torch.bitwise_right_shift(w, 4, out=high)
            torch.bitwise_left_shift(w, 4, out=low)
            torch.bitwise_right_shift(low, 4, out=low)
            torch.mul(high, s, out=out[:, :, 0])
            torch.mul(low, s, out=out[:, :, 1])

        def shift_stack_mul():
            torch.bitwise_right_shift(w, 4, out=high)
            torch.bitwise_left_shift(w, 4, out=low)
            torch.bitwise_right_shift(low, 4, out=low)
            torch.mul(torch.stack((high, low), dim=2), s.unsqueeze(2), out=out)
        return {"shift_then_strided_mul": shift_then_strided_mul,
                "shift_stack_mul": shift_stack_mul}

    def shift_and_or():
        torch.bitwise_left_shift(w[:, 0::2], 4, out=high)
        torch.bitwise_and(w[:, 1::2], 15, out=low)
        torch.bitwise_or(high, low, out=out)

    def or_out():
        torch.bitwise_or(w[:, 0::2] << 4, w[:, 1::2] & 15, out=out)
    return {"shift_and_or": shift_and_or, "or_out": or_out}


def fastest(formulations):
    timings = {}
    for name, run in formulations.items():
        run()
        timings[name] = min(time_per_call(run) for _ in range(2))
    return min(timings, key=timings.get)


def library_call(module, kernel, m):
    rows, width = m.out.shape[0], m.out.shape[1]
    w, s, out = m.weight.data_ptr(), m.scales.data_ptr(), m.out.data_ptr()
    if kernel == "int8":
        return lambda: module.extract_int8_weight_to_float(w, s, out, rows, width)
    if kernel == "int4":
        return lambda: module.extract_int4_weight_to_float(w, s, out, rows, width)
    return lambda: module.compress_int4_weight(w, out, rows, width)


def check_same_result(module, kernel, m, torch_run):
    """The torch formulation computes what the kernel does, bit for bit."""
    torch_run()
    expected = m.out.clone()
    library_call(module, kernel, m)()
    if not torch.equal(expected.view(torch.int8), m.out.view(torch.int8)):
        sys.exit(f"torch arm for {kernel} differs from the kernel")


def run_team(module, shapes, team, rounds):
    default_team = DEFAULT_TEAM
    if team == "40":
        module.set_num_threads(40)
    threads = 40 if team == "40" else default_team
    torch.set_num_threads(threads)
    print(json.dumps({"record": "context", "mode": "torch", "team": team,
                      "threads": threads, "torch": torch.__version__,
                      "torch_threads": torch.get_num_threads()}), flush=True)
    for shape in shapes:
        m = Matrices(shape)
        formulations = torch_formulations(shape["kernel"], m)
        chosen = fastest(formulations)
        check_same_result(module, shape["kernel"], m, formulations[chosen])
        timings = measure_in_rounds(
            {"torch": formulations[chosen],
             "kernel_via_ctypes": library_call(module, shape["kernel"], m)},
            rounds)
        for arm, seconds in timings.items():
            record = {"record": "arm", **shape, "arm": arm, "team": team,
                      "threads": threads, "seconds": seconds}
            if arm == "torch":
                record["torch_formulation"] = chosen
            print(json.dumps(record), flush=True)


class OtherHostThread:
    """A Python thread that runs commands on its own OpenMP state."""

    def __init__(self):
        self.commands, self.done = [], threading.Condition()
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while True:
            with self.done:
                self.done.wait_for(lambda: self.commands)
                command = self.commands[0]
            if command is None:
                return
            result = command()
            with self.done:
                self.commands.pop(0)
                self.result = result
                self.done.notify_all()

    def run(self, command):
        with self.done:
            self.commands.append(command)
            self.done.notify_all()
            self.done.wait_for(lambda: not self.commands)
        return self.result

    def stop(self):
        with self.done:
            self.commands.append(None)
            self.done.notify_all()
        self.thread.join()


def run_cross_effect(module, rounds):
    default_team = DEFAULT_TEAM
    torch.set_num_threads(default_team)
    print(json.dumps({"record": "context", "mode": "torch_cross_effect",
                      "team": "default", "threads": default_team,
                      "torch": torch.__version__}), flush=True)
    a, b = torch.rand(256, 1024), torch.rand(256, 1024)
    out = torch.empty(256, 1024)
    tiny = Matrices({"kernel": "int8", "rows": 40, "bytes_per_row": 64})
    tiny_call = library_call(module, "int8", tiny)

    def torch_mul():
        torch.mul(a, b, out=out)

    def make_pool():
        module.set_num_threads(40)
        tiny_call()

    def undo():
        GOMP.omp_set_num_threads(default_team)
        tiny_call()

    states = ["alone", "forty_thread_pool_idle", "after_undo_on_that_thread"]
    samples = {state: [] for state in states}
    torch_mul()
    for _ in range(rounds):
        other = OtherHostThread()
        samples["alone"].append(time_per_call(torch_mul))
        other.run(make_pool)
        samples["forty_thread_pool_idle"].append(time_per_call(torch_mul))
        other.run(undo)
        samples["after_undo_on_that_thread"].append(time_per_call(torch_mul))
        other.stop()
    for state in states:
        print(json.dumps({"record": "cross_effect", "arm": "torch_mul_256x1024",
                          "state": state, "threads": default_team,
                          "seconds": spread(samples[state])}), flush=True)

    # On the thread that called set_num_threads itself: torch follows the
    # OpenMP setting, until torch.set_num_threads puts it back. The thread
    # makes a torch call first: torch sets a new thread's OpenMP team to its
    # own setting on that thread's first call.
    def on_that_thread():
        torch_mul()
        module.set_num_threads(40)
        after_set = torch.get_num_threads()
        slow = [time_per_call(torch_mul) for _ in range(rounds)]
        torch.set_num_threads(default_team)
        restored = [time_per_call(torch_mul) for _ in range(rounds)]
        return after_set, slow, restored

    other = OtherHostThread()
    after_set, slow, restored = other.run(on_that_thread)
    other.stop()
    print(json.dumps({"record": "same_thread_effect",
                      "arm": "torch_mul_256x1024",
                      "torch_threads_after_set": after_set,
                      "default_team": default_team,
                      "seconds_after_set": spread(slow),
                      "seconds_after_torch_set_num_threads": spread(restored)}),
          flush=True)


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    module = load_module(sys.argv[1])
    shapes = [json.loads(line) for line in open(sys.argv[2]) if line.strip()]
    mode, rounds = sys.argv[3], int(sys.argv[4])
    if mode == "cross-effect":
        run_cross_effect(module, rounds)
    else:
        run_team(module, shapes, mode, rounds)


if __name__ == "__main__":
    main()
