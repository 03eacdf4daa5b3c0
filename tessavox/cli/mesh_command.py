"""``tessavox mesh`` and ``tessavox example``: read a volume, extract its
iso-surface, write it, optionally render it, and say what each step took."""

import argparse
import importlib.util
import os
import time
from pathlib import Path

import numpy as np
import torch
import trimesh  # noqa: F401  (loaded here so that the write time is the writing alone)

import tessavox
import tessavox._C

from ..mesh import MESH_FORMATS, apply_affine, is_closed, surface_measures, to_numpy, write_mesh
from ..surface import check_placement, compute_dtype
from .errors import UsageError
from .progress import Progress
from .volume_files import Volume, available_memory, check_memory, read_volume, size_text

# Making the example volume takes at most about 28 bytes per sample at its peak
# (the volume and the temporaries of one shape); this leaves room for the mesh.
EXAMPLE_BYTES_PER_SAMPLE = 32


def run_mesh_command(args: argparse.Namespace, report_start_up: bool = False) -> None:
    """Runs ``tessavox mesh`` or ``tessavox example`` with the parsed options,
    printing one line per step; with ``report_start_up`` (a process of its
    own), also the time from the process's start to the command's."""
    started = time.perf_counter()
    output = _writable_file(args.output, MESH_FORMATS, "--output")
    preview = _writable_file(args.preview, {".png": "png"}, "--preview") if args.preview else None
    if preview is not None and not any(importlib.util.find_spec(name) for name in ("vtk", "matplotlib")):
        raise UsageError("--preview needs VTK or matplotlib: pip install vtk")
    device = _usable_device(args.device)
    if args.threads:
        torch.set_num_threads(args.threads)
    max_memory = args.max_memory or available_memory()

    clock = time.perf_counter()
    if args.command == "example":
        check_memory(EXAMPLE_BYTES_PER_SAMPLE * args.size**3, max_memory, f"--size {args.size}: the example volume")
        volume = Volume(tessavox.primitives_sdf(args.size).numpy())
        source, reading = f"example volume, {args.size}^3 samples", "generate"
    else:
        volume = read_volume(args.input, key=args.key, shape=args.shape, dtype=args.dtype, max_memory=max_memory)
        source, reading = f"{args.input}, {' x '.join(map(str, volume.samples.shape))} samples (z, y, x)", "read"
    read_seconds = time.perf_counter() - clock
    _say(f"input    {source}")

    if volume.placement_fault and (args.spacing is None or args.origin is None):
        raise UsageError(
            f"{args.input}: cannot place the samples: {volume.placement_fault}; "
            "give both --spacing and --origin to place them instead"
        )
    placement = _placement(volume, args.spacing, args.origin)
    _say(f"placed   {placement.description}")
    clock = time.perf_counter()
    vertices, faces, normals = _extract_surface(
        volume.samples, args.level, placement, args.inside, args.normals, device
    )
    mesh_seconds = time.perf_counter() - clock
    _say(
        f"mesh     {len(vertices)} vertices, {len(faces)} faces at level {args.level:g} "
        f"({args.inside} is inside) on {device}, {torch.get_num_threads()} CPU threads"
    )
    if len(faces) == 0 and not args.allow_empty:
        raise UsageError(f"no surface at level {args.level:g}: {_range_and_level(volume.samples)}")
    area, enclosed = surface_measures(vertices, faces)
    if len(faces) == 0:
        _say(f"surface  none: {_range_and_level(volume.samples)}")
    elif not is_closed(faces):
        _say(f"surface  area {area:.6g}; open where the object meets the volume's border, so it encloses no volume")
    else:
        _say(f"surface  area {area:.6g}, enclosed volume {enclosed:.6g} (world units)")

    clock = time.perf_counter()
    try:
        write_mesh(output, vertices, faces, normals)
    except OSError as error:
        raise UsageError(f"--output {output}: cannot write it ({error.strerror or error})") from None
    write_seconds = time.perf_counter() - clock
    _say(f"wrote    {output} ({size_text(output.stat().st_size)}{', with normals' if normals is not None else ''})")

    times = f"{reading} {read_seconds:.2f} s, mesh {mesh_seconds:.2f} s, write {write_seconds:.2f} s"
    if preview is not None:
        clock = time.perf_counter()
        if len(faces) == 0:
            _say("preview  not drawn: the mesh is empty")
        else:
            from .preview import render_preview

            try:
                drawn = render_preview(preview, vertices, faces)
            except OSError as error:
                raise UsageError(
                    f"--preview {preview}: cannot write it ({error.strerror or error}); the mesh {output} is complete"
                ) from None
            _say(f"preview  {preview} ({drawn.width}x{drawn.height}, drawn with {drawn.renderer})")
        times += f", preview {time.perf_counter() - clock:.2f} s (loading the renderer included)"
    total = time.perf_counter() - started
    age = _process_age() if report_start_up else None
    start_up = (
        f" after {age - total:.1f} s of start-up (the interpreter and its imports)"
        if age is not None and age > total
        else ""
    )
    _say(f"time     {times}; {total:.2f} s in all{start_up}")


