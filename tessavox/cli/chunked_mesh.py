"""``tessavox mesh`` of a chunked store (zarr): the volume is read lazily and
meshed block by block on Dask by ``tessavox.distributed``, and the blocks'
tasks write one PLY file together."""

import argparse
import contextlib
import importlib
import importlib.util
import logging
import resource
import signal
import sys
import time
from pathlib import Path

from .errors import UsageError
from .report import say, say_mesh, say_surface, say_times, say_written, xyz
from .volume import available_memory, size_text
from .zarr_checks import checked_store

# The schemes of a Dask scheduler's address that --scheduler takes.
SCHEDULER_SCHEMES = ("tcp://", "tls://", "ucx://", "inproc://")
# Seconds a scheduler at an address has to answer.
SCHEDULER_TIMEOUT = 5
# Dask's configuration of the client's certificates, which tls:// needs.
TLS_SETTINGS = ("distributed.comm.tls.ca-file", "distributed.comm.tls.client.cert")

# Suffixes and marker files of a chunked store, read by tessavox.distributed.
STORE_SUFFIXES = (".zarr", ".n5")
STORE_MARKERS = (".zarray", ".zgroup", "zarr.json", "attributes.json")


def is_chunked_store(path: str | Path) -> bool:
    """Whether ``path`` names a chunked store: a folder named .zarr or .n5,
    or one holding a store's metadata."""
    path = Path(path)
    if not path.is_dir():
        return False
    return path.suffix.lower() in STORE_SUFFIXES or any((path / name).exists() for name in STORE_MARKERS)


def check_block_options(args: argparse.Namespace) -> None:
    """Refuses the options of chunked runs for a volume read whole."""
    given = [
        name
        for name, value in (
            ("--block", args.block),
            ("--scheduler", args.scheduler),
            ("--workers", args.workers),
            ("--scale", args.scale),
        )
        if value is not None
    ]
    if given:
        raise UsageError(f"{', '.join(given)}: for a chunked store (.zarr) only; {args.input} is read whole")


def check_chunked_options(args: argparse.Namespace, output: Path) -> None:
    """Refuses, before anything is read, what a chunked run does not do: each
    of those needs the whole mesh or the whole volume in one place."""
    if importlib.util.find_spec("dask") is None or importlib.util.find_spec("zarr") is None:
        raise UsageError(
            f"{args.input}: meshing a chunked store needs Dask and zarr: pip install 'tessavox[distributed]'"
        )
    if output.suffix.lower() != ".ply":
        raise UsageError(f"--output {output}: a chunked store is written as one .ply file, in parallel")
    if args.level and (len(args.level) > 1 or isinstance(args.level[0], str)):
        raise UsageError("--level: a chunked store is meshed at one level, given as a number")
    whole_mesh_options = {
        "--largest": args.largest,
        "--min-component-size": args.min_component_size > 1,
        "--smooth": args.smooth,
        "--decimate": args.decimate is not None,
        "--preview": args.preview,
        "--values": args.values,
        "--key": args.key,
        "--shape": args.shape,
        "--dtype": args.dtype,
    }
    refused = [name for name, given in whole_mesh_options.items() if given]
    if refused:
        raise UsageError(f"{', '.join(refused)}: not available for a chunked store, which is meshed block by block")
    if args.device != "cpu":
        raise UsageError(f"--device {args.device}: a chunked store is meshed on the workers' CPUs")
    if args.scheduler is not None:
        check_scheduler(args.scheduler)


def check_scheduler(scheduler: str) -> None:
    """Refuses a --scheduler that is not threads, processes or the address of
    a scheduler, and a tls:// address without certificates."""
    if scheduler in ("threads", "processes"):
        return
    if not scheduler.startswith(SCHEDULER_SCHEMES):
        raise UsageError(
            f"--scheduler {scheduler}: must be threads, processes or a Dask scheduler's address "
            f"({', '.join(scheme + 'host:port' for scheme in SCHEDULER_SCHEMES[:2])})"
        )
    import dask

    missing = [name for name in TLS_SETTINGS if not dask.config.get(name, None)]
    if scheduler.startswith("tls://") and missing:
        raise UsageError(f"--scheduler {scheduler}: tls:// needs certificates in Dask's configuration ({missing[0]})")


