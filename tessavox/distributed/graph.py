"""The graph of a chunked meshing as Dask's own layers: the reading of the
chunks is a blockwise layer of the volume's dask array (fused with the
store's reading by Dask's array optimisation), and every later stage is one
layer of a HighLevelGraph with one task per block, keyed (stage, flat block
number). Building it costs the same for every block: a task names only its
own block's and its neighbours' keys.

Tasks per block: read, ghost pieces, mesh, stats, summary, and the block's
renumbering or writing; then one prefix sum and one task that collects the
results (and, for a PLY file, one header).
"""

import operator

import numpy as np

from .blocks import _ghost_directions, _mesh_block, _pieces_of, _read_block
from .stitch import _block_stats, _neighbours, _prefix_sums, _renumbered, _summary
from .writers import _create_ply, _write_block, _write_fragment


class Stages:
    """A HighLevelGraph grown one layer per stage over the blocks of a read volume."""

    def __init__(self, array, surface, spans, threads):
        import dask
        import dask.array as da

        reads = da.map_blocks(
            _read_block, array, normals=surface.normals, dtype=object, meta=np.empty((0, 0, 0), object)
        )
        # Fuses the store's reading into the reading tasks.
        (reads,) = dask.optimize(reads)
        self.layers = dict(reads.dask.layers)
        self.dependencies = dict(reads.dask.dependencies)
        self.token = dask.base.tokenize(reads.name, surface, threads)
        self.spans = spans
        self.grid = array.numblocks
        self.read_keys = [(reads.name, *span.index) for span in spans]
        self.reads = reads.name

    def add(self, stage, tasks, depends_on, salt=()):
        """Adds the layer ``stage`` of ``tasks`` (a function of the layer's
        name giving its tasks by key), whose tasks refer to the layers
        ``depends_on``; returns the layer's name, which ``salt`` (the
        paths a stage writes to) tells apart from other runs'."""
        import dask

        name = f"{stage}-{dask.base.tokenize(self.token, *salt)}"
        self.layers[name] = tasks(name)
        self.dependencies[name] = set(depends_on)
        return name

    def graph(self):
        from dask.highlevelgraph import HighLevelGraph

        return HighLevelGraph(self.layers, self.dependencies)


def mesh_stages(array, surface, spans, threads):
    """The stages every output shares: the blocks' reading, ghost pieces,
    meshes and stats. Returns (stages, mesh layer name, stats layer name)."""
    from dask._task_spec import List, Task, TaskRef

    stages = Stages(array, surface, spans, threads)
    count = len(spans)
    read_refs = [TaskRef(key) for key in stages.read_keys]
    pieces = stages.add(
        "tessavox-ghost-pieces",
        lambda name: {(name, f): Task((name, f), _pieces_of, read_refs[f]) for f in range(count)},
        [stages.reads],
    )
    directions = _ghost_directions(surface.normals)
    grid = stages.grid

    def mesh_task(name, flat):
        span = spans[flat]
        found, refs = [], []
        for direction in directions:
            neighbour = tuple(i + d for i, d in zip(span.index, direction, strict=True))
            if all(0 <= n < g for n, g in zip(neighbour, grid, strict=True)):
                found.append(direction)
                refs.append(TaskRef((pieces, int(np.ravel_multi_index(neighbour, grid)))))
        return Task((name, flat), _mesh_block, read_refs[flat], found, List(*refs), span, surface, threads)

    meshes = stages.add(
        "tessavox-mesh",
        lambda name: {(name, f): mesh_task(name, f) for f in range(count)},
        [stages.reads, pieces],
    )
    stats = stages.add(
        "tessavox-block-stats",
        lambda name: {(name, f): Task((name, f), _block_stats, TaskRef((meshes, f)), surface) for f in range(count)},
        [meshes],
    )
    return stages, meshes, stats


