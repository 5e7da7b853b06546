"""The NumPy front end: results bit for bit, argument checks, array-likes,
thread count."""

import threading

import numpy as np
import pytest

import quantization_kernels_parallel as qkp
import references as ref
from wrappers import (
    ArrayInterfaceOnly,
    ArrayOfCopy,
    DLPackOnly,
    ViewReturnsCopy,
    as_memoryview,
    released_memoryview,
)

INT32_MAX = 2**31 - 1

# np.matrix is deprecated but still handed in as inputs and out= by users.
pytestmark = pytest.mark.filterwarnings(
    "ignore:the matrix subclass:PendingDeprecationWarning"
)


def int8_from_hex(rows):
    return np.array(rows, np.uint8).view(np.int8)


def float32(values):
    return np.array(values, np.float32)


# ---------------------------------------------------------------- results


@pytest.mark.parametrize(
    "call, expected",
    [
        pytest.param(
            lambda: qkp.extract_int8_weight_to_float(
                int8_from_hex([[0x00, 0x7F, 0x80], [0xFF, 0x01, 0x10]]),
                float32([0.5, -2.0]),
            ),
            float32([[0.0, 63.5, -64.0], [2.0, -2.0, -32.0]]),
            id="extract_int8",
        ),
        pytest.param(
            lambda: qkp.compress_int4_weight(
                int8_from_hex([[0x01, 0x0F, 0xF9, 0x17], [0x07, 0x08, 0xFD, 0x00]])
            ),
            int8_from_hex([[0x1F, 0x97], [0x78, 0xD0]]),
            id="compress_int4",
        ),
        pytest.param(
            lambda: qkp.extract_int4_weight_to_float(
                int8_from_hex([[0x7F, 0x80], [0xF8, 0x1E]]), float32([0.25, -2.0])
            ),
            float32([[1.75, -0.25, -2.0, 0.0], [2.0, 16.0, -2.0, 4.0]]),
            id="extract_int4",
        ),
    ],
)
def test_worked_examples(call, expected):
    result = call()
    assert result.dtype == expected.dtype
    np.testing.assert_array_equal(ref.bits(result), ref.bits(expected))


def test_reference_gives_the_worked_examples():
    np.testing.assert_array_equal(
        ref.compress_int4_weight(int8_from_hex([[0x01, 0x0F, 0xF9, 0x17]])),
        np.array([[0x1F, 0x97]], np.uint8),
    )
    np.testing.assert_array_equal(
        ref.extract_int4_weight_to_float(
            int8_from_hex([[0x7F, 0x80]]), float32([0.25])
        ),
        float32([[1.75, -0.25, -2.0, 0.0]]),
    )
    np.testing.assert_array_equal(
        ref.bits(
            ref.extract_int8_weight_to_float(
                int8_from_hex([[0x00, 0x7F, 0x80]]), float32([-2.0])
            )
        ),
        ref.bits(float32([[-0.0, -254.0, 256.0]])),
    )


SPECIAL_SCALES = float32([np.inf, -np.inf, np.nan, 0.0, -0.0, 1e-45, 3e38, -1e-38])


def random_int8(rng, shape):
    return rng.integers(-128, 128, size=shape, dtype=np.int8)


def random_scales(rng, num_rows):
    """Scales over the whole float range, special values first."""
    scales = (
        rng.standard_normal(num_rows) * 10.0 ** rng.integers(-40, 38, num_rows)
    ).astype(np.float32)
    count = min(num_rows, len(SPECIAL_SCALES))
    scales[:count] = SPECIAL_SCALES[:count]
    return scales


def compress_inputs(rng, num_rows, bytes_per_row):
    return (random_int8(rng, (num_rows, 2 * bytes_per_row)),)


def expansion_inputs(rng, num_rows, bytes_per_row):
    return (random_int8(rng, (num_rows, bytes_per_row)), random_scales(rng, num_rows))


KERNELS = {
    "compress_int4_weight": (
        qkp.compress_int4_weight,
        ref.compress_int4_weight,
        compress_inputs,
    ),
    "extract_int8_weight_to_float": (
        qkp.extract_int8_weight_to_float,
        ref.extract_int8_weight_to_float,
        expansion_inputs,
    ),
    "extract_int4_weight_to_float": (
        qkp.extract_int4_weight_to_float,
        ref.extract_int4_weight_to_float,
        expansion_inputs,
    ),
}