def _say(line):
    """One line of the report, shown as soon as its step is done."""
    print(line, flush=True)


def _writable_file(name, formats, option):
    path = Path(name)
    if path.suffix.lower() not in formats:
        raise UsageError(
            f"{option} {name}: unknown format {path.suffix or '(no extension)'!r}; use {', '.join(formats)}"
        )
    folder = path.parent
    if not folder.is_dir():
        raise UsageError(f"{option} {name}: folder {folder} does not exist")
    if path.is_dir():
        raise UsageError(f"{option} {name}: is a folder")
    if not os.access(path if path.exists() else folder, os.W_OK):
        raise UsageError(f"{option} {name}: not writable")
    return path


def _usable_device(text):
    try:
        device = torch.device(text)
    except RuntimeError:
        raise UsageError(f"--device {text}: not a device; use cpu, cuda or cuda:N") from None
    if device.type == "cpu":
        return device
    if device.type != "cuda":
        raise UsageError(f"--device {text}: tessavox runs on cpu or cuda devices only")
    info = tessavox._C.build_info()
    if info["form"] != "cuda":
        raise UsageError(f"--device {text}: this tessavox is built without CUDA ({info['cpu_only_reason']})")
    if not torch.cuda.is_available():
        raise UsageError(f"--device {text}: no CUDA device is available")
    index = 0 if device.index is None else device.index
    if index >= torch.cuda.device_count():
        raise UsageError(f"--device {text}: there are only {torch.cuda.device_count()} CUDA devices")
    return torch.device("cuda", index)


class _Placement:
    """Where the samples lie in the world: spacing and origin along the axes,
    or a general index-to-world affine (rotated or mirrored grids)."""

    def __init__(self, spacing=(1.0, 1.0, 1.0), origin=(0.0, 0.0, 0.0), affine=None, source="the defaults"):
        self.spacing, self.origin, self.affine = tuple(map(float, spacing)), tuple(map(float, origin)), affine
        if affine is None:
            self.description = f"spacing {_xyz(self.spacing)}, origin {_xyz(self.origin)} (x, y, z; {source})"
        else:
            rows = "; ".join(_xyz(row) for row in affine[:3])
            self.description = f"by the header's index-to-world affine [{rows}]"


def _placement(volume, spacing, origin):
    """Options win over the file's header; a header whose axes are rotated or
    mirrored is applied as a whole unless an option overrides it."""
    affine = volume.index_to_world
    if affine is None:
        source = "the defaults" if spacing is None and origin is None else "from the options"
        return _Placement(spacing or (1.0, 1.0, 1.0), origin or (0.0, 0.0, 0.0), source=source)
    if spacing is not None or origin is not None:
        header_spacing = np.linalg.norm(affine[:3, :3], axis=0)
        return _Placement(spacing or header_spacing, origin or affine[:3, 3], source="from the options and the header")
    linear = affine[:3, :3]
    diagonal = np.diag(linear)
    if np.array_equal(linear, np.diag(diagonal)) and (diagonal > 0).all():
        return _Placement(diagonal, affine[:3, 3], source="from the header")
    return _Placement(affine=affine)


def _xyz(values):
    return ", ".join(f"{value:g}" for value in values)


def _extract_surface(samples, level, placement, inside, with_normals, device):
    """(vertices, faces, normals or None) as numpy arrays, in world units."""
    volume = torch.from_numpy(samples)
    try:
        check_placement(placement.spacing, placement.origin, volume.shape, compute_dtype(volume.dtype))
    except ValueError as error:
        raise UsageError(str(error)) from None
    volume = volume.to(device) if device.type == "cuda" else samples
    options = dict(spacing=placement.spacing, origin=placement.origin, inside=inside, normals=with_normals)
    with Progress("meshing") as progress:
        vertices, faces, *normals = tessavox.marching_cubes(volume, level, progress=progress, **options)
    vertices, faces, normals = to_numpy(vertices), to_numpy(faces), to_numpy(normals[0]) if normals else None
    if placement.affine is not None:
        vertices, faces, normals = apply_affine(placement.affine, vertices, faces, normals)
    return vertices, faces, normals


def _range_and_level(samples):
    """The finite samples' range and a level that crosses it: its middle."""
    finite = samples[np.isfinite(samples)]
    if finite.size == 0:
        return "no sample is a finite number"
    low, high = finite.min(), finite.max()
    if low == high:
        return f"every finite sample is {low:g}"
    return f"the samples range from {low:g} to {high:g}; try --level {(float(low) + float(high)) / 2:g}, the middle"


def _process_age():
    """Seconds since this process started, where the system tells (Linux)."""
    try:
        with open("/proc/self/stat") as stat, open("/proc/uptime") as uptime:
            start_ticks = int(stat.read().rsplit(")", 1)[1].split()[19])
            return float(uptime.read().split()[0]) - start_ticks / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError, AttributeError):
        return None
