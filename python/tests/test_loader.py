"""Finding and loading the module, each case in a fresh interpreter."""

import ctypes.util
import os
import shutil
import subprocess
import sys

import pytest

import quantization_kernels_parallel as qkp

PACKAGE_DIR = os.path.dirname(os.path.abspath(qkp.__file__))
BUILT_MODULE = os.environ.get(qkp.LIBRARY_PATH_VARIABLE)
MODULE_FILE_NAME = "quantization_kernels_parallel.so"

REPORT_LOADED_PATH = (
    "import quantization_kernels_parallel as q; print(q._library._name)")


def run_python(code, python_path, library_override=None):
    """Runs `code` with the package found under python_path."""
    env = {key: value for key, value in os.environ.items()
           if key != qkp.LIBRARY_PATH_VARIABLE}
    env["PYTHONPATH"] = python_path
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    if library_override is not None:
        env[qkp.LIBRARY_PATH_VARIABLE] = library_override
    return subprocess.run([sys.executable, "-c", code], env=env,
                          capture_output=True, text=True, timeout=60)


def copy_package(destination):
    shutil.copytree(PACKAGE_DIR, destination,
                    ignore=shutil.ignore_patterns("__pycache__"))
    return destination


def write_not_a_library(tmp_path):
    path = tmp_path / "not_a_library.so"
    path.write_text("this is text, not a shared object\n" * 20)
    return str(path)


@pytest.mark.parametrize("make_path, loader_message", [
    (lambda tmp_path: str(tmp_path / "missing" / MODULE_FILE_NAME),
     "No such file or directory"),
    (write_not_a_library, "invalid ELF header"),
], ids=["missing", "not_elf"])
def test_bad_override_names_the_path_and_the_loader_error(
        tmp_path, make_path, loader_message):
    bogus = make_path(tmp_path)

    result = run_python("import quantization_kernels_parallel",
                        os.path.dirname(PACKAGE_DIR), library_override=bogus)

    assert result.returncode != 0
    assert "ImportError" in result.stderr
    assert f"{bogus} ({qkp.LIBRARY_PATH_VARIABLE})" in result.stderr
    assert loader_message in result.stderr
    # An explicit path is the only one tried.
    assert "next to the package" not in result.stderr


def test_module_next_to_the_package_is_loaded(tmp_path):
    package = copy_package(tmp_path / "quantization_kernels_parallel")
    shutil.copy(BUILT_MODULE, package / MODULE_FILE_NAME)

    result = run_python(REPORT_LOADED_PATH, str(tmp_path))

    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(package / MODULE_FILE_NAME)


def test_install_tree_layout_is_followed(tmp_path):
    site = tmp_path / "lib" / "python3" / "dist-packages"
    package = copy_package(site / "quantization_kernels_parallel")
    (package / "_install_layout.py").write_text('LIBRARY_DIR = "../../.."\n')
    shutil.copy(BUILT_MODULE, tmp_path / "lib" / MODULE_FILE_NAME)

    result = run_python(REPORT_LOADED_PATH, str(site))

    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(tmp_path / "lib" / MODULE_FILE_NAME)


def test_failure_lists_every_place_tried_in_order(tmp_path):
    site = tmp_path / "lib" / "python3" / "dist-packages"
    package = copy_package(site / "quantization_kernels_parallel")
    (package / "_install_layout.py").write_text('LIBRARY_DIR = "../../.."\n')

    result = run_python(REPORT_LOADED_PATH, str(site))

    if result.returncode == 0:
        assert result.stdout.strip() == MODULE_FILE_NAME
        pytest.skip("the module is installed on the system library path")
    tried = [f"{package / MODULE_FILE_NAME} (next to the package)",
             f"{tmp_path / 'lib' / MODULE_FILE_NAME} (install tree)",
             f"{MODULE_FILE_NAME} (system library path)"]
    positions = [result.stderr.find(entry) for entry in tried]
    assert -1 not in positions and positions == sorted(positions), \
        result.stderr
    assert result.stderr.count("cannot open shared object file") == 3


def test_library_without_the_exports_is_an_import_error():
    # libm loads fine but holds none of the five functions.
    result = run_python("import quantization_kernels_parallel",
                        os.path.dirname(PACKAGE_DIR),
                        library_override=ctypes.util.find_library("m"))

    assert result.returncode != 0
    assert "ImportError" in result.stderr, result.stderr
    assert "lacks set_num_threads, get_num_threads, compress_int4_weight" \
        in result.stderr


def test_version_is_the_projects():
    # ctest passes the version of project() in CMakeLists.txt.
    expected = os.environ.get("QKP_PROJECT_VERSION")
    if expected is None:
        pytest.skip("QKP_PROJECT_VERSION is not set (ctest sets it)")
    assert qkp.__version__ == expected