# Fewer rows than threads, uneven splits over 40 threads, widths around
# vector sizes, and empty matrices.
SHAPES = [
    (1, 1),
    (3, 5),
    (41, 7),
    (100, 64),
    (7, 257),
    (81, 33),
    (0, 4),
    (3, 0),
    (0, 0),
]


@pytest.mark.parametrize("kernel", KERNELS)
@pytest.mark.parametrize("num_rows, bytes_per_row", SHAPES)
def test_matches_reference_bit_for_bit(kernel, num_rows, bytes_per_row):
    function, reference, make_inputs = KERNELS[kernel]
    inputs = make_inputs(
        np.random.default_rng(num_rows * 1000 + bytes_per_row), num_rows, bytes_per_row
    )
    inputs_before = [array.copy() for array in inputs]
    expected = reference(*inputs)

    result = function(*inputs)

    assert result.shape == expected.shape
    assert result.dtype == (np.float32 if kernel.startswith("extract") else np.int8)
    np.testing.assert_array_equal(ref.bits(result), ref.bits(expected))
    for array, before in zip(inputs, inputs_before):
        np.testing.assert_array_equal(ref.bits(array), ref.bits(before))


def as_memmap(tmp_path, array):
    mapped = np.memmap(
        tmp_path / "out.bin", dtype=array.dtype, mode="w+", shape=array.shape
    )
    mapped[...] = array
    return mapped


# Kinds of `out` that can be filled in place, each returned as given.
OUT_KINDS = {
    "ndarray": lambda tmp_path, array: array,
    "memmap": as_memmap,
    "matrix": lambda tmp_path, array: np.asmatrix(array),
    "masked": lambda tmp_path, array: np.ma.masked_array(array),
    "memoryview": lambda tmp_path, array: as_memoryview(array),
    "array_interface": lambda tmp_path, array: ArrayInterfaceOnly(array),
    "subclass_whose_view_copies": lambda tmp_path, array: array.view(ViewReturnsCopy),
}


@pytest.mark.parametrize("kernel", KERNELS)
@pytest.mark.parametrize("kind", OUT_KINDS)
def test_out_is_filled_in_place_and_returned_as_given(tmp_path, kernel, kind):
    function, reference, make_inputs = KERNELS[kernel]
    inputs = make_inputs(np.random.default_rng(7), 45, 19)
    expected = reference(*inputs)
    dtype = np.float32 if kernel.startswith("extract") else np.int8
    out = OUT_KINDS[kind](tmp_path, np.full(expected.shape, -1, dtype))

    assert function(*inputs, out=out) is out

    np.testing.assert_array_equal(ref.bits(np.asarray(out)), ref.bits(expected))
    if kind == "memmap":
        out.flush()
        on_disk = np.fromfile(tmp_path / "out.bin", dtype).reshape(out.shape)
        np.testing.assert_array_equal(ref.bits(on_disk), ref.bits(expected))


@pytest.mark.parametrize(
    "make_out, message",
    [
        (ArrayOfCopy, "out must be filled in place, but a ArrayOfCopy"),
        (lambda array: array.tolist(), "out must be filled in place, but a list"),
        (lambda array: bytes(array.tobytes()), "out must be writable"),
        (released_memoryview, r"out: its buffer cannot be read \(memoryview\)"),
    ],
    ids=["array_of_a_copy", "list", "read_only_buffer", "released_memoryview"],
)
def test_out_that_cannot_be_filled_in_place_is_refused(make_out, message):
    weight = int8_from_hex([[0x01, 0x0F, 0xF9, 0x17]])
    kept = np.full((1, 2), 0x55, np.int8)
    out = make_out(kept)

    with pytest.raises(ValueError, match=message):
        qkp.compress_int4_weight(weight, out=out)

    np.testing.assert_array_equal(kept, np.full((1, 2), 0x55, np.int8))


@pytest.mark.parametrize(
    "wrap",
    [as_memoryview, ArrayInterfaceOnly, DLPackOnly, np.asmatrix],
    ids=["buffer", "array_interface", "dlpack", "matrix"],
)
def test_array_like_inputs(wrap):
    rng = np.random.default_rng(3)
    weight = random_int8(rng, (5, 6))
    scales = random_scales(rng, 5)
    expected = ref.extract_int4_weight_to_float(weight, scales)

    result = qkp.extract_int4_weight_to_float(wrap(weight), scales)

    assert type(result) is np.ndarray
    np.testing.assert_array_equal(ref.bits(result), ref.bits(expected))


