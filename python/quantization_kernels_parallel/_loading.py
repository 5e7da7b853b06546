"""Finding and loading the C module, and declaring its five functions."""

from __future__ import annotations

import ctypes
import os
import re
import stat
import struct
import sys
import sysconfig
from typing import Dict, List, Optional, Sequence, Tuple

import _ctypes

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


def library_candidates(file_name: str, variable: str) -> List[Tuple[str, str]]:
    """(path, where it comes from) to try in order for the module file
    `file_name`; the value of the environment variable `variable` stands
    alone."""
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


def _loaded_path(library: ctypes.CDLL, function_name: str) -> str:
    """The absolute path of the file the dynamic loader mapped for `library`,
    found from the address of one of its functions."""

    class DlInfo(ctypes.Structure):
        _fields_ = [
            ("dli_fname", ctypes.c_char_p),
            ("dli_fbase", ctypes.c_void_p),
            ("dli_sname", ctypes.c_char_p),
            ("dli_saddr", ctypes.c_void_p),
        ]

    info = DlInfo()
    address = ctypes.cast(getattr(library, function_name), ctypes.c_void_p)
    if ctypes.CDLL(None).dladdr(address, ctypes.byref(info)) and info.dli_fname:
        return os.path.abspath(os.fsdecode(info.dli_fname))
    return os.path.abspath(library._name)


def _missing_exports_refusal(file_name: str, missing: List[str]) -> str:
    return (
        f"not {file_name}: it lacks {', '.join(missing)}; it is another "
        f"library or a build of another version"
    )


_FILE_KINDS = (
    (stat.S_ISFIFO, "a FIFO (named pipe)"),
    (stat.S_ISDIR, "a directory"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISSOCK, "a socket"),
)


def _irregular_kind(path: str) -> Optional[str]:
    """What `path` is when it is there but is no regular file (after
    symbolic links): asked before the dynamic loader opens it, since
    opening a FIFO blocks until a writer comes. None for a regular file or
    one that is not there."""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return None  # missing or unreadable: the dynamic loader says which
    if stat.S_ISREG(mode):
        return None
    return next((kind for test, kind in _FILE_KINDS if test(mode)), "no file")


def _not_regular_refusal(kind: str) -> str:
    return (
        f"not opened: it is {kind}, not a regular file; a module is a regular "
        f"file or a symbolic link to one"
    )


# ELF header fields: e_machine of the processors a Linux module is built
# for, EI_CLASS and EI_DATA.
_ELF_MACHINES = {
    2: "SPARC",
    3: "x86 (i386)",
    8: "MIPS",
    20: "PowerPC",
    21: "PowerPC64",
    22: "s390",
    40: "ARM",
    43: "SPARC V9",
    50: "IA-64",
    62: "x86-64",
    183: "AArch64",
    243: "RISC-V",
    258: "LoongArch",
}
_ELF_CLASSES = {1: "32-bit", 2: "64-bit"}
_ELF_BYTE_ORDERS = {1: "<", 2: ">"}
_ELF_BYTE_ORDER_NAMES = {1: "little-endian", 2: "big-endian"}
_ELF_MAGIC = b"\x7fELF"
_ELF_MACHINE_OFFSET = 18  # e_machine, after e_ident[16] and e_type


def _elf_target(path: str) -> Optional[Tuple[int, int, int]]:
    """(EI_CLASS, EI_DATA, e_machine) of the ELF file at `path`; None for a
    file that is not ELF or cannot be read."""
    try:
        with open(path, "rb") as file:
            header = file.read(_ELF_MACHINE_OFFSET + 2)
    except OSError:
        return None
    if (
        len(header) < _ELF_MACHINE_OFFSET + 2
        or not header.startswith(_ELF_MAGIC)
        or header[5] not in _ELF_BYTE_ORDERS
    ):
        return None
    (machine,) = struct.unpack_from(
        _ELF_BYTE_ORDERS[header[5]] + "H", header, _ELF_MACHINE_OFFSET
    )
    return header[4], header[5], machine


