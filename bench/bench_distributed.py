"""tessavox.distributed on a chunked zarr volume against reading and meshing
the whole volume at once: wall time, and peak resident memory per worker
above its memory after the imports.

The benchmark writes a float32 zarr store of SIZE^3 samples in BLOCK^3
chunks (a sphere whose surface is roughened by noise, so that it crosses
every block face, plus noise everywhere near the level), then meshes it into
a PLY file three ways, one after the other in interleaved rounds:

- whole volume: read the store whole, tessavox.marching_cubes on N torch
  threads (--workers N, default 2), write_mesh;
- threads: tessavox.distributed on Dask's threaded scheduler (N threads);
- processes: tessavox.distributed on a LocalCluster of N worker processes,
  one thread each.

It deletes the store and the meshes afterwards. Then it prints the time per
block spent reading and decoding (with the cutting of ghost pieces),
meshing, shipping (transfers between workers), welding (counts, summaries,
prefix sums) and writing, from the cluster's task stream.

    python bench/bench_distributed.py [--size 1024] [--block 256] [--workers 2] [--rounds 1] [--quick]

With --graph it only builds (without computing) the graphs of 4096 and
262,144 blocks of 256^3 samples and prints tasks per block, CPU time per
block and the client's memory.
"""

import argparse
import shutil
import subprocess
import sys
import tempfile
import time
from collections import defaultdict
from pathlib import Path

import dask
import dask.array as da
import distributed
import numpy as np
import torch
import zarr
from harness import PEAK_OPTION, QUICK_HELP, RatioTable, interleaved_medians, peak_memory, print_peak_of

import tessavox
from tessavox import distributed as chunked

# The graphs built without computing them: (volume size, block size).
GRAPHS = ((4096, 256), (16384, 256))


def rough_sphere(block_info=None):
    """One chunk of the volume: float32 samples from whole-volume indices."""
    info = block_info[None]
    n = info["shape"][0]
    z, y, x = np.meshgrid(*(np.arange(a, b, dtype=np.float32) for a, b in info["array-location"]), indexing="ij")
    centre = (n - 1) / 2
    radius = np.sqrt((x - centre) ** 2 + (y - centre) ** 2 + (z - centre) ** 2)
    noise = np.random.default_rng(info["chunk-location"]).random(x.shape, dtype=np.float32)
    return radius - np.float32(0.4 * n) + np.float32(0.7) * (noise - np.float32(0.5))


