"""Memory layouts that native code must never see as they are: arrays and
tensors that start at an odd byte, and a check that it does not."""

import numpy as np
import torch

from tessavox._native import NativeForm


def offset_buffer(array: np.ndarray, offset: int = 1) -> np.ndarray:
    """`array`'s values in a fresh buffer, starting `offset` bytes into it."""
    buffer = bytearray(array.nbytes + offset)
    view = np.frombuffer(buffer, dtype=array.dtype, offset=offset, count=array.size).reshape(array.shape)
    view[...] = array
    return view


def offset_tensor(array: np.ndarray, offset: int = 1) -> torch.Tensor:
    """A tensor of `array`'s values, starting `offset` bytes into its buffer."""
    buffer = bytearray(offset) + bytearray(array.tobytes())
    return torch.frombuffer(buffer, dtype=torch.from_numpy(array[:0]).dtype, offset=offset).view(array.shape)


def aligned_only(native: NativeForm) -> NativeForm:
    """`native` whose functions fail on a tensor argument that is not aligned
    to its element size, as the loads of native code need."""

    def checked(function):
        def call(*arguments, **options):
            for argument in (*arguments, *options.values()):
                if isinstance(argument, torch.Tensor):
                    assert argument.data_ptr() % argument.element_size() == 0, "native code got a misaligned tensor"
            return function(*arguments, **options)

        return call

    return native._replace(**{name: checked(getattr(native, name)) for name in native._fields[1:]})
