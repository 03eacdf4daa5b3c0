"""tessavox.distributed: chunked volumes meshed block by block on Dask, on the
threaded scheduler and on a cluster of two worker processes, each mesh
compared bit for bit with tessavox.marching_cubes on the whole volume."""

import hashlib
import json
import os
import signal
import threading
import time

import numpy as np
import pytest
import torch

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
zarr = pytest.importorskip("zarr")

import tessavox  # noqa: E402
from tessavox import distributed as chunked  # noqa: E402
from tessavox.mesh import is_closed, surface_measures  # noqa: E402


def noise(flat):
    """Repeatable noise in [0, 1) of the samples' flat indices."""
    return np.abs(np.sin(flat * 12.9898 + 78.233) * 43758.5453) % 1.0


def field(kind, z, y, x, shape):
    """float64 samples of the volume `kind` at whole-volume indices."""
    flat = (z * shape[1] + y) * shape[2] + x
    if kind == "sphere_noise":
        centre = [(n - 1) / 2 for n in shape]
        radius = np.sqrt((z - centre[0]) ** 2 + (y - centre[1]) ** 2 + (x - centre[2]) ** 2)
        return radius - min(shape) / 3 + 0.8 * (noise(flat) - 0.5)
    if kind == "touches_border":
        return np.sqrt(z**2 + (y - 3.0) ** 2 + (x - 8.0) ** 2) - 7.3
    if kind == "samples_at_level":
        return ((x + 2 * y + 3 * z) % 3) - 1.0
    if kind == "nan_inf_on_faces":
        values = noise(flat) * 2 - 1
        values[(x % 5 == 0) & (y % 3 == 1)] = np.nan
        values[(z % 4 == 0) & (x % 7 == 2)] = np.inf
        values[(y % 4 == 0) & (z % 6 == 3)] = -np.inf
        return values
    if kind == "one_small_sphere":
        return np.sqrt((z - 3.0) ** 2 + (y - 4.0) ** 2 + (x - 3.5) ** 2) - 2.2
    raise ValueError(kind)


def dask_volume(kind, shape, chunks, dtype=np.float32, delay=0.0):
    """The volume `kind` made block by block by map_blocks."""

    def block(block_info=None):
        location = block_info[None]["array-location"]
        z, y, x = np.meshgrid(*(np.arange(a, b) for a, b in location), indexing="ij")
        time.sleep(delay)
        return field(kind, z, y, x, shape).astype(dtype)

    chunks = da.core.normalize_chunks(chunks, shape)
    return da.map_blocks(block, chunks=chunks, dtype=dtype, meta=np.empty((0, 0, 0), dtype))


def whole_volume(kind, shape, dtype=np.float32):
    z, y, x = np.meshgrid(*(np.arange(n) for n in shape), indexing="ij")
    return field(kind, z, y, x, shape).astype(dtype)


# Uneven chunks, a last chunk one sample thick along z and x.
UNEVEN = ((6, 5, 5, 1), (4, 7, 5), (8, 6, 1))
UNEVEN_SHAPE = (17, 16, 15)
# name: (volume, shape, chunks, dtype, options)
CASES = {
    "uneven_chunks": ("sphere_noise", UNEVEN_SHAPE, UNEVEN, np.float32, {}),
    "touches_border": ("touches_border", (14, 13, 12), 5, np.float32, {}),
    "samples_at_level": ("samples_at_level", (11, 10, 9), 4, np.float32, {"level": 0.0}),
    "nan_inf_on_faces": ("nan_inf_on_faces", (15, 13, 14), 5, np.float32, {}),
    "empty_blocks": ("one_small_sphere", (16, 15, 14), 4, np.float32, {}),
    "float64": ("sphere_noise", UNEVEN_SHAPE, UNEVEN, np.float64, {}),
    "inside_above": ("sphere_noise", UNEVEN_SHAPE, UNEVEN, np.float32, {"inside": "above"}),
    "spacing_origin": (
        "sphere_noise",
        UNEVEN_SHAPE,
        UNEVEN,
        np.float32,
        {"spacing": (0.7, 1.3, 2.1), "origin": (-3.0, 5.5, 0.25)},
    ),
    "normals": ("sphere_noise", UNEVEN_SHAPE, UNEVEN, np.float32, {"normals": True, "spacing": (1.0, 0.5, 2.0)}),
    "normals_nan_inf": ("nan_inf_on_faces", (15, 13, 14), 5, np.float64, {"normals": True}),
    "normals_border": ("touches_border", (14, 13, 12), 5, np.float32, {"normals": True, "inside": "above"}),
}


