"""Finding and loading the C module, and declaring its five functions."""

from __future__ import annotations

import ctypes
import os
import re
import sys
import sysconfig
from typing import List, Tuple

from ._kernel_table import PROTOTYPES

LIBRARY_PATH_VARIABLE = "QUANTIZATION_KERNELS_PARALLEL_LIBRARY"
LIBRARY_FILE_NAME = "quantization_kernels_parallel.so"
# The module sits in a subdirectory, where the import system never takes it
# for an extension module of the package.
LIBRARY_SUBDIR = "lib"
# The Debian package's directory of the module, under /usr/lib/<triple>/.
DEBIAN_MODULE_SUBDIR = "quantization_kernels_parallel"
# A wheel's OpenMP runtime, beside its module: loaded only when neither the
# process nor the system has a libgomp.so.1.
BUNDLED_OPENMP_RUNTIME = os.path.join("openmp", "libgomp.so.1")
# The oldest glibc that the wheels run on (their manylinux tag).
WHEEL_GLIBC_FLOOR = "2.17"

_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


def _package_dirs() -> List[str]:
    """The package's directories: one, or two in an editable install (the
    build's install tree first, then the source tree)."""
    package = sys.modules.get(__package__)
    return list(getattr(package, "__path__", None) or [_PACKAGE_DIR])


# The source tree, when the package is its python/ directory.
_SOURCE_ROOT = os.path.dirname(os.path.dirname(_PACKAGE_DIR))
_SOURCE_CMAKE_LISTS = os.path.join(_SOURCE_ROOT, "CMakeLists.txt")


def source_tree_version() -> str:
    """The version in project() of the source tree's CMakeLists.txt."""
    try:
        with open(_SOURCE_CMAKE_LISTS, encoding="utf-8") as file:
            match = re.search(r"project\([^)]*\bVERSION\s+([0-9.]+)", file.read())
    except OSError:
        match = None
    return match.group(1) if match else "0+unknown"


def _source_tree_build(file_name: str) -> List[Tuple[str, str]]:
    """The default build of the source tree this package lies in, if any."""
    if not os.path.isfile(_SOURCE_CMAKE_LISTS):
        return []
    path = os.path.join(_SOURCE_ROOT, "build", LIBRARY_SUBDIR, file_name)
    return [(path, "source tree's build")]


def _debian_package_module(file_name: str) -> List[Tuple[str, str]]:
    """Where the Debian runtime package puts the module, on an interpreter
    with a multiarch triple (Debian's and its derivatives')."""
    triple = sysconfig.get_config_var("MULTIARCH")
    if not triple:
        return []
    path = os.path.join("/usr/lib", triple, DEBIAN_MODULE_SUBDIR, file_name)
    return [(path, "Debian package")]


def library_candidates(
    file_name: str = LIBRARY_FILE_NAME, variable: str = LIBRARY_PATH_VARIABLE
) -> List[Tuple[str, str]]:
    """(path, where it comes from) to try in order for the library file
    `file_name`, by default the module's; the override that `variable`
    names stands alone."""
    override = os.environ.get(variable)
    if override:
        return [(override, variable)]
    candidates = [
        (os.path.join(directory, LIBRARY_SUBDIR, file_name), "in the package")
        for directory in _package_dirs()
    ]
    candidates += _source_tree_build(file_name)
    candidates += _debian_package_module(file_name)
    # A bare name makes the dynamic loader search its usual path.
    candidates.append((file_name, "system library path"))
    return candidates


def _loaded_path(library: ctypes.CDLL) -> str:
    """The absolute path of the file the dynamic loader mapped for `library`."""

    class DlInfo(ctypes.Structure):
        _fields_ = [
            ("dli_fname", ctypes.c_char_p),
            ("dli_fbase", ctypes.c_void_p),
            ("dli_sname", ctypes.c_char_p),
            ("dli_saddr", ctypes.c_void_p),
        ]

    info = DlInfo()
    address = ctypes.cast(library.get_num_threads, ctypes.c_void_p)
    if ctypes.CDLL(None).dladdr(address, ctypes.byref(info)) and info.dli_fname:
        return os.path.abspath(os.fsdecode(info.dli_fname))
    return os.path.abspath(library._name)