@pytest.mark.parametrize(
    "kernel", ["compress_int4_weight", "extract_int4_weight_to_float"]
)
def test_uint8_bytes_give_the_same_bits_as_int8(kernel):
    function, reference, make_inputs = KERNELS[kernel]
    inputs = make_inputs(np.random.default_rng(13), 9, 21)
    as_uint8 = (inputs[0].view(np.uint8),) + inputs[1:]
    expected = reference(*inputs)

    result = function(*as_uint8)

    np.testing.assert_array_equal(ref.bits(result), ref.bits(expected))
    if kernel == "compress_int4_weight":  # packed bytes keep the codes' dtype
        assert result.dtype == np.uint8


@pytest.mark.parametrize(
    "codes_dtype, out_dtype",
    [(np.int8, np.uint8), (np.uint8, np.int8), (np.uint8, np.uint8)],
)
def test_packed_out_may_be_int8_or_uint8(codes_dtype, out_dtype):
    codes = int8_from_hex([[0xF8, 0xF9, 0x0A, 0x0B]]).view(codes_dtype)
    out = np.zeros((1, 2), out_dtype)

    assert qkp.compress_int4_weight(codes, out=out) is out

    assert out.view(np.uint8).tolist() == [[0x89, 0xAB]]


@pytest.mark.parametrize("kernel", KERNELS)
def test_out_is_keyword_only(kernel):
    function, reference, make_inputs = KERNELS[kernel]
    inputs = make_inputs(np.random.default_rng(17), 2, 4)
    out = np.zeros_like(reference(*inputs))

    with pytest.raises(TypeError, match="positional argument"):
        function(*inputs, out)


@pytest.mark.parametrize("kernel", KERNELS)
def test_result_that_cannot_be_allocated_names_out(kernel, monkeypatch):
    function, reference, make_inputs = KERNELS[kernel]
    inputs = make_inputs(np.random.default_rng(19), 2, 4)

    def refuse(shape, dtype):  # as NumPy does when the memory is not there
        raise MemoryError(f"Unable to allocate for an array with shape {shape}")

    monkeypatch.setattr(np, "empty", refuse)
    with pytest.raises(MemoryError, match=r"out: cannot allocate the result, "):
        function(*inputs)


# -------------------------------------------------------- argument checks


def valid_arguments(kernel):
    """Small, valid arguments of a kernel, with a pre-filled `out`."""
    rng = np.random.default_rng(11)
    if kernel == "compress_int4_weight":
        return {
            "weight": random_int8(rng, (2, 6)),
            "out": np.full((2, 3), 0x55, np.int8),
        }
    width = 3 if kernel == "extract_int8_weight_to_float" else 6
    return {
        "weight": random_int8(rng, (2, 3)),
        "scales": random_scales(rng, 2),
        "out": np.full((2, width), 1234.5, np.float32),
    }


def replace(name, make):
    def spoil(arguments):
        arguments[name] = make(arguments[name])

    return spoil


def read_only(array):
    array.setflags(write=False)
    return array


def every_other_column(array):
    wide = np.repeat(array, 2, axis=1)
    return wide[:, ::2]