def _describe_target(target: Tuple[int, int, int]) -> str:
    elf_class, byte_order, machine = target
    return (
        f"{_ELF_MACHINES.get(machine, f'ELF machine {machine}')} "
        f"({_ELF_CLASSES.get(elf_class, f'ELF class {elf_class}')}, "
        f"{_ELF_BYTE_ORDER_NAMES[byte_order]})"
    )


def _wrong_architecture(path: str) -> Optional[str]:
    """What the ELF file at `path` is built for, when this interpreter runs
    on another processor, word size or byte order; glibc reports a file
    for another processor as missing."""
    module = _elf_target(path)
    interpreter = _elf_target("/proc/self/exe") or _elf_target(sys.executable)
    if module is None or interpreter is None or module == interpreter:
        return None
    return (
        f"a module for {_describe_target(module)}, but this interpreter runs on "
        f"{_describe_target(interpreter)}: install or build the module for "
        f"this machine"
    )


_RTLD_DI_SERINFO = 4
_RTLD_DI_SERINFOSIZE = 5


class _SearchPathsHead(ctypes.Structure):
    """The head of glibc's Dl_serinfo: its size in bytes, its entry count."""

    _fields_ = [("dls_size", ctypes.c_size_t), ("dls_cnt", ctypes.c_uint)]


class _SearchPath(ctypes.Structure):
    _fields_ = [("dls_name", ctypes.c_char_p), ("dls_flags", ctypes.c_uint)]


def _loader_search_dirs() -> Optional[List[str]]:
    """The directories where the dynamic loader looks, in order, for a bare
    name that ctypes opens: dlinfo's RTLD_DI_SERINFO for ctypes' own module,
    whose RPATH or RUNPATH counts. None where dlinfo cannot tell."""
    process = ctypes.CDLL(None)
    dlinfo = getattr(process, "dlinfo", None)
    if dlinfo is None:
        return None
    dlinfo.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
    caller = getattr(_ctypes, "__file__", None)
    handle = ctypes.CDLL(caller)._handle if caller else process._handle
    head = _SearchPathsHead()
    if dlinfo(handle, _RTLD_DI_SERINFOSIZE, ctypes.byref(head)) != 0:
        return None

    class SearchPaths(ctypes.Structure):
        _fields_ = _SearchPathsHead._fields_ + [
            ("dls_serpath", _SearchPath * head.dls_cnt)
        ]

    # The entries, then the names they point at: dls_size bytes, aligned.
    words = head.dls_size // ctypes.sizeof(ctypes.c_size_t) + 1
    buffer = (ctypes.c_size_t * words)()
    paths = SearchPaths.from_buffer(buffer)
    paths.dls_size, paths.dls_cnt = head.dls_size, head.dls_cnt
    if dlinfo(handle, _RTLD_DI_SERINFO, ctypes.byref(paths)) != 0:
        return None
    return [os.fsdecode(entry.dls_name) for entry in paths.dls_serpath]


def _same_file(path: str, other: str) -> bool:
    try:
        return os.path.samefile(path, other)
    except OSError:
        return False


def _first_in_search_path(name: str) -> Optional[str]:
    """The first path in the dynamic loader's search path that names a file
    (after symbolic links) called `name`: the one it would open."""
    for directory in _loader_search_dirs() or []:
        path = os.path.join(directory, name)
        if os.path.exists(path):
            return path
    return None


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