@pytest.fixture(scope="module")
def cluster():
    """A client of two worker processes, one thread each."""
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
        ) as local_cluster,
        distributed.Client(local_cluster, set_as_default=False) as client,
    ):
        yield client


@pytest.fixture(params=["threads", "cluster"])
def scheduler(request):
    """Runs the test's Dask work on the threaded scheduler or on the cluster."""
    if request.param == "threads":
        with dask.config.set(scheduler="threads"):
            yield None
    else:
        client = request.getfixturevalue("cluster")
        with client.as_current(), dask.config.set(scheduler=client):
            yield client


def reference(kind, shape, dtype, options):
    options = dict(options)
    level = options.pop("level", 0.0)
    return tessavox.marching_cubes(whole_volume(kind, shape, dtype), level, **options)


def assert_identical(got, expected):
    assert len(got) == len(expected)
    for a, b in zip(got, expected, strict=True):
        assert a.dtype == b.dtype and a.shape == b.shape
        np.testing.assert_array_equal(a, b)


def same_mesh_any_numbering(got, expected):
    """The same vertices and the same triangles, whatever their numbering."""
    (vertices, faces, *_), (whole_vertices, whole_faces, *_) = got, expected
    assert vertices.dtype == whole_vertices.dtype
    np.testing.assert_array_equal(np.unique(vertices, axis=0), np.unique(whole_vertices, axis=0))
    corners = np.unique(vertices[faces].reshape(-1, 9), axis=0)
    np.testing.assert_array_equal(corners, np.unique(whole_vertices[whole_faces].reshape(-1, 9), axis=0))
    assert len(vertices) == len(whole_vertices) and len(faces) == len(whole_faces)


@pytest.mark.parametrize("name", CASES)
def test_volume_order_is_the_whole_volume_mesh(scheduler, name):
    kind, shape, chunks, dtype, options = CASES[name]
    got = chunked.marching_cubes(dask_volume(kind, shape, chunks, dtype), order="volume", **options)
    assert_identical(got, reference(kind, shape, dtype, options))


@pytest.mark.parametrize("name", ["uneven_chunks", "nan_inf_on_faces", "normals"])
def test_block_order_is_the_same_mesh_on_every_scheduler(cluster, name):
    kind, shape, chunks, dtype, options = CASES[name]
    volume = dask_volume(kind, shape, chunks, dtype)
    with dask.config.set(scheduler="threads"):
        threaded = chunked.marching_cubes(volume, **options)
    with cluster.as_current(), dask.config.set(scheduler=cluster):
        on_cluster = chunked.marching_cubes(volume, **options)
    assert_identical(threaded, on_cluster)
    same_mesh_any_numbering(threaded, reference(kind, shape, dtype, options))


@pytest.mark.parametrize("order", ["block", "volume"])
@pytest.mark.parametrize("name", ["uneven_chunks", "empty_blocks", "normals"])
def test_int32_faces_are_the_int64_faces(name, order):
    kind, shape, chunks, dtype, options = CASES[name]
    volume = dask_volume(kind, shape, chunks, dtype)
    with dask.config.set(scheduler="threads"):
        wide = chunked.marching_cubes(volume, order=order, **options)
        narrow = chunked.marching_cubes(volume, order=order, index_dtype=torch.int32, **options)
    assert narrow[1].dtype == np.int32
    assert_identical((narrow[0], narrow[1].astype(np.int64), *narrow[2:]), wide)


def test_int32_faces_of_an_empty_volume():
    vertices, faces = chunked.marching_cubes(da.zeros((1, 4, 4), chunks=2), index_dtype=torch.int32)
    assert faces.dtype == np.int32 and faces.shape == (0, 3)


@pytest.mark.parametrize("block", [3, (7, 2, 5)])
def test_block_shape_rechunks(scheduler, block):
    kind, shape, chunks, dtype, options = CASES["uneven_chunks"]
    got = chunked.marching_cubes(dask_volume(kind, shape, chunks, dtype), block=block, order="volume")
    assert_identical(got, reference(kind, shape, dtype, options))


