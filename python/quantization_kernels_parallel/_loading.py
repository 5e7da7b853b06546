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


def _source_tree_build() -> List[Tuple[str, str]]:
    """The default build of the source tree this package lies in, if any."""
    if not os.path.isfile(_SOURCE_CMAKE_LISTS):
        return []
    path = os.path.join(_SOURCE_ROOT, "build", LIBRARY_SUBDIR, LIBRARY_FILE_NAME)
    return [(path, "source tree's build")]


def _debian_package_module() -> List[Tuple[str, str]]:
    """Where the Debian runtime package puts the module, on an interpreter
    with a multiarch triple (Debian's and its derivatives')."""
    triple = sysconfig.get_config_var("MULTIARCH")
    if not triple:
        return []
    path = os.path.join("/usr/lib", triple, DEBIAN_MODULE_SUBDIR, LIBRARY_FILE_NAME)
    return [(path, "Debian package")]


def library_candidates() -> List[Tuple[str, str]]:
    """(path, where it comes from) to try in order; an override stands alone."""
    override = os.environ.get(LIBRARY_PATH_VARIABLE)
    if override:
        return [(override, LIBRARY_PATH_VARIABLE)]
    candidates = [
        (os.path.join(directory, LIBRARY_SUBDIR, LIBRARY_FILE_NAME), "in the package")
        for directory in _package_dirs()
    ]
    candidates += _source_tree_build()
    candidates += _debian_package_module()
    # A bare name makes the dynamic loader search its usual path.
    candidates.append((LIBRARY_FILE_NAME, "system library path"))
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


def _declare_exports(library: ctypes.CDLL) -> ctypes.CDLL:
    for name, (argtypes, restype) in PROTOTYPES.items():
        function = getattr(library, name)
        function.argtypes = argtypes
        function.restype = restype
    return library


def load_library() -> Tuple[ctypes.CDLL, str]:
    """The module with its functions declared, and the path it was loaded
    from. A file that does not load, or lacks the five functions, is passed
    over; ImportError lists every place tried and why each was refused."""
    failures = []
    for path, origin in library_candidates():
        try:
            library = ctypes.CDLL(path)
        except OSError as error:
            failures.append(f"  {path} ({origin}):\n    {error}")
            continue
        missing = _missing_exports(library)
        if missing:
            failures.append(
                f"  {path} ({origin}):\n    not {LIBRARY_FILE_NAME}: it lacks "
                f"{', '.join(missing)}"
            )
            continue
        library = _declare_exports(library)
        return library, _loaded_path(library)
    hint = f"Set {LIBRARY_PATH_VARIABLE} to the module's path."
    if any(re.search(r"libgomp\S*: cannot open", failure) for failure in failures):
        hint = (
            "The module needs the OpenMP runtime libgomp.so.1 (GCC's): on "
            "Debian or Ubuntu, apt install libgomp1. " + hint
        )
    raise ImportError(
        f"cannot load {LIBRARY_FILE_NAME}; tried:\n" + "\n".join(failures) + "\n" + hint
    )


LIBRARY, LIBRARY_PATH = load_library()