def out_overlapping(input_name):
    """Puts `out` and an input into one buffer, sharing some bytes."""

    def spoil(arguments):
        source, out = arguments[input_name], arguments["out"]
        buffer = np.zeros(source.nbytes + out.nbytes, np.uint8)
        arguments[input_name] = place(buffer, 0, source)
        arguments["out"] = place(buffer, source.nbytes // 2, out)

    return spoil


def place(buffer, offset, array):
    view = buffer[offset : offset + array.nbytes].view(array.dtype)
    view = view.reshape(array.shape)
    view[...] = array
    return view


COMMON_CASES = [
    (
        "weight_int16",
        replace("weight", lambda w: w.astype(np.int16)),
        TypeError,
        r"weight must have dtype int8( or uint8)?, got int16",
    ),
    (
        "weight_text",
        replace("weight", lambda w: w.astype(str)),
        TypeError,
        r"weight must have dtype int8( or uint8)?, got str",
    ),
    (
        "weight_1d",
        replace("weight", np.ravel),
        ValueError,
        r"weight must be 2-dimensional, got shape \(\d+,\)",
    ),
    (
        "weight_fortran",
        replace("weight", np.asfortranarray),
        ValueError,
        "weight must be C-contiguous",
    ),
    (
        "weight_strided",
        replace("weight", every_other_column),
        ValueError,
        "weight must be C-contiguous",
    ),
    (
        "out_dtype",
        replace("out", lambda o: o.astype(np.float64)),
        TypeError,
        r"out must have dtype (int8 or uint8|float32), " r"got float64",
    ),
    (
        "out_shape",
        replace("out", lambda o: o.T.copy()),
        ValueError,
        r"out must have shape \(2, \d\), got \(\d, 2\)",
    ),
    (
        "out_3d",
        replace("out", lambda o: o[np.newaxis]),
        ValueError,
        r"out must have shape \(2, \d\), got \(1, 2, \d\)",
    ),
    (
        "out_strided",
        replace("out", every_other_column),
        ValueError,
        "out must be C-contiguous",
    ),
    ("out_read_only", replace("out", read_only), ValueError, "out must be writable"),
    (
        "out_list",
        replace("out", lambda o: o.tolist()),
        ValueError,
        "out must be filled in place, but a list",
    ),
    (
        "out_array_of_a_copy",
        replace("out", ArrayOfCopy),
        ValueError,
        "out must be filled in place, but a ArrayOfCopy",
    ),
    (
        "out_overlaps_weight",
        out_overlapping("weight"),
        ValueError,
        "out must not overlap weight",
    ),
]
INT8_CASES = [  # int8 weights have one dtype: uint8 would read 0x80 as 128
    (
        "weight_uint8",
        replace("weight", lambda w: w.view(np.uint8)),
        TypeError,
        r"weight must have dtype int8, got uint8",
    ),
]
EXPANSION_CASES = [
    (
        "scales_float64",
        replace("scales", lambda s: s.astype(np.float64)),
        TypeError,
        r"scales must have dtype float32, got float64",
    ),
    (
        "scales_big_endian",
        replace("scales", lambda s: s.astype(">f4")),
        TypeError,
        r"scales must have dtype float32 in this machine's byte "
        r"order, got the byte-swapped >f4",
    ),
    (
        "scales_3d",
        replace("scales", lambda s: s[:, np.newaxis, np.newaxis]),
        ValueError,
        r"scales must be 1- or 2-dimensional, got shape \(2, 1, 1\)",
    ),
    (
        "scales_groups_not_dividing_the_row",
        replace("scales", lambda s: np.repeat(s[:, np.newaxis], 2, axis=1)),
        ValueError,
        r"scales of shape \(2, 2\) must split each row's \d columns into "
        r"groups of an even number of columns, got 2 groups",
    ),
    (
        "scales_groups_of_other_rows",
        replace("scales", lambda s: s[:1, np.newaxis].copy()),
        ValueError,
        r"scales must have one row per row of weight: expected shape "
        r"\(2, groups\), got \(1, 1\)",
    ),
    (
        "scales_groups_fortran",
        replace(
            "scales",
            lambda s: np.asfortranarray(np.repeat(s[:, np.newaxis], 2, axis=1)),
        ),
        ValueError,
        "scales must be C-contiguous",
    ),
    (
        "scales_too_long",
        replace("scales", lambda s: np.append(s, s)),
        ValueError,
        r"one float per row of weight: expected shape \(2,\), " r"got \(4,\)",
    ),
    (
        "scales_too_short",
        replace("scales", lambda s: s[:1].copy()),
        ValueError,
        r"expected shape \(2,\), got \(1,\)",
    ),
    (
        "scales_strided",
        replace("scales", lambda s: np.repeat(s, 2)[::2]),
        ValueError,
        "scales must be C-contiguous",
    ),
    (
        "out_overlaps_scales",
        out_overlapping("scales"),
        ValueError,
        "out must not overlap scales",
    ),
]
COMPRESS_CASES = [
    (
        "odd_width",
        replace("weight", lambda w: w[:, :5].copy()),
        ValueError,
        r"weight must have an even number of columns .* got 5",
    ),
]


def error_cases():
    for kernel in KERNELS:
        cases = COMMON_CASES + (
            COMPRESS_CASES if kernel.startswith("compress") else EXPANSION_CASES
        )
        if kernel == "extract_int8_weight_to_float":
            cases = cases + INT8_CASES
        for name, spoil, error, message in cases:
            yield pytest.param(kernel, spoil, error, message, id=f"{kernel}-{name}")


@pytest.mark.parametrize("kernel, spoil, error, message", error_cases())
def test_bad_call_raises_and_writes_nothing(kernel, spoil, error, message):
    arguments = valid_arguments(kernel)
    spoil(arguments)
    # Every array involved, the rejected out included, must stay as it was.
    snapshots = {
        name: (value, np.array(value, copy=True)) for name, value in arguments.items()
    }

    with pytest.raises(error, match=message):
        KERNELS[kernel][0](**arguments)

    for name, (value, before) in snapshots.items():
        np.testing.assert_array_equal(
            np.asarray(value), before, err_msg=f"{name} was written"
        )


@pytest.mark.parametrize("kernel", KERNELS)
@pytest.mark.parametrize(
    "weight, message",
    [
        ([[1, 2], [3]], "weight cannot be read as an array"),
        ([[1, 2], [3, None]], "weight must be an array of numbers"),
    ],
    ids=["ragged", "objects"],
)
def test_unreadable_weight_is_named(kernel, weight, message):
    arguments = valid_arguments(kernel)
    arguments["weight"] = weight
    with pytest.raises((TypeError, ValueError), match=message):
        KERNELS[kernel][0](**arguments)


# Row counts and row widths that int32 can or cannot hold. The weights are
# never written, so never backed by memory: the ones accepted stop at the
# deliberately wrong `out`. Entry counts past 2**31 are accepted (the
# `large` tests run them).
SIZE_CASES = [
    ("extract_int8_weight_to_float", (2**31, 0), r"2147483648 rows"),
    ("extract_int8_weight_to_float", (0, 2**31), r"2147483648 bytes per row"),
    ("extract_int8_weight_to_float", (2, 2**30), None),
    ("extract_int8_weight_to_float", (1, INT32_MAX), None),
    ("compress_int4_weight", (2**31, 0), r"2147483648 rows"),
    ("compress_int4_weight", (0, 2**32), r"2147483648 bytes per row"),
    ("compress_int4_weight", (1, 2**32 - 2), None),
    ("extract_int4_weight_to_float", (2**31, 0), r"2147483648 rows"),
    ("extract_int4_weight_to_float", (0, 2**31), r"2147483648 bytes per row"),
    ("extract_int4_weight_to_float", (2, INT32_MAX), None),
]


@pytest.mark.parametrize("kernel, shape, refusal", SIZE_CASES)
def test_only_sizes_beyond_int32_are_refused(kernel, shape, refusal):
    weight = np.empty(shape, np.int8)  # never written, so never backed
    arguments = {"weight": weight, "out": np.empty(0, np.float64)}
    if not kernel.startswith("compress"):
        arguments["scales"] = np.zeros(min(shape[0], 4), np.float32)
        if refusal is None:
            arguments["scales"] = np.zeros(shape[0], np.float32)

    if refusal is None:
        with pytest.raises(TypeError, match="out must have dtype"):
            KERNELS[kernel][0](**arguments)
    else:
        with pytest.raises(ValueError, match=refusal + r".* at most 2147483647"):
            KERNELS[kernel][0](**arguments)


# ----------------------------------------------------------- thread count


@pytest.mark.parametrize("requested", [8, 1, 0, -3, 40, 64, INT32_MAX, -(2**31)])
def test_team_size_is_always_forty(requested):
    assert qkp.get_num_threads() == 40
    qkp.set_num_threads(requested)
    assert qkp.get_num_threads() == 40


@pytest.mark.parametrize(
    "requested, error, message",
    [
        (2**31, ValueError, "num_threads must fit a 32-bit signed integer"),
        (-(2**31) - 1, ValueError, "num_threads must fit a 32-bit signed integer"),
        (1.5, TypeError, "integer"),
        ("4", TypeError, "integer"),
    ],
)
def test_set_num_threads_refuses_non_int32(requested, error, message):
    with pytest.raises(error, match=message):
        qkp.set_num_threads(requested)


def runs_on_llvm_openmp():
    """Whether the module's OpenMP runtime is LLVM's libomp, whose release 14
    crashes by itself when a few hundred OpenMP threads run at once
    (docs/threads.md)."""
    with open("/proc/self/maps", encoding="utf-8") as maps:
        return "/libomp.so" in maps.read()


def test_concurrent_calls_from_host_threads_with_separate_outputs():
    rng = np.random.default_rng(5)
    weight = random_int8(rng, (203, 77))
    scales = random_scales(rng, 203)
    expected = ref.extract_int4_weight_to_float(weight, scales)
    host_threads = 4 if runs_on_llvm_openmp() else 6
    outs = [np.zeros_like(expected) for _ in range(host_threads)]

    def expand(out, team_setting):
        if team_setting:
            qkp.set_num_threads(1)
        for _ in range(20):
            qkp.extract_int4_weight_to_float(weight, scales, out=out)

    threads = [
        threading.Thread(target=expand, args=(out, index % 2 == 0))
        for index, out in enumerate(outs)
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for out in outs:
        np.testing.assert_array_equal(ref.bits(out), ref.bits(expected))