def make_store(path, size, block):
    chunks = ((block,) * (size // block),) * 3
    volume = da.map_blocks(rough_sphere, chunks=chunks, dtype=np.float32, meta=np.empty((0, 0, 0), np.float32))
    with dask.config.set(scheduler="threads"):
        da.to_zarr(volume, path)


def whole_volume(store, output):
    samples = zarr.open(store, mode="r")[:]
    vertices, faces = tessavox.marching_cubes(samples, 0.0)
    tessavox.write_mesh(output, vertices, faces)


def on_threads(store, output, workers):
    with dask.config.set(scheduler="threads", num_workers=workers):
        chunked.marching_cubes(store, 0.0, output=output)


def on_cluster(client, store, output):
    with client.as_current(), dask.config.set(scheduler=client):
        chunked.marching_cubes(store, 0.0, output=output)


def _vm_kib(field):
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise KeyError(field)


def _reset_peak():
    Path("/proc/self/clear_refs").write_text("5")
    return _vm_kib("VmRSS") * 1024


def _peak():
    return _vm_kib("VmHWM") * 1024


# The phase of each of tessavox's stages; every other task reads the store.
PHASES = {
    "tessavox-ghost-pieces": "reading and decoding",
    "tessavox-mesh": "meshing",
    "tessavox-block-stats": "welding",
    "tessavox-summary": "welding",
    "tessavox-prefix-sums": "welding",
    "tessavox-first-numbers": "welding",
    "tessavox-ply-header": "writing",
    "tessavox-write-block": "writing",
    "tessavox-collect": "writing",
}


def _phase_of(name):
    return PHASES.get(name.rsplit("-", 1)[0], "reading and decoding")


def cluster_peak_and_phases(client, store, output):
    """Peak memory per worker above its memory before the run (after its
    imports), and seconds per block in each phase, from the task stream."""
    # Every worker imports tessavox before the run, so that its baseline holds the imports.
    client.run(lambda: __import__("tessavox.distributed") and None)
    before = client.run(_reset_peak)
    with distributed.get_task_stream(client) as stream:
        on_cluster(client, store, output)
    after = client.run(_peak)
    phases = defaultdict(float)
    blocks = 0
    for task in stream.data:
        name = str(task["key"][0] if isinstance(task["key"], tuple) else task["key"])
        for part in task["startstops"]:
            seconds = part["stop"] - part["start"]
            if part["action"] == "transfer":
                phases["shipping"] += seconds
            elif part["action"] == "compute":
                phase = _phase_of(name)
                phases[phase] += seconds
                blocks += name.startswith("tessavox-mesh-")
    peaks = {address: after[address] - before[address] for address in after}
    return peaks, {phase: seconds / max(blocks, 1) for phase, seconds in phases.items()}, blocks


def graph_build(size, block):
    """Builds, without computing it, the graph that writes the PLY file of a
    SIZE^3 zarr array (no chunk stored) in BLOCK^3 blocks, as
    tessavox.distributed does; prints blocks, tasks per block, seconds
    (building, then Dask's optimisation and the tasks listed as the
    scheduler gets them), and the client's peak memory above its start."""
    from dask.base import collections_to_expr

    from tessavox.distributed import Surface, graph
    from tessavox.distributed.blocks import _spans

    before = _reset_peak()
    clock = time.process_time()
    store = zarr.create_array(zarr.storage.MemoryStore(), shape=(size,) * 3, chunks=(block,) * 3, dtype="float32")
    array = da.from_zarr(store)
    surface = Surface(array.shape, torch.float32, 0.0, (1.0,) * 3, (0.0,) * 3, "below", False)
    spans = _spans(array, False)
    stages, meshes, stats = graph.mesh_stages(array, surface, spans, 1)
    numbering = graph.numbering_stages(stages, meshes, stats, surface)
    writes = graph.ply_stages(stages, meshes, numbering, surface, "/nowhere/mesh.ply")
    keys = [(writes, f) for f in range(len(spans))] + [(stats, f) for f in range(len(spans))]
    collection = graph.collected(stages, keys, [writes, stats])
    built = time.process_time() - clock
    tasks = len(dict(collections_to_expr([collection]).optimize().__dask_graph__()))
    total = time.process_time() - clock
    blocks = len(spans)
    print(
        f"{size}^3 in {block}^3 blocks: {blocks} blocks, {tasks / blocks:.2f} tasks per block, "
        f"built in {built:.2f} s, listed in {total:.2f} s CPU ({1e6 * total / blocks:.0f} us per block), "
        f"client memory {(_peak() - before) / 2**20:.0f} MiB",
        flush=True,
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=1024)
    parser.add_argument("--block", type=int, default=256)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--workers", type=int, default=2, help="worker processes (and threads) to compare")
    parser.add_argument("--graph", action="store_true", help="only build the graphs of 4096 and 262,144 blocks")
    parser.add_argument("--graph-of", nargs=2, type=int, help=argparse.SUPPRESS)
    parser.add_argument("--quick", action="store_true", help=QUICK_HELP)
    parser.add_argument(PEAK_OPTION, nargs=3, metavar=("CONTENDER", "STORE", "WORKERS"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.graph_of:
        graph_build(*args.graph_of)
        return
    if args.graph:
        # A process per graph, so that each one's peak memory is its own.
        for size, block in GRAPHS:
            subprocess.run([sys.executable, __file__, "--graph-of", str(size), str(block)], check=True)
        return
    if args.peak_of:
        contender, store, workers = args.peak_of
        output = Path(store).with_suffix(".peak.ply")
        torch.set_num_threads(int(workers))
        run = (
            (lambda: whole_volume(store, output))
            if contender == "whole"
            else (lambda: on_threads(store, output, int(workers)))
        )
        print_peak_of(run)
        output.unlink()
        return
    if args.quick:
        args.size, args.block, args.rounds = 96, 32, 1
    torch.set_num_threads(args.workers)
    if args.size % args.block:
        parser.error("--size must be a multiple of --block")

    folder = Path(tempfile.mkdtemp(prefix="tessavox-bench-"))
    try:
        store = str(folder / "volume.zarr")
        clock = time.perf_counter()
        make_store(store, args.size, args.block)
        print(
            f"{args.size}^3 float32 zarr in {args.block}^3 chunks, made in {time.perf_counter() - clock:.1f} s; "
            f"wall time, median of {args.rounds} round(s) after a warm-up",
            flush=True,
        )
        with (
            distributed.LocalCluster(
                n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=":0"
            ) as cluster,
            distributed.Client(cluster, set_as_default=False) as client,
        ):
            contenders = {
                "whole volume": lambda: whole_volume(store, folder / "whole.ply"),
                "threads": lambda: on_threads(store, folder / "threads.ply", args.workers),
                "processes": lambda: on_cluster(client, store, folder / "cluster.ply"),
            }
            medians = interleaved_medians(contenders, args.rounds, clock=time.perf_counter)
            table = RatioTable("whole volume", ["threads", "processes"], "s")
            table.print_header()
            table.print_row(f"{args.size}^3, {args.block}^3 blocks", medians)

            worker_peaks, phases, blocks = cluster_peak_and_phases(client, store, folder / "cluster.ply")
        peaks = {
            "whole volume": peak_memory(__file__, PEAK_OPTION, "whole", store, args.workers),
            "threads": peak_memory(__file__, PEAK_OPTION, "threads", store, args.workers),
            "processes": max(worker_peaks.values()),
        }
        print("peak resident memory above the imports (the process; the largest worker for processes)")
        memory = RatioTable("whole volume", ["threads", "processes"], "MiB")
        memory.print_header()
        memory.print_row(f"{args.size}^3, {args.block}^3 blocks", peaks)
        print(f"seconds per block on {args.workers} processes ({blocks} blocks), summed over the tasks of each phase:")
        for phase in ("reading and decoding", "meshing", "shipping", "welding", "writing"):
            print(f"  {phase:<20} {phases.get(phase, 0.0):.4f}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