def test_each_chunk_is_read_once():
    """The reading task cuts the neighbours' ghosts from the chunk it
    decoded (here through a rechunk to other blocks)."""
    kind, shape, chunks, dtype, options = CASES["uneven_chunks"]
    reads = []

    def counted(block, block_info=None):
        reads.append(tuple(block_info[0]["chunk-location"]))
        return block

    volume = dask_volume(kind, shape, chunks, dtype).map_blocks(counted, dtype=dtype)
    with dask.config.set(scheduler="threads"):
        got = chunked.marching_cubes(volume, block=(7, 5, 6), order="volume")
    assert_identical(got, reference(kind, shape, dtype, options))
    assert sorted(set(reads)) == sorted(np.ndindex(*volume.numblocks))
    assert len(reads) == len(set(reads))


def test_zarr_store_by_path(tmp_path, scheduler):
    shape = (13, 12, 11)
    volume = whole_volume("sphere_noise", shape)
    store = zarr.open(str(tmp_path / "volume.zarr"), mode="w", shape=shape, chunks=(5, 4, 6), dtype="float32")
    store[:] = volume
    got = chunked.marching_cubes(str(tmp_path / "volume.zarr"), order="volume", normals=True)
    assert_identical(got, tessavox.marching_cubes(volume, 0.0, normals=True))


@pytest.mark.parametrize("name", ["uneven_chunks", "normals", "float64", "empty_blocks", "touches_border"])
def test_ply_written_in_parallel_reads_back_as_the_mesh(tmp_path, scheduler, name):
    import trimesh

    kind, shape, chunks, dtype, options = CASES[name]
    output = tmp_path / "mesh.ply"
    written = chunked.marching_cubes(dask_volume(kind, shape, chunks, dtype), output=output, **options)
    in_memory = chunked.marching_cubes(dask_volume(kind, shape, chunks, dtype), **options)
    assert (written.path, written.vertices, written.faces) == (output, len(in_memory[0]), len(in_memory[1]))
    whole = reference(kind, shape, dtype, options)
    area, enclosed = surface_measures(whole[0], whole[1])
    np.testing.assert_allclose([written.area, written.enclosed_volume], [area, enclosed], rtol=1e-9)
    assert written.closed == is_closed(whole[1])
    mesh = trimesh.load(output, process=False)
    np.testing.assert_array_equal(np.asarray(mesh.vertices, dtype=dtype), in_memory[0])
    np.testing.assert_array_equal(np.asarray(mesh.faces), in_memory[1])
    if options.get("normals"):
        np.testing.assert_array_equal(np.asarray(mesh.vertex_normals, dtype=dtype), in_memory[2])
    assert os.listdir(tmp_path) == ["mesh.ply"]


def read_fragments(folder):
    """The fragments of object 1 of a Neuroglancer legacy mesh folder as one
    mesh, each fragment's vertices kept apart."""
    assert json.loads((folder / "info").read_text()) == {"@type": "neuroglancer_legacy_mesh"}
    vertices, faces, count = [], [], 0
    for name in json.loads((folder / "1:0").read_text())["fragments"]:
        data = (folder / name).read_bytes()
        n = int(np.frombuffer(data[:4], "<u4")[0])
        vertices.append(np.frombuffer(data[4 : 4 + 12 * n], "<f4").reshape(n, 3))
        faces.append(np.frombuffer(data[4 + 12 * n :], "<u4").reshape(-1, 3).astype(np.int64) + count)
        count += n
    return np.concatenate(vertices), np.concatenate(faces)


@pytest.mark.parametrize("name", ["uneven_chunks", "nan_inf_on_faces", "touches_border"])
def test_fragments_hold_the_mesh(tmp_path, scheduler, name):
    kind, shape, chunks, dtype, options = CASES[name]
    written = chunked.marching_cubes(dask_volume(kind, shape, chunks, dtype), output=tmp_path / "mesh", **options)
    vertices, faces = read_fragments(tmp_path / "mesh")
    whole_vertices, whole_faces = reference(kind, shape, dtype, options)
    assert (written.vertices, written.faces) == (len(whole_vertices), len(whole_faces))
    # Vertices on block faces are in the fragments of both blocks, bit for bit alike.
    np.testing.assert_array_equal(np.unique(vertices, axis=0), np.unique(whole_vertices, axis=0))
    corners = np.unique(vertices[faces].reshape(-1, 9), axis=0)
    np.testing.assert_array_equal(corners, np.unique(whole_vertices[whole_faces].reshape(-1, 9), axis=0))
    assert len(faces) == len(whole_faces)
    assert os.listdir(tmp_path) == ["mesh"]