def _missing_exports(library: ctypes.CDLL) -> List[str]:
    return [name for name in PROTOTYPES if not hasattr(library, name)]


def _missing_exports_refusal(missing: List[str]) -> str:
    return (
        f"not {LIBRARY_FILE_NAME}: it lacks {', '.join(missing)}; it is another "
        f"library or a build of another version"
    )


def _declare_exports(library: ctypes.CDLL) -> ctypes.CDLL:
    for name, (argtypes, restype) in PROTOTYPES.items():
        function = getattr(library, name)
        function.argtypes = argtypes
        function.restype = restype
    return library


def _lacks_openmp_runtime(error: str) -> bool:
    return re.search(r"libgomp\S*: cannot open", error) is not None


def _load_bundled_openmp_runtime(module_path: str) -> bool:
    """Loads the libgomp.so.1 that a wheel carries beside the module at
    `module_path`, if there is one. The dynamic loader then serves the name
    libgomp.so.1 with it, to the module and to any library loaded later, so
    the process still holds one OpenMP runtime."""
    if not os.path.isabs(module_path):
        return False
    runtime = os.path.join(os.path.dirname(module_path), BUNDLED_OPENMP_RUNTIME)
    if not os.path.isfile(runtime):
        return False
    ctypes.CDLL(runtime)
    return True


def _open_module(path: str) -> ctypes.CDLL:
    """The module at `path`; with a wheel's own OpenMP runtime as the last
    resort when no libgomp.so.1 is found."""
    try:
        return ctypes.CDLL(path)
    except OSError as error:
        if not (
            _lacks_openmp_runtime(str(error)) and _load_bundled_openmp_runtime(path)
        ):
            raise
    return ctypes.CDLL(path)


def _openmp_runtime_hint(failures: List[str]) -> str:
    if not any(_lacks_openmp_runtime(failure) for failure in failures):
        return ""
    return (
        "The module needs the OpenMP runtime libgomp.so.1 (GCC's): on "
        "Debian or Ubuntu, apt install libgomp1. "
    )


def _version_key(version: str) -> Tuple[int, ...]:
    return tuple(int(part) for part in version.split("."))


def _old_glibc_hint(failures: List[str]) -> str:
    """Advice when the module needs a newer glibc than the system's: no
    other copy of the same module would load either."""
    needed = re.findall(r"version .GLIBC_([0-9.]+). not found", "\n".join(failures))
    if not needed:
        return ""
    system = os.confstr("CS_GNU_LIBC_VERSION") or "glibc of unknown version"
    return (
        f"This system's {system} is older than the module needs (glibc "
        f"{max(needed, key=_version_key)}); the wheels need glibc "
        f"{WHEEL_GLIBC_FLOOR} or later. Upgrade the system, or build the module "
        f"here from the source distribution: pip install --no-binary "
        f"quantization_kernels_parallel quantization_kernels_parallel"
    )


def load_library() -> Tuple[ctypes.CDLL, str]:
    """The module with its functions declared, and the path it was loaded
    from. A file that does not load, or lacks the five functions, is passed
    over; ImportError lists every place tried and why each was refused."""
    failures = []
    for path, origin in library_candidates():
        try:
            library = _open_module(path)
        except OSError as error:
            failures.append(f"  {path} ({origin}):\n    {error}")
            continue
        missing = _missing_exports(library)
        if missing:
            failures.append(
                f"  {path} ({origin}):\n    {_missing_exports_refusal(missing)}"
            )
            continue
        library = _declare_exports(library)
        return library, _loaded_path(library)
    hint = _old_glibc_hint(failures) or (
        _openmp_runtime_hint(failures)
        + f"Set {LIBRARY_PATH_VARIABLE} to this package's module, or unset it."
    )
    raise ImportError(
        f"cannot load {LIBRARY_FILE_NAME}; tried:\n" + "\n".join(failures) + "\n" + hint
    )


LIBRARY, LIBRARY_PATH = load_library()
