"""Objects that hand an array or tensor over in one particular way, shared by
the NumPy and PyTorch tests."""

import numpy as np


class ArrayInterfaceOnly:
    """Exposes an array through __array_interface__ and nothing else."""

    def __init__(self, array):
        self.array = array
        self.__array_interface__ = array.__array_interface__


class DLPackOnly:
    """Exposes an array or tensor through __dlpack__ and nothing else."""

    def __init__(self, source):
        self.source = source

    def __dlpack__(self, stream=None):
        return self.source.__dlpack__()

    def __dlpack_device__(self):
        return self.source.__dlpack_device__()


class ArrayOfCopy:
    """__array__ hands out a view of a fresh copy each time: filling what it
    returns would leave this object's own data as it was."""

    def __init__(self, array):
        self.array = array

    def __array__(self, dtype=None):
        return self.array.copy()[...]


class ViewReturnsCopy(np.ndarray):
    """An ndarray subclass whose view() hands out a view of a copy, as a
    careless subclass may: filling that would leave the object untouched."""

    def view(self, *args, **kwargs):
        return np.ndarray.view(self.copy(), *args, **kwargs)


def as_memoryview(array):
    return memoryview(array).cast("B").cast(array.dtype.char, array.shape)


def released_memoryview(array):
    view = as_memoryview(array)
    view.release()
    return view