def test_failed_write_leaves_no_file(tmp_path, scheduler):
    def failing(block_info=None):
        if block_info[None]["chunk-location"] == (1, 1, 1):
            raise OSError("the store lost a chunk")
        location = block_info[None]["array-location"]
        return np.ones([b - a for a, b in location], np.float32)

    volume = da.map_blocks(failing, chunks=((4, 4, 4),) * 3, dtype=np.float32, meta=np.empty((0, 0, 0), np.float32))
    output = tmp_path / "mesh.ply"
    output.write_bytes(b"the previous mesh")
    with pytest.raises(OSError, match="lost a chunk"):
        chunked.marching_cubes(volume[:11, :11, :11], output=output)
    assert os.listdir(tmp_path) == ["mesh.ply"] and output.read_bytes() == b"the previous mesh"


def test_unreadable_store_is_one_line(tmp_path):
    (tmp_path / "broken.zarr").mkdir()
    (tmp_path / "broken.zarr" / "zarr.json").write_text("{not json")
    with pytest.raises(OSError) as error:
        chunked.marching_cubes(str(tmp_path / "broken.zarr"))
    assert "broken.zarr" in str(error.value) and "\n" not in str(error.value)


class KillHolder(distributed.diagnostics.plugin.SchedulerPlugin):
    """Kills, once, the worker process that holds the first result of a
    stage: from a thread of its own, after the scheduler's transition."""

    name = "kill-holder"

    def __init__(self, scheduler, stage):
        self.scheduler, self.stage, self.killed = scheduler, stage, []

    def transition(self, key, start, finish, *args, **kwargs):
        name = key[0] if isinstance(key, tuple) else key
        if finish != "memory" or self.killed or not str(name).startswith(self.stage + "-"):
            return
        self.killed.append(key)
        for worker in self.scheduler.tasks[key].who_has:
            threading.Thread(target=os.kill, args=(worker.pid, signal.SIGKILL)).start()


@pytest.fixture
def two_workers():
    """A cluster of two worker processes of its own: a killed worker is not
    started again by every version of distributed. A worker that fetches a
    result from the killed one gives up within seconds, and the scheduler
    drops a silent worker as soon. Queuing is off: with it, distributed
    2026.11 can leave tasks queued beside an idle worker once one is lost."""
    settings = {
        "distributed.comm.timeouts.connect": "2s",
        "distributed.scheduler.worker-ttl": "5s",
        "distributed.scheduler.worker-saturation": float("inf"),
    }
    with (
        dask.config.set(settings),
        distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as local,
    ):
        yield local


@pytest.mark.parametrize(
    ("stage", "output", "name"),
    [
        ("tessavox-mesh", "mesh.ply", "uneven_chunks"),
        ("tessavox-prefix-sums", "mesh.ply", "uneven_chunks"),
        ("tessavox-ply-header", "mesh.ply", "uneven_chunks"),
        ("tessavox-write-block", "mesh.ply", "uneven_chunks"),
        ("tessavox-write-fragment", "fragments", "uneven_chunks"),
    ],
)
def test_a_killed_worker_changes_no_byte(tmp_path, two_workers, stage, output, name):
    kind, shape, chunks, dtype, options = CASES[name]
    volume = dask_volume(kind, shape, chunks, dtype)
    (tmp_path / "clean").mkdir()
    with dask.config.set(scheduler="threads"):
        expected = chunked.marching_cubes(volume, output=output and tmp_path / "clean" / output, **options)
    with distributed.Client(two_workers, set_as_default=False) as client:
        killer = KillHolder(two_workers.scheduler, stage)
        two_workers.scheduler.add_plugin(killer)
        try:
            with client.as_current(), dask.config.set(scheduler=client):
                got = chunked.marching_cubes(volume, output=output and tmp_path / output, **options)
        finally:
            two_workers.scheduler.remove_plugin(name=KillHolder.name)
    assert killer.killed
    if output is None:
        assert_identical(got, expected)
    else:
        assert digest_of(tmp_path / output) == digest_of(tmp_path / "clean" / output)
        assert sorted(os.listdir(tmp_path)) == sorted(["clean", output])


