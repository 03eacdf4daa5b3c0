"""The Python package around the extension: routing, the example volume, mesh
output and the example command."""

import numpy as np
import pytest
import torch
import trimesh

import tessavox
import tessavox.cli
import tessavox_module


def test_example_command_writes_the_mesh_it_reports(tmp_path, capsys):
    out = tmp_path / "mesh.ply"
    assert tessavox.cli.main(["example", "--size", "24", "--output", str(out)]) == 0
    vertices, faces = tessavox.marching_cubes(tessavox.primitives_sdf(24).numpy(), 0.0)
    assert f"{len(vertices)} vertices, {len(faces)} faces" in capsys.readouterr().out

    mesh = trimesh.load(out, process=False)
    np.testing.assert_array_equal(mesh.vertices, vertices)
    np.testing.assert_array_equal(mesh.faces, faces)


def test_example_volume_is_a_distance_field_in_sample_units():
    vol = tessavox.primitives_sdf(64)
    assert vol.shape == (64, 64, 64) and vol.dtype == torch.float32 and vol.is_contiguous()
    assert vol.min() < 0 < vol.max()
    # A distance field changes by at most one unit per sample step.
    assert vol.diff(dim=2).abs().max() <= 1.0 + 1e-4


def test_routing_picks_the_cpu_forms():
    vol = tessavox.primitives_sdf(16)
    grid, points = vol[None], torch.rand(10, 3) * 15
    assert torch.equal(tessavox.grid_interp(grid, points), tessavox_module.grid_interp_cpu(grid, points))


@pytest.mark.parametrize(
    "name, vertices, message",
    [("bad.ply", torch.zeros(3, 2), "vertices"), ("bad.off", torch.zeros(3, 3), "unknown mesh format '.off'")],
    ids=["vertices of 2 columns", "unknown format"],
)
def test_mesh_writer_refuses_malformed_meshes_and_unknown_formats(tmp_path, name, vertices, message):
    with pytest.raises(ValueError, match=message):
        tessavox.write_mesh(tmp_path / name, vertices, torch.zeros(1, 3, dtype=torch.int32))