def run_chunked_mesh(args: argparse.Namespace, output: Path) -> None:
    """Meshes the store of ``args.input`` into ``output``, printing the usual
    report with the blocks, the largest block's mesh and the workers' peak
    memory."""
    from .. import distributed as chunked

    started = time.perf_counter()
    check_chunked_options(args, output)
    try:
        image = chunked.ome_level(args.input, args.scale or 0)
        if image is None and args.scale:
            raise UsageError(f"--scale {args.scale}: for an OME-Zarr image only; {args.input} is not one")
        store = image.path if image is not None else args.input
        volume = chunked.open_volume(checked_store(store, args.max_memory or available_memory()))
    except OSError as error:
        raise UsageError(str(error)) from None
    if volume.ndim != 3:
        raise UsageError(f"{args.input}: must be 3-D, got shape {volume.shape}")
    chunks = " x ".join(str(max(c)) for c in volume.chunks)
    shape = " x ".join(map(str, volume.shape))
    say(f"input    {args.input}, {shape} samples (z, y, x), chunks {chunks}, {volume.dtype}")
    spacing, origin = _placement(args, image)
    level = args.level[0] if args.level else 0.0
    with _scheduler(args.scheduler or "threads", args.workers) as (description, peak_memory):
        clock = time.perf_counter()
        try:
            written = chunked.marching_cubes(
                volume,
                level,
                spacing=spacing,
                origin=origin,
                inside=args.inside,
                normals=args.normals,
                block=args.block,
                output=output,
                progress=sys.stderr.isatty(),
            )
        except (ValueError, TypeError) as error:
            raise UsageError(str(error)) from None
        except OSError as error:
            raise UsageError(f"{args.input}: {error.strerror or error}") from None
        mesh_seconds = time.perf_counter() - clock
        peak = peak_memory()
    say_mesh(written.vertices, written.faces, level, args.inside, f"in {written.blocks} blocks on {description}")
    say(
        f"blocks   the largest: {written.largest_block_vertices} vertices, {written.largest_block_faces} faces; "
        f"peak memory per worker {size_text(peak)}"
    )
    say_surface(written.faces, written.area, written.enclosed_volume, written.closed, args.inside)
    say_written(output, ["normals"] if args.normals else [])
    if written.faces == 0 and not args.allow_empty:
        # The blocks wrote as they meshed: the file is complete, and empty.
        raise UsageError(f"no surface at level {level:g} in {args.input}; {output} holds the empty mesh")
    say_times(f"mesh and write {mesh_seconds:.2f} s", time.perf_counter() - started)


def _placement(args, image):
    """The spacing and origin: the options', else the OME-Zarr level's, else
    1 and 0; says which, and where the options overrule the metadata."""
    spacing = args.spacing or (image.spacing if image else (1.0, 1.0, 1.0))
    origin = args.origin or (image.origin if image else (0.0, 0.0, 0.0))
    source = ""
    if image is not None:
        overruled = [
            f"{name} overrules the metadata's {xyz(value)}"
            for name, given, value in (
                ("--spacing", args.spacing, image.spacing),
                ("--origin", args.origin, image.origin),
            )
            if given and tuple(given) != tuple(value)
        ]
        source = f", from OME-Zarr level {image.scale}" + "".join(f"; {text}" for text in overruled)
    say(f"placed   spacing {xyz(spacing)}, origin {xyz(origin)} (x, y, z){source}")
    return spacing, origin


@contextlib.contextmanager
def _scheduler(scheduler, workers):
    """Dask set to the scheduler asked for: (its description, a function
    giving the peak resident memory per worker in bytes)."""
    import dask

    if scheduler == "threads":
        with dask.config.set(scheduler="threads", num_workers=workers):
            yield f"{workers or 'all'} threads", _own_peak_memory
        return
    import distributed

    if scheduler == "processes":
        # Its workers' messages on closing (a worker slow to stop, a heartbeat
        # to a scheduler closed first) are no news to the user; a task's
        # failure reaches this process as its error. The workers start with Ctrl-C ignored, which this process
        # alone then answers, closing them, in one line.
        keyboard = signal.signal(signal.SIGINT, signal.SIG_IGN)
        try:
            cluster = distributed.LocalCluster(
                n_workers=workers,
                threads_per_worker=1,
                processes=True,
                dashboard_address=":0",
                silence_logs=logging.CRITICAL,
            )
        finally:
            signal.signal(signal.SIGINT, keyboard)
        description = f"{len(cluster.workers)} worker processes"
    else:
        cluster = None
        description = f"the Dask scheduler at {scheduler}"
    try:
        client = _client(cluster or scheduler)
        with client, dask.config.set(scheduler=client):
            # Imported before the clock starts, as this process imported it.
            client.run(importlib.import_module, "tessavox.distributed")
            try:
                yield description, lambda: max(client.run(_own_peak_memory).values(), default=0)
            except KeyboardInterrupt:
                # The client's gathering, cut short, would log its tracebacks as it closes.
                logging.getLogger("asyncio").setLevel(logging.CRITICAL)
                raise
    finally:
        if cluster is not None:
            cluster.close()


def _client(cluster_or_address):
    """A client of a local cluster, or of the scheduler at an address that
    answers within SCHEDULER_TIMEOUT seconds."""
    import distributed

    if not isinstance(cluster_or_address, str):
        return distributed.Client(cluster_or_address)
    try:
        return distributed.Client(cluster_or_address, timeout=SCHEDULER_TIMEOUT)
    except (OSError, TimeoutError) as error:
        raise UsageError(
            f"--scheduler {cluster_or_address}: no Dask scheduler answered within {SCHEDULER_TIMEOUT} s "
            f"({type(error).__name__})"
        ) from None
    except ValueError as error:  # distributed's parsing of an address
        raise UsageError(f"--scheduler {cluster_or_address}: {error}") from None


def _own_peak_memory():
    """This process's peak resident memory in bytes (Linux counts kilobytes)."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
