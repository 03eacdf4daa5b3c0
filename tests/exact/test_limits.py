"""Sizes at and beyond the limits of the 32-bit counts, extents and launch
grids: each is served or refused with a RuntimeError that names the limit,
before anything is allocated or launched.

Inputs of many gigabytes are mapped from sparse files: they take no memory,
and the functions must refuse them without reading a sample. They are handed
to the emulated device as they are, since copying them would fill the memory
that the test shows is never used."""

import pytest
import torch

import tessavox_module

from child import assert_succeeds, run_python
from forms import DEVICE_FORMS, HOST_FORMS, device_forms, over

INT32_MAX = 2**31 - 1
ACCESSOR_LIMIT = "numel needs to be smaller than int32_t max; otherwise, please use packed_accessor64"


@pytest.fixture
def sparse_zeros(tmp_path):
    """sparse_zeros(*shape): a contiguous float32 tensor of zeros backed by a
    sparse file, for shapes far beyond the machine's memory."""
    files = []

    def make(*shape):
        path = tmp_path / f"sparse{len(files)}.bin"
        files.append(path)
        numel = 1
        for extent in shape:
            numel *= extent
        return torch.from_file(str(path), shared=True, size=numel, dtype=torch.float32).view(shape)

    return make


# --- marching cubes -----------------------------------------------------------


@pytest.mark.parametrize(
    "shape", [(3, 3, 0), (0, 3, 3), (3, 0, 3), (0, 0, 0), (2, 2, 0), (1, 0, 1)], ids=lambda s: "x".join(map(str, s))
)
def test_mcubes_cpu_empty_volume_gives_empty_mesh(shape):
    verts, faces = tessavox_module.mcubes_cpu(torch.zeros(shape), 0.5)
    assert verts.shape == (0, 3) and verts.dtype == torch.float32
    assert faces.shape == (0, 3) and faces.dtype == torch.int32


def test_mcubes_cpu_welds_many_nan_points_in_linear_time():
    # Every NaN crossing point is a vertex of its own. Had they shared the
    # welding tables, this volume's seven million of them would take hours;
    # in linear time they take seconds, so the time limit stays far from both
    # even on a loaded machine or under the sanitizers.
    code = """
import torch, tessavox_module
g = torch.Generator().manual_seed(0)
vol = torch.rand(128, 128, 128, generator=g)
vol[torch.rand(vol.shape, generator=g) < 0.3] = float("nan")
verts, faces = tessavox_module.mcubes_cpu(vol, 0.5)
assert verts.isnan().any(dim=1).sum() > 7_000_000
"""
    assert_succeeds(run_python(code, timeout=600))


# The launch grid has blocks of 8 samples and at most 65,535 blocks along y and z.
TALLEST = 65535 * 8


@device_forms
@pytest.mark.parametrize("shape", [(TALLEST + 1, 2, 2), (2, TALLEST + 1, 2)], ids=["z", "y"])
def test_mcubes_cuda_refuses_volume_taller_than_the_launch_grid(form, shape):
    vol = form.place(torch.zeros(shape))
    with pytest.raises(RuntimeError, match=f"^vol is too tall for the launch grid: at most {TALLEST} samples"):
        form.mcubes(vol, 0.5)


@device_forms
def test_mcubes_cuda_meshes_the_tallest_volume(form):
    vol = torch.zeros(TALLEST, 2, 2)
    vol[-1, 0, 0] = 1.0
    verts, faces = form.mcubes(form.place(vol), 0.5)
    cpu_verts, cpu_faces = tessavox_module.mcubes_cpu(vol, 0.5)
    assert faces.shape == (1, 3)
    assert verts.cpu().tolist() == cpu_verts[cpu_faces.long()].reshape(-1, 3).tolist()
    assert sorted(verts.cpu().tolist()) == [[0, 0, TALLEST - 1.5], [0, 0.5, TALLEST - 1], [0.5, 0, TALLEST - 1]]


# A volume of 2^31 - 1 samples is mapped from a file in host memory.
@over([form for form in DEVICE_FORMS if form in HOST_FORMS])
def test_mcubes_cuda_refuses_beyond_32_bit_accessors_before_allocating(form, sparse_zeros):
    # Its 45 floats per sample of intermediates (386 GB) could not be allocated
    # at all: the allocator's error instead of the accessor's would show that
    # the refusal came too late.
    vol = sparse_zeros(1, 1, INT32_MAX)
    with pytest.raises(RuntimeError, match="^" + ACCESSOR_LIMIT):
        form.mcubes(vol, 0.5)


# --- grid interpolation ---------------------------------------------------------


# The points and grids beyond int32 are mapped from files in host memory.
@over(HOST_FORMS)
def test_grid_interp_refuses_more_than_int32_points(form, sparse_zeros):
    points = sparse_zeros(2**32 + 5, 3)
    with pytest.raises(RuntimeError, match=r"^points must have at most 2\^31 - 1 \(2147483647\) rows"):
        form.grid_interp(torch.zeros(1, 2, 2, 2), points)


@over(HOST_FORMS)
@pytest.mark.parametrize("axis", ["x", "y", "z", "channels"])
def test_grid_interp_refuses_extent_beyond_int32(form, axis, sparse_zeros):
    shape = [1, 1, 1, 1]
    shape[{"x": 3, "y": 2, "z": 1, "channels": 0}[axis]] = 2**31
    with pytest.raises(RuntimeError, match=r"^vol must have at most 2\^31 - 1 \(2147483647\) channels and samples"):
        form.grid_interp(sparse_zeros(*shape), torch.zeros(4, 3))


@pytest.mark.parametrize(
    "vol_type, points_type",
    [(torch.float64, torch.float32), (torch.float32, torch.float64), (torch.int32, torch.float32)],
    ids=["vol_float64", "points_float64", "vol_int32"],
)
def test_grid_interp_cpu_refuses_element_type_before_allocating(vol_type, points_type):
    # The [2^16, 2^24] output (4 TiB) could not be allocated: the allocator's
    # error instead of the element-type one would show the refusal came late.
    vol = torch.zeros(2**24, 1, 1, 1, dtype=vol_type)
    points = torch.zeros(2**16, 3, dtype=points_type)
    with pytest.raises(RuntimeError, match="^expected scalar type Float but found"):
        tessavox_module.grid_interp_cpu(vol, points)


@device_forms
def test_grid_interp_cuda_refuses_before_allocating(form):
    vol = form.place(torch.zeros(2**24, 1, 1, 1))
    with pytest.raises(RuntimeError, match="^expected scalar type Float but found Double"):
        form.grid_interp(vol, form.place(torch.zeros(2**16, 3, dtype=torch.float64)))
    # The output alone would hold 2^40 elements, beyond a 32-bit accessor.
    with pytest.raises(RuntimeError, match="^" + ACCESSOR_LIMIT):
        form.grid_interp(vol, form.place(torch.zeros(2**16, 3)))
