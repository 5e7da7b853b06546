"""int8_linear and int4_linear: bit for bit against a plain NumPy version of
their evaluation, the error bound against float64, the argument checks, and
the package without the linear library."""

import ctypes
import ctypes.util
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import quantization_kernels_parallel as qkp
import references as ref
from test_kernels import every_other_column, out_overlapping, read_only, replace
from test_loader import source_tree_with_a_build
from wrappers import ArrayInterfaceOnly, DLPackOnly, as_memoryview

PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(qkp.__file__)))
LEVELS = {"int8": (-128, 128), "int4": (-8, 8)}


def linear_function(kind):
    return qkp.int8_linear if kind == "int8" else qkp.int4_linear


def stored_codes(kind, codes):
    """What the linear function of `kind` takes: the codes, or packed."""
    return codes if kind == "int8" else ref.compress_int4_weight(codes)


def expanded(codes, scales):
    """The float32 weight: each code times its row's or group's scale, one
    float32 multiply."""
    groups = scales.reshape(codes.shape[0], -1)
    per_column = np.repeat(groups, codes.shape[1] // max(groups.shape[1], 1), axis=1)
    return codes.astype(np.float32) * per_column


def random_problem(seed, kind, batch, out_features, in_features, groups):
    """x ~ N(0, 1) scaled per row, codes uniform over the kind's range,
    scales in [2**-8, 2**-6) per row (groups None) or per group, bias
    ~ N(0, 1)."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((batch, in_features))
    x *= 2.0 ** rng.integers(-4, 5, (batch, 1))
    codes = rng.integers(*LEVELS[kind], (out_features, in_features), dtype=np.int8)
    scale_shape = (out_features,) if groups is None else (out_features, groups)
    scales = rng.uniform(2**-8, 2**-6, scale_shape)
    bias = rng.standard_normal(out_features)
    return (
        x.astype(np.float32),
        codes,
        scales.astype(np.float32),
        bias.astype(np.float32),
    )


# ------------------------------------------------------------ the oracle

LIBM = ctypes.CDLL(ctypes.util.find_library("m"))
LIBM.fmaf.argtypes = [ctypes.c_float] * 3
LIBM.fmaf.restype = ctypes.c_float


def libm_fmaf(a, b, c):
    values = zip(a.tolist(), b.tolist(), c.tolist())
    return np.array([LIBM.fmaf(*triple) for triple in values], np.float32)


def f32(*values):
    return np.array(values, np.float32)


def test_fma_emulation_rounds_once_as_libm_fmaf():
    # First rows: a float64 sum that lands on a float32 tie, so rounding it
    # to float32 again would give the other neighbour.
    tie_a = f32(1 + 2**-23, -(1 + 2**-23), 1 + 2**-23)
    tie_b = f32(2**-24 * (1 - 2**-23), 2**-24 * (1 - 2**-23), -(2**-24))
    tie_c = f32(1 + 2**-23, -(1 + 2**-23), 2**-60)
    rng = np.random.default_rng(8)
    a = rng.standard_normal(20000).astype(np.float32)
    b = (rng.standard_normal(20000) * 2.0 ** rng.integers(-40, 40, 20000)).astype(
        np.float32
    )
    c = rng.standard_normal(20000).astype(np.float32)
    a, b, c = (np.concatenate(pair) for pair in ((tie_a, a), (tie_b, b), (tie_c, c)))

    got = ref.fmaf(a, b, c)

    np.testing.assert_array_equal(ref.bits(got), ref.bits(libm_fmaf(a, b, c)))
    rounded_twice = (a.astype(np.float64) * b + c).astype(np.float32)
    assert got[0] != rounded_twice[0]  # the case that needs the care


def definition_one_entry_at_a_time(x_row, w_row, bias):
    """The evaluation as written, with C's fmaf: the oracle's own check."""
    partial = [np.float32(0.0)] * 16
    for j, (x_value, w_value) in enumerate(zip(x_row, w_row)):
        partial[j % 16] = np.float32(
            LIBM.fmaf(float(x_value), float(w_value), float(partial[j % 16]))
        )
    for half in (8, 4, 2, 1):
        partial = [partial[i] + partial[i + half] for i in range(half)]
    return partial[0] if bias is None else partial[0] + bias


@pytest.mark.parametrize("in_features", [0, 1, 15, 16, 37])
def test_oracle_follows_the_evaluation_entry_by_entry(in_features):
    x, codes, scales, bias = random_problem(9, "int8", 3, 4, in_features, None)
    weight = expanded(codes, scales)

    got = ref.linear(x, weight, bias)

    expected = [
        [definition_one_entry_at_a_time(row, w, b) for w, b in zip(weight, bias)]
        for row in x
    ]
    np.testing.assert_array_equal(ref.bits(got), ref.bits(np.array(expected)))


# ------------------------------------------------------- bit for bit


@pytest.mark.parametrize("with_bias", [False, True], ids=["no_bias", "bias"])
@pytest.mark.parametrize("batch", [1, 5])
@pytest.mark.parametrize("group_size", [None, 2, 32, 64, 128], ids=str)
@pytest.mark.parametrize("kind", ["int8", "int4"])
def test_matches_the_evaluation_bit_for_bit(kind, group_size, batch, with_bias):
    in_features = 384
    groups = None if group_size is None else in_features // group_size
    x, codes, scales, bias = random_problem(
        batch * 10 + (group_size or 0), kind, batch, 37, in_features, groups
    )
    bias = bias if with_bias else None

    y = linear_function(kind)(x, stored_codes(kind, codes), scales, bias)

    assert y.shape == (batch, 37) and y.dtype == np.float32
    expected = ref.linear(x, expanded(codes, scales), bias)
    np.testing.assert_array_equal(ref.bits(y), ref.bits(expected))


# Widths around the sixteen partial sums, none, and odd (int8 per row).
WIDTH_CASES = [
    ("int8", 0),
    ("int8", 1),
    ("int8", 15),
    ("int8", 17),
    ("int8", 33),
    ("int8", 130),
    ("int4", 0),
    ("int4", 2),
    ("int4", 14),
    ("int4", 18),
    ("int4", 130),
]


@pytest.mark.parametrize("kind, in_features", WIDTH_CASES)
def test_every_width_matches_per_row(kind, in_features):
    x, codes, scales, bias = random_problem(in_features, kind, 3, 21, in_features, None)
    bias[0] = -0.0  # no columns: +0.0 + -0.0 is +0.0

    y = linear_function(kind)(x, stored_codes(kind, codes), scales, bias)

    expected = ref.linear(x, expanded(codes, scales), bias)
    np.testing.assert_array_equal(ref.bits(y), ref.bits(expected))


@pytest.mark.parametrize("kind", ["int8", "int4"])
def test_one_dimensional_x_is_one_row(kind):
    x, codes, scales, bias = random_problem(12, kind, 1, 19, 64, 2)
    function = linear_function(kind)
    stored = stored_codes(kind, codes)
    out = np.full(19, np.nan, np.float32)

    y = function(x[0], stored, scales, bias)

    assert y.shape == (19,)
    expected = ref.linear(x, expanded(codes, scales), bias)[0]
    np.testing.assert_array_equal(ref.bits(y), ref.bits(expected))
    assert function(x[0], stored, scales, bias, out=out) is out
    np.testing.assert_array_equal(ref.bits(out), ref.bits(expected))


@pytest.mark.parametrize("kind", ["int8", "int4"])
def test_batch_rows_give_what_each_row_gives_alone(kind):
    x, codes, scales, bias = random_problem(13, kind, 40, 23, 96, 3)
    function = linear_function(kind)
    stored = stored_codes(kind, codes)

    together = function(x, stored, scales, bias)

    alone = np.stack([function(row, stored, scales, bias) for row in x])
    np.testing.assert_array_equal(ref.bits(together), ref.bits(alone))


@pytest.mark.parametrize("kind", ["int8", "int4"])
def test_out_is_filled_in_place_and_returned(kind):
    x, codes, scales, bias = random_problem(14, kind, 4, 9, 32, None)
    out = np.full((4, 9), np.nan, np.float32)

    result = linear_function(kind)(x, stored_codes(kind, codes), scales, out=out)

    assert result is out
    expected = ref.linear(x, expanded(codes, scales))
    np.testing.assert_array_equal(ref.bits(out), ref.bits(expected))


def test_packed_int8_and_uint8_give_the_same_bits():
    x, codes, scales, _ = random_problem(15, "int4", 2, 5, 64, 2)
    packed = ref.compress_int4_weight(codes)

    as_uint8 = qkp.int4_linear(x, packed, scales)
    as_int8 = qkp.int4_linear(x, packed.view(np.int8), scales)

    np.testing.assert_array_equal(ref.bits(as_uint8), ref.bits(as_int8))


@pytest.mark.parametrize(
    "wrap",
    [ArrayInterfaceOnly, DLPackOnly, as_memoryview],
    ids=["array_interface", "dlpack", "memoryview"],
)
def test_array_like_inputs_are_read_where_they_are(wrap):
    x, codes, scales, bias = random_problem(21, "int8", 2, 7, 32, 1)
    expected = ref.linear(x, expanded(codes, scales), bias)

    y = qkp.int8_linear(wrap(x), wrap(codes), wrap(scales), wrap(bias))

    assert type(y) is np.ndarray
    np.testing.assert_array_equal(ref.bits(y), ref.bits(expected))


def inside_a_larger_buffer(array, read_only):
    """The same values at an offset inside a larger array, a row's worth of
    other values around them."""
    flat = array.reshape(-1)
    pad = np.full(flat.size + 1, 99, flat.dtype)
    buffer = np.concatenate([pad, flat, pad])
    view = buffer[pad.size : pad.size + flat.size].reshape(array.shape)
    view.flags.writeable = not read_only
    return view


@pytest.mark.parametrize("kind", ["int8", "int4"])
@pytest.mark.parametrize("read_only", [False, True], ids=["writable", "read_only"])
def test_views_at_an_offset_are_read_from_their_first_element(kind, read_only):
    x, codes, scales, bias = random_problem(22, kind, 3, 5, 32, 2)
    stored = stored_codes(kind, codes)
    expected = ref.linear(x, expanded(codes, scales), bias)
    out = inside_a_larger_buffer(np.zeros((3, 5), np.float32), False)

    linear_function(kind)(
        *(inside_a_larger_buffer(a, read_only) for a in (x, stored, scales, bias)),
        out=out,
    )

    np.testing.assert_array_equal(ref.bits(out), ref.bits(expected))
    assert np.all(out.base[:6] == 99) and np.all(out.base[-6:] == 99)


@pytest.mark.parametrize("name", ["x", "scales", "bias"])
@pytest.mark.parametrize("out_first", [False, True], ids=["input_first", "out_first"])
def test_out_may_touch_an_input_but_not_share_a_float(name, out_first):
    arguments = valid_arguments("int8")
    expected = qkp.int8_linear(**{**arguments, "out": None})
    source, out = arguments[name], arguments["out"]
    buffer = np.zeros(source.size + out.size, np.float32)

    def side_by_side(shared):
        """(input, out) in one buffer, the second starting `shared` floats
        before the first ends."""
        first, second = (out, source) if out_first else (source, out)
        views = place(buffer, 0, first), place(buffer, first.size - shared, second)
        return views[::-1] if out_first else views

    arguments[name], arguments["out"] = side_by_side(0)
    qkp.int8_linear(**arguments)
    np.testing.assert_array_equal(ref.bits(arguments["out"]), ref.bits(expected))

    arguments[name], arguments["out"] = side_by_side(1)
    with pytest.raises(ValueError, match=f"out must not overlap {name}"):
        qkp.int8_linear(**arguments)


def place(buffer, start, array):
    view = buffer[start : start + array.size].reshape(array.shape)
    view[...] = array
    return view


@pytest.mark.parametrize("shape", [(0, 7), (3, 0)], ids=["no_batch", "no_rows"])
def test_empty_results(shape):
    batch, out_features = shape
    x = np.ones((batch, 16), np.float32)
    codes = np.ones((out_features, 16), np.int8)
    scales = np.ones(out_features, np.float32)

    y = qkp.int8_linear(x, codes, scales)

    assert y.shape == shape and y.dtype == np.float32


@pytest.mark.parametrize("kind", ["int8", "int4"])
@pytest.mark.parametrize("groups", [None, 128], ids=["per_row", "g32"])
def test_error_bound_against_float64(kind, groups):
    """x ~ N(0, 1), codes uniform over the kind's range, scales uniform in
    [2**-8, 2**-6), bias ~ N(0, 1); 4096 columns, 256 rows, batch 2. The
    float64 reference has its own error, at most gamma64(K + 1) of the
    same magnitudes, which widens the allowance by that much."""
    in_features = 4096
    x, codes, scales, bias = random_problem(16, kind, 2, 256, in_features, groups)
    weight = expanded(codes, scales).astype(np.float64)
    x64 = x.astype(np.float64)

    y = linear_function(kind)(x, stored_codes(kind, codes), scales, bias)

    exact = x64 @ weight.T + bias
    magnitude = np.abs(x64) @ np.abs(weight).T + np.abs(bias)
    m = -(-in_features // 16)
    allowance = gamma(m + 5, 2.0**-24) + gamma(in_features + 1, 2.0**-53)
    error = np.abs(y - exact)
    assert np.all(error <= allowance * magnitude), np.max(error / magnitude)
    assert np.any(error > 0)  # float32 sums, not float64 ones


def gamma(count, unit):
    return count * unit / (1 - count * unit)


# -------------------------------------------------------------- torch


class TestTorch:
    @pytest.fixture(autouse=True)
    def import_torch(self):
        self.torch = pytest.importorskip("torch")

    @pytest.mark.parametrize("tensors", ["x", "codes", "scales", "bias", "all"])
    def test_a_tensor_input_gives_a_tensor_with_the_same_bits(self, tensors):
        torch = self.torch
        x, codes, scales, bias = random_problem(17, "int4", 3, 11, 64, 2)
        arguments = {
            "x": x,
            "packed": ref.compress_int4_weight(codes),
            "scales": scales,
            "bias": bias,
        }
        for name in arguments:
            if tensors in ("all", name) or (tensors == "codes" and name == "packed"):
                arguments[name] = torch.from_numpy(arguments[name])

        y = qkp.int4_linear(**arguments)

        assert type(y) is torch.Tensor and y.dtype == torch.float32
        assert y._base is None and tuple(y.shape) == (3, 11)
        expected = ref.linear(x, expanded(codes, scales), bias)
        np.testing.assert_array_equal(ref.bits(y.numpy()), ref.bits(expected))

    def test_out_tensor_is_filled_and_returned(self):
        torch = self.torch
        x, codes, scales, bias = random_problem(18, "int8", 2, 6, 32, None)
        out = torch.full((2, 6), float("nan"))

        result = qkp.int8_linear(
            torch.from_numpy(x), torch.from_numpy(codes), scales, bias, out=out
        )

        assert result is out
        expected = ref.linear(x, expanded(codes, scales), bias)
        np.testing.assert_array_equal(ref.bits(out.numpy()), ref.bits(expected))

    @pytest.mark.parametrize(
        "name, spoil, error, message",
        [
            ("x", lambda t: t.requires_grad_(), ValueError, "x requires grad"),
            ("x", lambda t: t.t().contiguous().t(), ValueError, "x must be C-"),
            ("x", lambda t: t.double(), TypeError, "x must have dtype float32"),
            ("codes", lambda t: t.to("meta"), ValueError, "codes must be a CPU"),
            ("codes", lambda t: t.to_sparse(), ValueError, "codes must be a dense"),
            ("scales", "neg", ValueError, "scales is a lazy neg view"),
            ("bias", lambda t: t[:-1], ValueError, "bias must hold one float"),
            ("out", lambda t: t.requires_grad_(), ValueError, "out requires grad"),
            ("out", "neg", ValueError, "out is a lazy neg view"),
            ("out", lambda t: t.t(), ValueError, "out must have shape"),
            ("out", "overlapping_x", ValueError, "out must not overlap x"),
        ],
        ids=lambda value: value if isinstance(value, str) else None,
    )
    def test_unusable_tensor_is_named_and_nothing_is_written(
        self, name, spoil, error, message
    ):
        torch = self.torch
        arguments = {
            key: torch.from_numpy(value.copy())
            for key, value in valid_arguments("int8").items()
        }
        if spoil == "neg":
            arguments[name] = torch._neg_view(-arguments[name])
        elif spoil == "overlapping_x":
            shared = torch.zeros(12)
            arguments["x"] = shared[:6].view(2, 3)  # 3 columns, 3 rows of codes
            arguments["codes"] = arguments["codes"][:, :3].contiguous()
            arguments["out"] = shared[3:9].view(2, 3)
        else:
            arguments[name] = spoil(arguments[name])
        before = {
            key: value.detach().clone()
            for key, value in arguments.items()
            if value.layout == torch.strided and value.device.type == "cpu"
        }

        with pytest.raises(error, match=message):
            qkp.int8_linear(**arguments)

        for key, value in before.items():
            assert torch.equal(arguments[key].detach().resolve_neg(), value), key

    def test_x_that_requires_grad_is_named(self):
        torch = self.torch
        x = torch.ones(2, 4, requires_grad=True)
        codes = np.ones((3, 4), np.int8)
        with pytest.raises(ValueError, match="x requires grad"):
            qkp.int8_linear(x, codes, np.ones(3, np.float32))


# ------------------------------------------------------ argument checks


def valid_arguments(kind):
    """Small, valid arguments: batch 2, 3 rows, 12 columns, a pre-filled
    `out`."""
    x, codes, scales, bias = random_problem(19, kind, 2, 3, 12, None)
    name = "codes" if kind == "int8" else "packed"
    return {
        "x": x,
        name: stored_codes(kind, codes),
        "scales": scales,
        "bias": bias,
        "out": np.full((2, 3), 1234.5, np.float32),
    }


def weight_name(kind):
    return "codes" if kind == "int8" else "packed"


def spoil_weight(make):
    def spoil(arguments):
        name = "codes" if "codes" in arguments else "packed"
        arguments[name] = make(arguments[name])

    return spoil


def spoil_scales_groups(groups):
    def spoil(arguments):
        arguments["scales"] = np.ones((3, groups), np.float32)

    return spoil


# (id, spoil, error, message); {weight} is codes or packed.
LINEAR_ERROR_CASES = [
    (
        "x_float64",
        replace("x", lambda x: x.astype(np.float64)),
        TypeError,
        "x must have dtype float32, got float64",
    ),
    (
        "x_big_endian",
        replace("x", lambda x: x.astype(">f4")),
        TypeError,
        "x must have dtype float32 in this machine's byte order",
    ),
    (
        "x_3d",
        replace("x", lambda x: x[np.newaxis]),
        ValueError,
        r"x must be 1- or 2-dimensional, got shape \(1, 2, 12\)",
    ),
    (
        "x_fortran",
        replace("x", lambda x: np.asfortranarray(x)),
        ValueError,
        "x must be C-contiguous",
    ),
    (
        "x_strided",
        replace("x", every_other_column),
        ValueError,
        "x must be C-contiguous",
    ),
    (
        "x_too_narrow",
        replace("x", lambda x: x[:, :10].copy()),
        ValueError,
        r"x must have (as many columns as|two columns per byte of) {weight}: "
        r"expected 12, got 10",
    ),
    (
        "weight_int16",
        spoil_weight(lambda w: w.astype(np.int16)),
        TypeError,
        r"{weight} must have dtype int8( or uint8)?, got int16",
    ),
    (
        "weight_1d",
        spoil_weight(np.ravel),
        ValueError,
        r"{weight} must be 2-dimensional",
    ),
    (
        "weight_strided",
        spoil_weight(every_other_column),
        ValueError,
        "{weight} must be C-contiguous",
    ),
    (
        "scales_float64",
        replace("scales", lambda s: s.astype(np.float64)),
        TypeError,
        "scales must have dtype float32, got float64",
    ),
    (
        "scales_too_short",
        replace("scales", lambda s: s[:2].copy()),
        ValueError,
        r"scales must hold one float per row of {weight}: expected shape \(3,\)",
    ),
    (
        "groups_not_dividing_the_row",
        spoil_scales_groups(5),
        ValueError,
        r"scales of shape \(3, 5\) must split each row's 12 columns into groups "
        r"of an even number of columns, got 5 groups",
    ),
    (
        "groups_of_an_odd_number_of_columns",
        spoil_scales_groups(4),
        ValueError,
        r"scales of shape \(3, 4\) must split .* got 4 groups",
    ),
    (
        "groups_of_other_rows",
        replace("scales", lambda s: np.ones((2, 2), np.float32)),
        ValueError,
        r"scales must have one row per row of {weight}: expected shape "
        r"\(3, groups\)",
    ),
    (
        "bias_float64",
        replace("bias", lambda b: b.astype(np.float64)),
        TypeError,
        "bias must have dtype float32, got float64",
    ),
    (
        "bias_too_long",
        replace("bias", lambda b: np.append(b, b)),
        ValueError,
        r"bias must hold one float per row of {weight}: expected shape \(3,\), "
        r"got \(6,\)",
    ),
    (
        "bias_2d",
        replace("bias", lambda b: b[np.newaxis]),
        ValueError,
        r"bias must be 1-dimensional, got shape \(1, 3\)",
    ),
    (
        "out_float64",
        replace("out", lambda o: o.astype(np.float64)),
        TypeError,
        "out must have dtype float32",
    ),
    (
        "out_transposed",
        replace("out", lambda o: o.T.copy()),
        ValueError,
        r"out must have shape \(2, 3\)",
    ),
    (
        "out_of_one_row",
        replace("out", lambda o: o[0].copy()),
        ValueError,
        r"out must have shape \(2, 3\)",
    ),
    ("out_read_only", replace("out", read_only), ValueError, "out must be writable"),
    (
        "out_strided",
        replace("out", every_other_column),
        ValueError,
        "out must be C-contiguous",
    ),
    ("out_overlaps_x", out_overlapping("x"), ValueError, "out must not overlap x"),
    (
        "out_overlaps_scales",
        out_overlapping("scales"),
        ValueError,
        "out must not overlap scales",
    ),
    (
        "out_overlaps_bias",
        out_overlapping("bias"),
        ValueError,
        "out must not overlap bias",
    ),
]


def linear_error_cases():
    for kind in ("int8", "int4"):
        for name, spoil, error, message in LINEAR_ERROR_CASES:
            message = message.replace("{weight}", weight_name(kind))
            yield pytest.param(kind, spoil, error, message, id=f"{kind}-{name}")
    yield pytest.param(
        "int8",
        spoil_weight(lambda w: w.view(np.uint8)),
        TypeError,
        "codes must have dtype int8, got uint8",
        id="int8-codes_uint8",
    )
    yield pytest.param(
        "int4",
        out_overlapping("packed"),
        ValueError,
        "out must not overlap packed",
        id="int4-out_overlaps_packed",
    )


@pytest.mark.parametrize("kind, spoil, error, message", linear_error_cases())
def test_bad_call_raises_and_writes_nothing(kind, spoil, error, message):
    arguments = valid_arguments(kind)
    spoil(arguments)
    snapshots = {
        name: (value, np.array(value, copy=True)) for name, value in arguments.items()
    }

    with pytest.raises(error, match=message):
        linear_function(kind)(**arguments)

    for name, (value, before) in snapshots.items():
        np.testing.assert_array_equal(
            np.asarray(value), before, err_msg=f"{name} was written"
        )


# Zero-size arrays, never backed by memory, with counts past int32.
SIZE_CASES = [
    ("int8", (2**31, 0), (1, 0), r"x has 2147483648 rows"),
    ("int8", (1, 0), (2**31, 0), r"codes has 2147483648 rows"),
    ("int8", (0, 2**31), (0, 2**31), r"codes holds 2147483648 codes per row"),
    ("int4", (0, 2**31), (0, 2**30), r"packed holds 2147483648 codes per row"),
]


@pytest.mark.parametrize("kind, x_shape, weight_shape, refusal", SIZE_CASES)
def test_sizes_beyond_int32_are_refused(kind, x_shape, weight_shape, refusal):
    x = np.empty(x_shape, np.float32)
    weight = np.empty(weight_shape, np.int8)
    scales = np.ones(1, np.float32)

    with pytest.raises(ValueError, match=refusal + ".* at most 2147483647"):
        linear_function(kind)(x, weight, scales)


def test_out_and_the_rest_are_keyword_only_past_bias():
    x, codes, scales, bias = random_problem(20, "int8", 1, 2, 4, None)
    with pytest.raises(TypeError):
        qkp.int8_linear(x, codes, scales, bias, np.empty((1, 2), np.float32))


@pytest.mark.parametrize("kind", ["int8", "int4"])
def test_result_that_cannot_be_allocated_names_out(kind, monkeypatch):
    arguments = valid_arguments(kind)
    del arguments["out"]

    def refuse(shape, dtype):
        raise MemoryError(f"Unable to allocate for an array with shape {shape}")

    monkeypatch.setattr(np, "empty", refuse)
    with pytest.raises(MemoryError, match=r"out: cannot allocate the result, 24 "):
        linear_function(kind)(**arguments)


# ------------------------------------------------- without the library


def run_with_linear_library(code, linear_library):
    env = dict(os.environ, PYTHONPATH=PACKAGE_PARENT, PYTHONDONTWRITEBYTECODE="1")
    env[qkp.LIBRARY_PATH_VARIABLE] = qkp.library_path()
    env[qkp.LINEAR_LIBRARY_PATH_VARIABLE] = linear_library
    return subprocess.run(
        [sys.executable, "-c", code],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )


CALL_EACH_LINEAR_FUNCTION = """
import numpy as np
import quantization_kernels_parallel as qkp
codes = np.array([[1, -2]], np.int8)
scales = np.array([0.5], np.float32)
print(qkp.extract_int8_weight_to_float(codes, scales))
messages = []
for function, columns in [(qkp.int8_linear, 2), (qkp.int4_linear, 4),
                          (qkp.int8_linear, 2)]:
    try:
        function(np.ones(columns, np.float32), codes, scales)
    except qkp.LinearLibraryError as error:
        assert isinstance(error, ImportError)
        messages.append(str(error))
print(len(messages), len(set(messages)))
print(messages[0])
"""


@pytest.mark.parametrize(
    "make_path, refusal",
    [
        (lambda tmp_path: str(tmp_path / "missing.so"), "No such file or directory"),
        (
            lambda tmp_path: ctypes.util.find_library("m"),
            "not quantization_kernels_linear.so: it lacks qkp_int8_linear, "
            "qkp_int4_linear",
        ),
    ],
    ids=["missing", "without_the_functions"],
)
def test_package_imports_without_the_linear_library(tmp_path, make_path, refusal):
    path = make_path(tmp_path)

    result = run_with_linear_library(CALL_EACH_LINEAR_FUNCTION, path)

    assert result.returncode == 0, result.stderr
    expanded_codes, counts, message = result.stdout.split("\n", 2)
    assert expanded_codes == "[[ 0.5 -1. ]]"
    assert counts == "3 1", result.stdout  # each call raises, and says the same
    assert message.startswith("cannot load quantization_kernels_linear.so")
    assert f"{path} ({qkp.LINEAR_LIBRARY_PATH_VARIABLE}):" in result.stdout
    assert refusal in result.stdout
    assert "in the package" not in result.stdout  # the override stands alone


CALL_INT8_LINEAR = """
import numpy as np
import quantization_kernels_parallel as qkp
codes = np.array([[1, -2]], np.int8)
try:
    print(qkp.int8_linear(np.ones(2, np.float32), codes, np.ones(1, np.float32)))
    print(qkp._linear.linear_library()._name)
except qkp.LinearLibraryError as error:
    print(error)
"""


@pytest.mark.parametrize("built", [True, False], ids=["built", "not_built"])
def test_source_tree_finds_its_own_build_of_the_linear_library(tmp_path, built):
    root = source_tree_with_a_build(tmp_path)
    library = root / "build" / "lib" / qkp._linear.LINEAR_LIBRARY_FILE_NAME
    if built:
        shutil.copy(qkp._linear.linear_library()._name, library)
    env = {
        key: value
        for key, value in os.environ.items()
        if key not in (qkp.LIBRARY_PATH_VARIABLE, qkp.LINEAR_LIBRARY_PATH_VARIABLE)
    }
    env.update(PYTHONPATH=str(root / "python"), PYTHONDONTWRITEBYTECODE="1")

    result = subprocess.run(
        [sys.executable, "-c", CALL_INT8_LINEAR],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )

    assert result.returncode == 0, result.stderr
    if built:
        assert result.stdout.split("\n")[:2] == ["[-1.]", str(library)]
        return
    package_lib = root / "python" / "quantization_kernels_parallel" / "lib"
    tried = [
        f"{package_lib / library.name} (in the package)",
        f"{library} (source tree's build)",
        f"{library.name} (system library path)",
    ]
    positions = [result.stdout.find(entry) for entry in tried]
    assert -1 not in positions and positions == sorted(positions), result.stdout
