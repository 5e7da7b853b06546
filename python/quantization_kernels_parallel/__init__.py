"""CPU kernels for quantized weight matrices, over NumPy and PyTorch.

int8 or packed 4-bit signed codes with one float32 scale per row or per
group of columns: pack int4 codes two to a byte (``compress_int4_weight``),
expand int8 or packed int4 matrices to float32
(``extract_int8_weight_to_float``, ``extract_int4_weight_to_float``),
quantize float matrices to those codes (``quantize_int8``,
``quantize_int4``), and multiply float32 activations by the matrices the
codes stand for without expanding them (``int8_linear``, ``int4_linear``).
The kernels run in the C module ``quantization_kernels_parallel.so``
(``library_path()``), the linear functions in the library
``quantization_kernels_linear.so`` beside it, called through ctypes, on an
OpenMP team.

Every kernel takes C-contiguous matrices, read and written in place with no
copy: NumPy arrays, CPU PyTorch tensors, objects with the buffer protocol or
``__array_interface__``, and ``__dlpack__`` producers (inputs only). Every
argument is checked before anything is written; a bad one raises
``TypeError`` or ``ValueError`` naming it. A kernel returns a new array, a
tensor when an input is a tensor, or exactly the keyword-only ``out=``
object given, filled in place.

``quantization_kernels_parallel.nn`` holds PyTorch modules over the codes
(``QuantizedLinear``, ``QuantizedEmbedding``, ``quantize_model``,
``save_quantized``, ``load_quantized``); only it imports torch.

What the kernels compute and guarantee (bit-identical results, exact
extents, host threads, fork) is the contract of the C header,
``include/quantization_kernels_parallel.h``.

The module is loaded from ``$QUANTIZATION_KERNELS_PARALLEL_LIBRARY`` when
that is set; otherwise from the package's ``lib/`` directory, from the
build of the source tree the package lies in (``build/lib/``), from where
the Debian package puts it (``/usr/lib/<triple>/quantization_kernels_parallel/``),
or from the system library path. The linear library is looked for the same
way on the first linear call, with ``$QUANTIZATION_KERNELS_LINEAR_LIBRARY``
as its override; the package imports without it, and the linear functions
then raise ``LinearLibraryError`` (an ``ImportError``) saying why.
"""

from ._kernels import (
    compress_int4_weight,
    extract_int4_weight_to_float,
    extract_int8_weight_to_float,
    get_num_threads,
    int4_linear,
    int8_linear,
    set_num_threads,
)
from ._linear import LINEAR_LIBRARY_PATH_VARIABLE, LinearLibraryError
from ._loading import LIBRARY_PATH, LIBRARY_PATH_VARIABLE
from ._quantize import quantize_int4, quantize_int8

try:
    from ._version import version as __version__  # type: ignore[import]
except ImportError:  # a source tree: no build wrote _version.py
    from ._loading import source_tree_version

    __version__ = source_tree_version()
    del source_tree_version

__all__ = [
    "compress_int4_weight",
    "extract_int8_weight_to_float",
    "extract_int4_weight_to_float",
    "quantize_int8",
    "quantize_int4",
    "int8_linear",
    "int4_linear",
    "LinearLibraryError",
    "set_num_threads",
    "get_num_threads",
    "library_path",
    "LIBRARY_PATH_VARIABLE",
    "LINEAR_LIBRARY_PATH_VARIABLE",
    "__version__",
]


def library_path() -> str:
    """The absolute path of the C module this package loaded.

    For hosts that load the module by path themselves (``ctypes.CDLL``,
    ``dlopen``): loading this path again gives the same module, with the
    same OpenMP state, as the package's functions use.

    Example::

        >>> import ctypes
        >>> ctypes.CDLL(library_path()).get_num_threads()
        40
    """
    return LIBRARY_PATH


def __dir__():
    return sorted(__all__)