@pytest.mark.parametrize(
    ("options", "error", "message"),
    [
        ({"order": "z"}, ValueError, "order must be"),
        ({"inside": "out"}, ValueError, "inside must be"),
        ({"block": 0}, ValueError, "block must be"),
        ({"block": (4, 4)}, ValueError, "block must be"),
        ({"output": "mesh.obj"}, ValueError, "must be a .ply file or a folder"),
        ({"output": "fragments", "normals": True}, ValueError, "fragments hold no normals"),
        ({"output": "mesh.ply", "order": "volume"}, ValueError, "block order"),
        ({"spacing": (1, 0, 1)}, ValueError, "spacing must be positive"),
        ({"index_dtype": torch.int16}, TypeError, "index_dtype must be"),
    ],
)
def test_refusals(options, error, message):
    with pytest.raises(error, match=message):
        chunked.marching_cubes(da.zeros((4, 4, 4), chunks=2), **options)


def digest_of(path):
    """sha256 of a file, or of a folder's file names and bytes in name order."""
    digest = hashlib.sha256()
    if path.is_file():
        digest.update(path.read_bytes())
    else:
        for name in sorted(os.listdir(path)):
            digest.update(name.encode())
            digest.update((path / name).read_bytes())
    return digest.hexdigest()[:16]


# The bytes these cases wrote before the graph was rebuilt on Dask's array layers.
WRITTEN_BYTES = [
    ("uneven_chunks", "mesh.ply", "9f84f66bdb671aa3"),
    ("normals", "mesh.ply", "9a8309c3890ab102"),
    ("float64", "mesh.ply", "40c53ebbe811b068"),
    ("empty_blocks", "mesh.ply", "b1a6e3edde4b47dd"),
    ("uneven_chunks", "fragments", "1d50d6ddcd23a65b"),
    ("nan_inf_on_faces", "fragments", "d9035c687fd2f066"),
]


@pytest.mark.parametrize(("name", "output", "digest"), WRITTEN_BYTES)
def test_written_bytes_are_unchanged(tmp_path, scheduler, name, output, digest):
    kind, shape, chunks, dtype, options = CASES[name]
    chunked.marching_cubes(dask_volume(kind, shape, chunks, dtype), output=tmp_path / output, **options)
    assert digest_of(tmp_path / output) == digest


def test_the_workers_allocator_is_set_and_the_callers_is_not(cluster, monkeypatch):
    import ctypes.util

    from tessavox.distributed import worker

    if ctypes.util.find_library("c") is None or os.uname().sysname != "Linux":
        pytest.skip("mallopt is glibc's")
    # The workers import the module afresh: only a call in this process is recorded.
    called_here = []
    monkeypatch.setattr(worker, "_keep_freed_chunks", lambda: called_here.append(True))
    with cluster.as_current(), dask.config.set(scheduler=cluster):
        chunked.marching_cubes(dask_volume("one_small_sphere", (8, 8, 8), 4))
    set_on = cluster.run(lambda dask_worker: getattr(dask_worker, "tessavox_keeps_freed_chunks", None))
    assert set(set_on.values()) == {True}
    assert called_here == []


def test_meshing_tasks_run_on_one_torch_thread_and_leave_the_callers(monkeypatch):
    import torch

    from tessavox.distributed import blocks

    seen = []
    mesh_samples = blocks._mesh_samples

    def recording(*args):
        seen.append(torch.get_num_threads())
        return mesh_samples(*args)

    monkeypatch.setattr(blocks, "_mesh_samples", recording)
    before = torch.get_num_threads()
    torch.set_num_threads(3)
    try:
        with dask.config.set(scheduler="threads", num_workers=4):
            chunked.marching_cubes(dask_volume("sphere_noise", (12, 12, 12), 4))
        assert torch.get_num_threads() == 3
    finally:
        torch.set_num_threads(before)
    assert seen and set(seen) == {1}