class _ModuleSearch:
    """One search for a module file: why each place tried was refused, and
    which refused modules stay loaded (ctypes never unloads a library, and
    the module is linked -z nodelete)."""

    def __init__(self, file_name: str, functions: Sequence[str]) -> None:
        self.file_name = file_name
        self.functions = functions
        self.failures: List[str] = []
        self.refused_loaded: Dict[int, str] = {}  # handle: path tried

    def refuse(self, path: str, origin: str, reason: str) -> None:
        self.failures.append(f"  {path} ({origin}):\n    {reason}")

    def try_candidate(self, path: str, origin: str) -> Optional[ctypes.CDLL]:
        """The module at `path` (a bare name: where the dynamic loader finds
        it) when it loads and has every function; else None, the reason
        noted."""
        if os.sep not in path:
            return self._try_bare_name(path, origin)
        irregular = _irregular_kind(path)
        if irregular:
            self.refuse(path, origin, _not_regular_refusal(irregular))
            return None
        try:
            library = _open_module(path)
        except OSError as error:
            self.refuse(path, origin, _wrong_architecture(path) or str(error))
            return None
        return self._with_every_function(library, path, origin)

    def _with_every_function(
        self, library: ctypes.CDLL, path: str, origin: str
    ) -> Optional[ctypes.CDLL]:
        missing = [name for name in self.functions if not hasattr(library, name)]
        if not missing:
            return library
        self.refused_loaded[library._handle] = path
        self.refuse(path, origin, _missing_exports_refusal(self.file_name, missing))
        return None

    def _try_bare_name(self, name: str, origin: str) -> Optional[ctypes.CDLL]:
        """The dynamic loader's search for `name`, unless it would open a
        file that is no regular file, or hand back a module refused above;
        then each other file of that name in its search path, by path."""
        first = _first_in_search_path(name)
        irregular = _irregular_kind(first) if first else None
        if first and irregular:
            reason = f"the dynamic loader would open {first} first: {irregular}"
            return self._try_search_path(name, origin, reason, [first])
        try:
            library = _open_module(name)
        except OSError as error:
            self.refuse(name, origin, str(error))
            return None
        if library._handle in self.refused_loaded:
            reason = (
                f"the dynamic loader hands back "
                f"{self.refused_loaded[library._handle]}, refused above, which "
                f"stays loaded and answers to its soname"
            )
            return self._try_search_path(
                name, origin, reason, list(self.refused_loaded.values())
            )
        return self._with_every_function(library, name, origin)

    def _try_search_path(
        self, name: str, origin: str, reason: str, excluded: List[str]
    ) -> Optional[ctypes.CDLL]:
        """Tries by path each file named `name` in the dynamic loader's
        search path but those `excluded`, after noting why the loader's own
        search was passed over."""
        directories = _loader_search_dirs()
        if directories is None:
            self.refuse(name, origin, f"{reason}; dlinfo gives no search path")
            return None
        others = [
            path
            for path in dict.fromkeys(os.path.join(d, name) for d in directories)
            if os.path.lexists(path)
            and not any(_same_file(path, other) for other in excluded)
        ]
        if not others:
            self.refuse(
                name,
                origin,
                f"{reason}; there is no other {name} in its search path: "
                + ", ".join(directories),
            )
            return None
        self.refuse(name, origin, f"{reason}; trying the others in its path")
        for path in others:
            library = self.try_candidate(path, origin)
            if library is not None:
                return library
        return None

    def error(self, variable: str) -> ImportError:
        hint = _old_glibc_hint(self.failures) or (
            _openmp_runtime_hint(self.failures)
            + f"Set {variable} to this package's {self.file_name}, or unset it."
        )
        return ImportError(
            f"cannot load {self.file_name}; tried:\n"
            + "\n".join(self.failures)
            + "\n"
            + hint
        )


def load_module(
    file_name: str, variable: str, functions: Sequence[str]
) -> Tuple[ctypes.CDLL, str]:
    """The module file `file_name` that has all of `functions`, from
    $`variable` or else from the package's places (library_candidates), and
    the path it was loaded from. A file that does not load, or lacks a
    function, is passed over; ImportError lists every place tried and why
    each was refused."""
    search = _ModuleSearch(file_name, functions)
    for path, origin in library_candidates(file_name, variable):
        library = search.try_candidate(path, origin)
        if library is not None:
            return library, _loaded_path(library, functions[0])
    raise search.error(variable)


def load_library() -> Tuple[ctypes.CDLL, str]:
    """This package's module with its functions declared, and its path."""
    library, path = load_module(
        LIBRARY_FILE_NAME, LIBRARY_PATH_VARIABLE, list(PROTOTYPES)
    )
    return _declare_exports(library), path


LIBRARY, LIBRARY_PATH = load_library()