def numbering_stages(stages, meshes, stats, surface):
    """The stages that number the blocks' vertices: their summaries and the
    prefix sums. Returns (summaries layer, the keys of the first vertex and
    first face numbers, each block's neighbours above it)."""
    from dask._task_spec import List, Task, TaskRef

    count = len(stages.spans)
    summaries = stages.add(
        "tessavox-summary",
        lambda name: {
            (name, f): Task((name, f), _summary, TaskRef((meshes, f)), stages.spans[f], surface) for f in range(count)
        },
        [meshes],
    )
    prefix = stages.add(
        "tessavox-prefix-sums",
        lambda name: {name: Task(name, _prefix_sums, List(*[TaskRef((stats, f)) for f in range(count)]))},
        [stats],
    )
    # The first vertex and face numbers of the blocks, as two keys.
    firsts = stages.add(
        "tessavox-first-numbers",
        lambda name: {(name, i): Task((name, i), operator.getitem, TaskRef(prefix), i) for i in range(2)},
        [prefix],
    )
    neighbours = [_neighbours(stages.grid, span.index) for span in stages.spans]
    return summaries, ((firsts, 0), (firsts, 1)), neighbours


def renumbering_stage(stages, meshes, numbering, surface, order):
    """Each block's part of the returned mesh, in the whole mesh's numbering."""
    from dask._task_spec import Task, TaskRef

    summaries, (first_vertices, _), neighbours = numbering

    def task(name, flat):
        return Task(
            (name, flat),
            _renumbered,
            TaskRef((meshes, flat)),
            flat,
            neighbours[flat],
            _summaries_of(summaries, neighbours[flat]),
            TaskRef(first_vertices),
            surface,
            order,
        )

    return stages.add(
        "tessavox-renumber",
        lambda name: {(name, f): task(name, f) for f in range(len(stages.spans))},
        [meshes, summaries, first_vertices[0]],
    )


def ply_stages(stages, meshes, numbering, surface, path):
    """The PLY file's header, then each block's vertices and faces written
    into it at their offsets. Returns the layer of the writes."""
    from dask._task_spec import Task, TaskRef

    summaries, (first_vertices, first_faces), neighbours = numbering
    header = stages.add(
        "tessavox-ply-header",
        lambda name: {name: Task(name, _create_ply, path, TaskRef(first_vertices), TaskRef(first_faces), surface)},
        [first_vertices[0]],
        salt=(path,),
    )

    def task(name, flat):
        return Task(
            (name, flat),
            _write_block,
            path,
            TaskRef(header),
            TaskRef((meshes, flat)),
            flat,
            neighbours[flat],
            _summaries_of(summaries, neighbours[flat]),
            TaskRef(first_vertices),
            TaskRef(first_faces),
            surface,
        )

    return stages.add(
        "tessavox-write-block",
        lambda name: {(name, f): task(name, f) for f in range(len(stages.spans))},
        [header, meshes, summaries, first_vertices[0]],
        salt=(path,),
    )


def fragments_stage(stages, meshes, folder):
    """One fragment file per block written into ``folder``."""
    from dask._task_spec import Task, TaskRef

    return stages.add(
        "tessavox-write-fragment",
        lambda name: {
            (name, f): Task((name, f), _write_fragment, folder, TaskRef((meshes, f)), stages.spans[f])
            for f in range(len(stages.spans))
        },
        [meshes],
        salt=(folder,),
    )


def _summaries_of(summaries, blocks):
    from dask._task_spec import List, TaskRef

    return List(*[TaskRef((summaries, n)) for n in blocks])


def collected(stages, keys, depends_on, salt=()):
    """A Delayed of the list of the results of the tasks ``keys`` (of the
    layers ``depends_on``), gathered by one last task."""
    from dask._task_spec import List, Task, TaskRef
    from dask.delayed import Delayed

    refs = List(*[TaskRef(key) for key in keys])
    name = stages.add("tessavox-collect", lambda name: {name: Task(name, _listed, refs)}, depends_on, salt)
    return Delayed(name, stages.graph())


def _listed(results):
    return list(results)
