"""Finding and loading the module, each case in a fresh interpreter, and what
the package shows of itself."""

import ctypes
import ctypes.util
import doctest
import os
import platform
import pydoc
import re
import shutil
import struct
import subprocess
import sys
import sysconfig

import pytest

import quantization_kernels_parallel as qkp

PACKAGE_DIR = os.path.dirname(os.path.abspath(qkp.__file__))
BUILT_MODULE = qkp.library_path()
MODULE_FILE_NAME = "quantization_kernels_parallel.so"
PUBLIC_NAMES = [
    "LIBRARY_PATH_VARIABLE",
    "LINEAR_LIBRARY_PATH_VARIABLE",
    "LinearLibraryError",
    "__version__",
    "compress_int4_weight",
    "extract_int4_weight_to_float",
    "extract_int8_weight_to_float",
    "get_num_threads",
    "int4_linear",
    "int8_linear",
    "library_path",
    "quantize_int4",
    "quantize_int8",
    "set_num_threads",
]

REPORT_LOADED_PATH = (
    "import quantization_kernels_parallel as q; print(q.library_path())"
)


def run_python(
    code, python_path, library_override=None, cwd=None, library_path=None, timeout=60
):
    """Runs `code` with the package found under python_path, and the dynamic
    loader's LD_LIBRARY_PATH set to `library_path` when given."""
    env = {
        key: value
        for key, value in os.environ.items()
        if key != qkp.LIBRARY_PATH_VARIABLE
    }
    env["PYTHONPATH"] = python_path
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    if library_override is not None:
        env[qkp.LIBRARY_PATH_VARIABLE] = library_override
    if library_path is not None:
        env["LD_LIBRARY_PATH"] = library_path
    return subprocess.run(
        [sys.executable, "-c", code],
        env=env,
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def copy_package(destination):
    shutil.copytree(
        PACKAGE_DIR,
        destination,
        ignore=shutil.ignore_patterns("__pycache__", "lib"),
    )
    return destination


def write_not_a_library(tmp_path):
    path = tmp_path / "not_a_library.so"
    path.write_text("this is text, not a shared object\n" * 20)
    return str(path)


@pytest.mark.parametrize(
    "make_path, loader_message",
    [
        (
            lambda tmp_path: str(tmp_path / "missing" / MODULE_FILE_NAME),
            "No such file or directory",
        ),
        (write_not_a_library, "invalid ELF header"),
    ],
    ids=["missing", "not_elf"],
)
def test_bad_override_names_the_path_and_the_loader_error(
    tmp_path, make_path, loader_message
):
    bogus = make_path(tmp_path)

    result = run_python(
        "import quantization_kernels_parallel",
        os.path.dirname(PACKAGE_DIR),
        library_override=bogus,
    )

    assert result.returncode != 0
    assert "ImportError" in result.stderr
    assert f"{bogus} ({qkp.LIBRARY_PATH_VARIABLE})" in result.stderr
    assert loader_message in result.stderr
    # An explicit path is the only one tried.
    assert "in the package" not in result.stderr


def elf_header(elf_class, byte_order, machine):
    """The ELF header of a shared object, alone: what the dynamic loader reads
    first. ET_DYN, EV_CURRENT, the given class, byte order and e_machine."""
    ident = b"\x7fELF" + bytes([elf_class, byte_order, 1]) + bytes(9)
    fields = struct.pack("<>"[byte_order - 1] + "HHI", 3, machine, 1)
    return (ident + fields).ljust(64 if elf_class == 2 else 52, b"\0")


# (platform.machine() of the processor, EI_CLASS, EI_DATA, e_machine, how the
# refusal names it); the row of this interpreter's own processor is skipped.
FOREIGN_MODULES = [
    ("aarch64", 2, 1, 183, "AArch64 (64-bit, little-endian)"),
    ("x86_64", 2, 1, 62, "x86-64 (64-bit, little-endian)"),
    ("s390x", 2, 2, 22, "s390 (64-bit, big-endian)"),
    ("i686", 1, 1, 3, "x86 (i386) (32-bit, little-endian)"),
]


@pytest.mark.parametrize(
    "processor, elf_class, byte_order, machine, described",
    FOREIGN_MODULES,
    ids=[row[0] for row in FOREIGN_MODULES],
)
def test_module_for_another_processor_is_named_as_such(
    tmp_path, processor, elf_class, byte_order, machine, described
):
    if platform.machine() == processor:
        pytest.skip("a module for this processor")
    module = tmp_path / MODULE_FILE_NAME
    module.write_bytes(elf_header(elf_class, byte_order, machine))

    result = run_python(
        "import quantization_kernels_parallel",
        os.path.dirname(PACKAGE_DIR),
        library_override=str(module),
    )

    assert result.returncode != 0
    assert f"{module} ({qkp.LIBRARY_PATH_VARIABLE}):\n    a module for " in (
        result.stderr
    )
    assert f"a module for {described}, but this interpreter runs on " in (result.stderr)
    # glibc's word for a file of another processor.
    assert "No such file or directory" not in result.stderr


def make_fifo(path):
    os.mkfifo(path)
    return path


def symlink_to(target):
    def make(path):
        path.symlink_to(target(path.parent / "target"))
        return path

    return make


# Files that dlopen() would open and block on or misread; the override
# names each, and is refused before anything opens it.
NOT_REGULAR_FILES = [
    ("fifo", make_fifo, "a FIFO (named pipe)"),
    ("symlink_to_fifo", symlink_to(make_fifo), "a FIFO (named pipe)"),
    ("directory", lambda path: path.mkdir() or path, "a directory"),
    ("character_device", lambda path: "/dev/zero", "a character device"),
]


@pytest.mark.parametrize(
    "make, kind",
    [row[1:] for row in NOT_REGULAR_FILES],
    ids=[row[0] for row in NOT_REGULAR_FILES],
)
def test_override_that_is_not_a_regular_file_is_refused_unopened(tmp_path, make, kind):
    path = str(make(tmp_path / MODULE_FILE_NAME))

    result = run_python(
        "import quantization_kernels_parallel",
        os.path.dirname(PACKAGE_DIR),
        library_override=path,
        timeout=20,
    )

    assert result.returncode != 0
    assert (
        f"{path} ({qkp.LIBRARY_PATH_VARIABLE}):\n    not opened: it is {kind}, "
        "not a regular file" in result.stderr
    ), result.stderr


def test_override_that_links_to_the_module_loads_it(tmp_path):
    link = tmp_path / MODULE_FILE_NAME
    link.symlink_to(BUILT_MODULE)

    result = run_python(
        REPORT_LOADED_PATH, os.path.dirname(PACKAGE_DIR), library_override=str(link)
    )

    assert result.returncode == 0, result.stderr
    assert os.path.samefile(result.stdout.strip(), BUILT_MODULE)


def test_module_in_the_package_is_loaded(tmp_path):
    package = copy_package(tmp_path / "quantization_kernels_parallel")
    (package / "lib").mkdir()
    shutil.copy(BUILT_MODULE, package / "lib" / MODULE_FILE_NAME)

    result = run_python(REPORT_LOADED_PATH, str(tmp_path))

    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(package / "lib" / MODULE_FILE_NAME)


def source_tree_with_a_build(root):
    """A source tree's layout: CMakeLists.txt, python/ and build/lib/."""
    copy_package(root / "python" / "quantization_kernels_parallel")
    (root / "CMakeLists.txt").write_text(
        "project(quantization_kernels_parallel VERSION 7.8.9 LANGUAGES CXX)\n"
    )
    (root / "build" / "lib").mkdir(parents=True)
    shutil.copy(BUILT_MODULE, root / "build" / "lib" / MODULE_FILE_NAME)
    return root


def test_source_tree_loads_its_own_build(tmp_path):
    root = source_tree_with_a_build(tmp_path)

    result = run_python(
        REPORT_LOADED_PATH + "; print(q.__version__)", str(root / "python")
    )

    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [
        str(root / "build" / "lib" / MODULE_FILE_NAME),
        "7.8.9",
    ]


def test_interpreter_started_in_the_build_tree_imports_the_package(tmp_path):
    # The current directory comes first on sys.path: a module file named
    # like the package there would be taken for an extension module.
    root = source_tree_with_a_build(tmp_path)

    result = run_python(REPORT_LOADED_PATH, str(root / "python"), cwd=root / "build")

    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(root / "build" / "lib" / MODULE_FILE_NAME)


def debian_package_candidates():
    """The Debian runtime package's path, on an interpreter with a triple."""
    triple = sysconfig.get_config_var("MULTIARCH")
    if not triple:
        return []
    directory = os.path.join("/usr/lib", triple, "quantization_kernels_parallel")
    return [f"{os.path.join(directory, MODULE_FILE_NAME)} (Debian package)"]


def test_failure_lists_every_place_tried_in_order(tmp_path):
    package = copy_package(tmp_path / "quantization_kernels_parallel")

    result = run_python(REPORT_LOADED_PATH, str(tmp_path))

    if result.returncode == 0:
        assert os.path.basename(result.stdout.strip()) == MODULE_FILE_NAME
        pytest.skip("the module is installed where the package looks for it")
    tried = [
        f"{package / 'lib' / MODULE_FILE_NAME} (in the package)",
        *debian_package_candidates(),
        f"{MODULE_FILE_NAME} (system library path)",
    ]
    positions = [result.stderr.find(entry) for entry in tried]
    assert -1 not in positions and positions == sorted(positions), result.stderr
    assert result.stderr.count("cannot open shared object file") == len(tried)


def test_library_without_the_exports_is_an_import_error():
    # libm loads fine but holds none of the five functions.
    result = run_python(
        "import quantization_kernels_parallel",
        os.path.dirname(PACKAGE_DIR),
        library_override=ctypes.util.find_library("m"),
    )

    assert result.returncode != 0
    assert "ImportError" in result.stderr, result.stderr
    assert "lacks set_num_threads, get_num_threads, compress_int4_weight" in (
        result.stderr
    )
    assert f"Set {qkp.LIBRARY_PATH_VARIABLE} to this package's {MODULE_FILE_NAME}" in (
        result.stderr
    )


def test_file_without_the_exports_is_passed_over_and_named(tmp_path):
    # libm under the module's name in the package, the real module in the
    # source tree's build after it.
    root = source_tree_with_a_build(tmp_path)
    wrong = root / "python" / "quantization_kernels_parallel" / "lib"
    wrong.mkdir()
    shutil.copy(
        load_path_of(ctypes.util.find_library("m")),
        wrong / MODULE_FILE_NAME,
    )
    built = root / "build" / "lib" / MODULE_FILE_NAME

    loaded = run_python(REPORT_LOADED_PATH, str(root / "python"))
    os.remove(built)
    refused = run_python(REPORT_LOADED_PATH, str(root / "python"))

    assert loaded.returncode == 0, loaded.stderr
    assert loaded.stdout.strip() == str(built)
    assert refused.returncode != 0
    tried = [
        f"{wrong / MODULE_FILE_NAME} (in the package):\n    not {MODULE_FILE_NAME}"
        ": it lacks set_num_threads",
        f"{built} (source tree's build):",
    ]
    positions = [refused.stderr.find(entry) for entry in tried]
    assert -1 not in positions and positions == sorted(positions), refused.stderr


def test_fifo_in_the_package_is_passed_over_unopened(tmp_path):
    root = source_tree_with_a_build(tmp_path)
    in_the_package = root / "python" / "quantization_kernels_parallel" / "lib"
    in_the_package.mkdir()
    os.mkfifo(in_the_package / MODULE_FILE_NAME)

    result = run_python(REPORT_LOADED_PATH, str(root / "python"), timeout=20)

    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(root / "build" / "lib" / MODULE_FILE_NAME)


def skip_if_the_debian_module_is_installed():
    if any(os.path.exists(entry.split()[0]) for entry in debian_package_candidates()):
        pytest.skip("the Debian package's module would be found first")


def test_fifo_on_the_library_path_is_passed_over_unopened(tmp_path):
    skip_if_the_debian_module_is_installed()
    copy_package(tmp_path / "quantization_kernels_parallel")
    fifo_dir, module_dir = tmp_path / "fifo", tmp_path / "module"
    fifo_dir.mkdir()
    module_dir.mkdir()
    os.mkfifo(fifo_dir / MODULE_FILE_NAME)
    shutil.copy(BUILT_MODULE, module_dir / MODULE_FILE_NAME)

    result = run_python(
        REPORT_LOADED_PATH,
        str(tmp_path),
        library_path=f"{fifo_dir}:{module_dir}",
        timeout=20,
    )

    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(module_dir / MODULE_FILE_NAME)


@pytest.fixture
def stale_module_in_the_package(tmp_path):
    """A package whose lib/ holds a stale module: a file that loads, answers
    to the module's soname and lacks its functions (libm, renamed). Returns
    it, and a directory to put on LD_LIBRARY_PATH."""
    patchelf = shutil.which("patchelf")
    if patchelf is None:
        pytest.skip("patchelf is not installed")
    skip_if_the_debian_module_is_installed()
    package = copy_package(tmp_path / "quantization_kernels_parallel")
    (package / "lib").mkdir()
    stale = package / "lib" / MODULE_FILE_NAME
    shutil.copy(load_path_of(ctypes.util.find_library("m")), stale)
    subprocess.run([patchelf, "--set-soname", MODULE_FILE_NAME, str(stale)], check=True)
    library_dir = tmp_path / "library_path"
    library_dir.mkdir()
    return stale, library_dir


def test_stale_module_does_not_hide_one_on_the_library_path(
    tmp_path, stale_module_in_the_package
):
    # The bare name would match the stale module, still loaded, by its
    # soname; the good one is found on LD_LIBRARY_PATH all the same.
    _, library_dir = stale_module_in_the_package
    shutil.copy(BUILT_MODULE, library_dir / MODULE_FILE_NAME)

    result = run_python(REPORT_LOADED_PATH, str(tmp_path), library_path=library_dir)

    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(library_dir / MODULE_FILE_NAME)


def test_stale_module_alone_is_named_as_what_the_loader_hands_back(
    tmp_path, stale_module_in_the_package
):
    stale, library_dir = stale_module_in_the_package

    result = run_python(REPORT_LOADED_PATH, str(tmp_path), library_path=library_dir)

    assert result.returncode != 0
    tried = [
        f"{stale} (in the package):\n    not {MODULE_FILE_NAME}: it lacks",
        f"{MODULE_FILE_NAME} (system library path):\n    the dynamic loader "
        f"hands back {stale}, refused above, which stays loaded and answers to "
        f"its soname; there is no other {MODULE_FILE_NAME} in its search path: "
        f"{library_dir}, ",
    ]
    positions = [result.stderr.find(entry) for entry in tried]
    assert -1 not in positions and positions == sorted(positions), result.stderr


def test_library_path_is_the_module_the_package_calls():
    path = qkp.library_path()
    assert os.path.isabs(path) and os.path.basename(path) == MODULE_FILE_NAME
    # Loading the path again maps no second copy: same handle, same state.
    assert ctypes.CDLL(path)._handle == qkp._loading.LIBRARY._handle


def test_version_is_the_projects():
    # ctest passes the version of project() in CMakeLists.txt.
    expected = os.environ.get("QKP_PROJECT_VERSION")
    if expected is None:
        pytest.skip("QKP_PROJECT_VERSION is not set (ctest sets it)")
    assert qkp.__version__ == expected


def test_dir_shows_only_the_public_names():
    assert dir(qkp) == PUBLIC_NAMES
    assert sorted(qkp.__all__) == PUBLIC_NAMES


def test_help_lists_no_module_file_and_documents_each_function():
    text = pydoc.render_doc(qkp, renderer=pydoc.plaintext)
    contents = text.split("PACKAGE CONTENTS", 1)[1]
    contents = re.split("^(?:CLASSES|FUNCTIONS)$", contents, 1, flags=re.M)[0]
    # Private modules and the torch subpackage nn only: no other module
    # file that looks importable.
    assert set(contents.split()) <= {
        "nn",
        "(package)",
        "_arguments",
        "_kernel_table",
        "_kernels",
        "_linear",
        "_loading",
        "_quantize",
        "_version",
    }, contents
    for name in PUBLIC_NAMES:
        function = getattr(qkp, name)
        if callable(function) and not isinstance(function, type):
            assert "Example::" in function.__doc__, name
            if name not in ("get_num_threads", "library_path"):
                assert "Raises:" in function.__doc__, name


@pytest.mark.parametrize("module", ["_kernels", "_quantize", "__init__"])
def test_docstring_examples_run(module):
    target = qkp if module == "__init__" else getattr(qkp, module)
    failed, attempted = doctest.testmod(target, optionflags=doctest.ELLIPSIS)
    assert attempted > 0 and failed == 0


def test_missing_openmp_runtime_says_what_to_install(tmp_path):
    patchelf = shutil.which("patchelf")
    if patchelf is None:
        pytest.skip("patchelf is not installed")
    module = module_without_its_openmp_runtime(patchelf, tmp_path / MODULE_FILE_NAME)

    result = run_python(
        "import quantization_kernels_parallel",
        os.path.dirname(PACKAGE_DIR),
        library_override=str(module),
    )

    assert result.returncode != 0
    assert "libgomp-absent.so.1: cannot open shared object file" in result.stderr
    assert "apt install libgomp1" in result.stderr, result.stderr


def module_without_its_openmp_runtime(patchelf, destination):
    """A copy of the built module that names a libgomp no system has, as on a
    system without libgomp1."""
    needed = subprocess.run(
        [patchelf, "--print-needed", BUILT_MODULE],
        check=True,
        capture_output=True,
        text=True,
    ).stdout.split()
    if "libgomp.so.1" not in needed:
        pytest.skip(f"the module runs on another OpenMP runtime: {needed}")
    shutil.copy(BUILT_MODULE, destination)
    subprocess.run(
        [patchelf, "--replace-needed", "libgomp.so.1", "libgomp-absent.so.1"]
        + [str(destination)],
        check=True,
    )
    return destination


def test_bundled_openmp_runtime_is_loaded_only_as_the_last_resort(tmp_path):
    patchelf = shutil.which("patchelf")
    if patchelf is None:
        pytest.skip("patchelf is not installed")
    package = copy_package(tmp_path / "quantization_kernels_parallel")
    (package / "lib").mkdir(exist_ok=True)
    module = module_without_its_openmp_runtime(
        patchelf, package / "lib" / MODULE_FILE_NAME
    )
    # The wheel's runtime, under the name the module asks for.
    bundled = package / "lib" / "openmp" / "libgomp.so.1"
    bundled.parent.mkdir()
    system_runtime = ctypes.util.find_library("gomp")
    if system_runtime is None:
        pytest.skip("no libgomp on this system to stand for the wheel's")
    shutil.copy(load_path_of(system_runtime), bundled)
    subprocess.run(
        [patchelf, "--set-soname", "libgomp-absent.so.1", str(bundled)], check=True
    )
    report = (
        "import quantization_kernels_parallel as q, numpy as np\n"
        "codes = np.array([[1, -2]], dtype=np.int8)\n"
        "print(q.extract_int8_weight_to_float(codes, np.array([0.5], np.float32)))\n"
        "print(q.get_num_threads(), q.library_path())\n"
        "maps = open('/proc/self/maps').read().split()\n"
        "print(sorted({p for p in maps if 'libgomp' in p}))\n"
    )

    result = run_python(report, str(tmp_path))

    assert result.returncode == 0, result.stderr
    values, team_and_path, runtimes = result.stdout.strip().splitlines()
    assert values == "[[ 0.5 -1. ]]"
    assert team_and_path == f"40 {module}"
    assert str(bundled) in runtimes, runtimes

    # Without it, the error says what to install, as before.
    bundled.unlink()
    result = run_python(report, str(tmp_path))
    assert result.returncode != 0
    assert "apt install libgomp1" in result.stderr, result.stderr


def load_path_of(library_name):
    """The file the dynamic loader maps for a library name."""
    code = (
        "import ctypes, sys\n"
        f"ctypes.CDLL({library_name!r})\n"
        "print([line.split()[-1] for line in open('/proc/self/maps')"
        f" if {library_name!r} in line][0])\n"
    )
    return subprocess.run(
        [sys.executable, "-c", code], check=True, capture_output=True, text=True
    ).stdout.strip()


def test_glibc_older_than_the_module_names_the_floor(monkeypatch):
    # glibc's own wording, as on Debian 11 for a module linked on Debian 12.
    error = (
        "/x/quantization_kernels_parallel.so: /lib/x86_64-linux-gnu/libc.so.6: "
        "version `GLIBC_2.33' not found (required by "
        "/x/quantization_kernels_parallel.so)"
    )

    def refuse(path):
        raise OSError(error)

    monkeypatch.setattr(qkp._loading, "_open_module", refuse)
    with pytest.raises(ImportError) as raised:
        qkp._loading.load_library()

    message = str(raised.value)
    assert "older than the module needs (glibc 2.33)" in message
    assert f"the wheels need glibc {qkp._loading.WHEEL_GLIBC_FLOOR} or later" in (
        message
    )
    assert "pip install --no-binary" in message
    # Another path to the same module would not load either.
    assert f"Set {qkp.LIBRARY_PATH_VARIABLE}" not in message
