"""A zarr store checked before it is meshed block by block: chunks of at
least one sample that fit in memory, and chunks that decode, each refused in
one line naming the chunk when it does not."""

import math
from pathlib import Path

import numpy as np

from .errors import UsageError
from .volume import check_memory


def checked_store(path: str | Path, max_memory: int):
    """The zarr array at ``path`` as a dask array, its chunk sizes checked against
    ``max_memory`` and its chunks read through ``CheckedChunks``; ``path`` as
    it is when zarr cannot open an array there (the caller says why)."""
    import dask.array
    import zarr

    try:
        array = zarr.open(str(path), mode="r")
    except Exception:  # noqa: BLE001 - reported by the caller, which opens it again
        return path
    if not hasattr(array, "chunks"):
        return path
    for axis, size in zip("zyx", array.chunks, strict=False):
        if size < 1:
            raise UsageError(f"{path}: its chunks hold {size} samples along {axis}; a chunk needs at least one")
    # A block is read from its chunks and converted to the dtype it is meshed in.
    samples = math.prod(array.chunks)
    check_memory(
        samples * (np.dtype(array.dtype).itemsize + 8),
        max_memory,
        f"{path}: a chunk of {' x '.join(map(str, array.chunks))} samples",
    )
    return dask.array.from_array(CheckedChunks(array), chunks=array.chunks)


class CheckedChunks:
    """A zarr array whose reads that fail to decode (damaged chunks) raise
    OSError naming the samples read, in one line."""

    def __init__(self, array):
        self._array = array
        self.shape, self.dtype, self.chunks, self.ndim = array.shape, array.dtype, array.chunks, array.ndim

    def __getitem__(self, key):
        try:
            return self._array[key]
        except Exception as error:  # noqa: BLE001 - each codec raises its own kind for damaged data
            where = ", ".join(f"{part.start}:{part.stop}" if isinstance(part, slice) else str(part) for part in key)
            lines = str(error).strip().splitlines()
            raise OSError(
                f"damaged chunk in samples [{where}] ({lines[0] if lines else type(error).__name__})"
            ) from None