def ome_zarr(root, levels, layout):
    """An OME-Zarr image of float32 levels [z, y, x], each twice as coarse as
    the one before, in ``layout`` ("0.4": multiscales at the top of the
    attributes, "0.5": under "ome")."""
    group = zarr.open_group(str(root), mode="w")
    datasets = []
    for number, samples in enumerate(levels):
        group.create_array(str(number), shape=samples.shape, chunks=(5, 6, 4), dtype="float32")[:] = samples
        factor = 2.0**number
        datasets.append(
            {
                "path": str(number),
                "coordinateTransformations": [
                    {"type": "scale", "scale": [0.5 * factor, 1.5 * factor, 2.0 * factor]},
                    {"type": "translation", "translation": [1.0, -2.0, 0.25 * factor]},
                ],
            }
        )
    axes = [{"name": name, "type": "space", "unit": "micrometer"} for name in "zyx"]
    multiscales = [{"version": layout, "axes": axes, "datasets": datasets}]
    group.attrs.update(
        {"multiscales": multiscales} if layout == "0.4" else {"ome": {"version": "0.5", "multiscales": multiscales}}
    )


@pytest.mark.parametrize("layout", ["0.4", "0.5"])
@pytest.mark.parametrize("scale", [0, 1])
def test_an_ome_zarr_image_by_its_root_is_placed_by_its_metadata(tmp_path, layout, scale):
    fine = whole_volume("sphere_noise", (14, 12, 13))
    levels = [fine, np.ascontiguousarray(fine[::2, ::2, ::2])]
    ome_zarr(tmp_path / "image.zarr", levels, layout)
    spacing = tuple(np.array([2.0, 1.5, 0.5]) * 2.0**scale)
    origin = (0.25 * 2.0**scale, -2.0, 1.0)
    with dask.config.set(scheduler="threads"):
        got = chunked.marching_cubes(str(tmp_path / "image.zarr"), order="volume", scale=scale)
        given = chunked.marching_cubes(str(tmp_path / "image.zarr"), order="volume", scale=scale, spacing=(1, 1, 1))
    assert chunked.ome_level(tmp_path / "image.zarr", scale) == chunked.OmeLevel(
        str(tmp_path / "image.zarr" / str(scale)), scale, spacing, origin
    )
    assert_identical(got, tessavox.marching_cubes(levels[scale], 0.0, spacing=spacing, origin=origin))
    assert_identical(given, tessavox.marching_cubes(levels[scale], 0.0, origin=origin))


@pytest.mark.parametrize(
    ("store", "scale", "error", "message"),
    [
        ("image.zarr", 2, OSError, "no level 2 in its multiscale image"),
        ("plain.zarr", 1, ValueError, "scale: the level of an OME-Zarr image"),
    ],
)
def test_ome_zarr_levels_are_checked(tmp_path, store, scale, error, message):
    ome_zarr(tmp_path / "image.zarr", [whole_volume("one_small_sphere", (8, 8, 8))] * 2, "0.4")
    zarr.open(str(tmp_path / "plain.zarr"), mode="w", shape=(4, 4, 4), chunks=2, dtype="f4")[:] = 1
    with pytest.raises(error, match=message):
        chunked.marching_cubes(str(tmp_path / store), scale=scale)


@pytest.mark.parametrize(
    ("normals", "output"),
    [(False, "mesh.ply"), (True, "mesh.ply"), (False, "fragments"), (False, None), (True, None)],
)
def test_the_graph_has_at_most_six_tasks_per_block(tmp_path, normals, output):
    """Counted in the graph the scheduler gets, after Dask's optimisation."""
    sizes = []

    def counting(graph, keys, **options):
        # Dask hands a scheduler an expression of the graph, or the graph.
        sizes.append(len(dict(graph.__dask_graph__() if hasattr(graph, "__dask_graph__") else graph)))
        return dask.threaded.get(graph, keys, **options)

    store = zarr.open(str(tmp_path / "volume.zarr"), mode="w", shape=(16, 16, 16), chunks=4, dtype="float32")
    store[:] = whole_volume("sphere_noise", (16, 16, 16))
    with dask.config.set(scheduler=counting):
        chunked.marching_cubes(str(tmp_path / "volume.zarr"), normals=normals, output=output and tmp_path / output)
    # Once per run: the prefix sums, its two halves, the PLY header, the collecting task.
    assert sizes and sizes[0] <= 6 * 64 + 5
