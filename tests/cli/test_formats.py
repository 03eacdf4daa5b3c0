"""A volume file's format is told by its name's suffix, however it is spelt."""

import io

import numpy as np
import pytest

from tessavox.cli.formats import read_volume

SAMPLES = np.arange(30, dtype=np.float32).reshape(2, 3, 5)


def npy_bytes(samples):
    file = io.BytesIO()
    np.save(file, samples)
    return file.getvalue()


def tiff_bytes(samples):
    tifffile = pytest.importorskip("tifffile")
    file = io.BytesIO()
    tifffile.imwrite(file, samples)
    return file.getvalue()


SPELLINGS = {
    "upper case": ("VOLUME.NPY", npy_bytes),
    "mixed case": ("volume.Npy", npy_bytes),
    "the longer tiff": ("volume.TIFF", tiff_bytes),
}


@pytest.mark.parametrize("name, write", SPELLINGS.values(), ids=SPELLINGS.keys())
def test_suffixes_are_read_in_any_case(tmp_path, name, write):
    (tmp_path / name).write_bytes(write(SAMPLES))
    np.testing.assert_array_equal(read_volume(tmp_path / name).samples, SAMPLES)
