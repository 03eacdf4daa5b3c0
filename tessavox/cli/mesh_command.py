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

from .._arguments import check_placement, compute_dtype
from ..components import mesh_components, select_components
from ..levels import finite_range, resolve_level, suggest_level
from ..mesh import MESH_FORMATS, apply_affine, is_closed, surface_measures, to_numpy, write_mesh
from ..mesh_filters import decimate_mesh, smooth_mesh, target_face_count
from .chunked_mesh import check_block_options, is_chunked_store, run_chunked_mesh
from .errors import UsageError
from .formats import read_volume
from .progress import Progress
from .report import say, say_mesh, say_surface, say_times, say_written, xyz
from .volume import Volume, available_memory, check_memory

# Making the example volume takes at most about 28 bytes per sample at its peak
# (the volume and the temporaries of one shape); this leaves room for the mesh.
EXAMPLE_BYTES_PER_SAMPLE = 32


def run_mesh_command(args: argparse.Namespace, report_start_up: bool = False) -> None:
    """Runs ``tessavox mesh`` or ``tessavox example`` with the parsed options,
    printing one line per step; with ``report_start_up`` (a process of its
    own), also the time from the process's start to the command's."""
    started = time.perf_counter()
    output = _writable_file(args.output, MESH_FORMATS, "--output")
    if args.command == "mesh":
        if is_chunked_store(args.input):
            run_chunked_mesh(args, output)
            return
        check_block_options(args)
    preview = _writable_file(args.preview, {".png": "png"}, "--preview") if args.preview else None
    if preview is not None and not any(importlib.util.find_spec(name) for name in ("vtk", "matplotlib")):
        raise UsageError("--preview needs VTK or matplotlib: pip install vtk")
    _check_refinements(args, output)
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
    say(f"input    {source}")

    placement = placement_of(args, volume)
    say(f"placed   {placement.description}")
    values = _read_values(args, volume.samples.shape, max_memory)
    times = f"{reading} {read_seconds:.2f} s"
    for level_text, level_output, level_preview in _level_outputs(args.level or [0.0], output, preview):
        times += _mesh_one_level(
            args, volume.samples, values, level_text, placement, device, level_output, level_preview
        )
    total = time.perf_counter() - started
    age = _process_age() if report_start_up else None
    start_up = (
        f" after {age - total:.1f} s of start-up (the interpreter and its imports)"
        if age is not None and age > total
        else ""
    )
    say_times(times, total, start_up)


def _mesh_one_level(args, samples, values, level_text, placement, device, output, preview):
    """Meshes, refines, writes and previews the surface at one level; returns
    what each step took, as a part of the time line."""
    level = resolve_level(level_text, samples)
    if isinstance(level_text, str):
        say(f"level    {level_text} of the samples: {level:g}")
    clock = time.perf_counter()
    vertices, faces, normals, vertex_values = _extract_surface(
        samples, level, placement, args.inside, args.normals, values, device
    )
    mesh_seconds = time.perf_counter() - clock
    say_mesh(len(vertices), len(faces), level, args.inside, f"on {device}, {torch.get_num_threads()} CPU threads")
    if len(faces) == 0 and not args.allow_empty:
        raise UsageError(f"no surface at level {level:g}: {_range_and_level(samples)}")
    steps = f", mesh {mesh_seconds:.2f} s"
    decimation_opened = False
    if len(faces):
        vertices, faces, normals, vertex_values, refine_steps, decimation_opened = _refine(
            args, vertices, faces, normals, vertex_values, values, placement
        )
        steps += refine_steps
    area, enclosed = surface_measures(vertices, faces)
    why_none = _range_and_level(samples) if len(faces) == 0 else None
    say_surface(len(faces), area, enclosed, is_closed(faces), args.inside, why_none, decimation_opened)

    clock = time.perf_counter()
    try:
        write_mesh(output, vertices, faces, normals, vertex_values)
    except OSError as error:
        raise UsageError(f"--output {output}: cannot write it ({error.strerror or error})") from None
    written = [what for what, data in (("normals", normals), ("values", vertex_values)) if data is not None]
    say_written(output, written)
    steps += f", write {time.perf_counter() - clock:.2f} s"

    if preview is not None:
        clock = time.perf_counter()
        if len(faces) == 0:
            say("preview  not drawn: the mesh is empty")
        else:
            from .preview import render_preview

            try:
                drawn = render_preview(preview, vertices, faces)
            except OSError as error:
                raise UsageError(
                    f"--preview {preview}: cannot write it ({error.strerror or error}); the mesh {output} is complete"
                ) from None
            say(f"preview  {preview} ({drawn.width}x{drawn.height}, drawn with {drawn.renderer})")
        steps += f", preview {time.perf_counter() - clock:.2f} s (loading the renderer included)"
    return steps


def _level_outputs(levels, output, preview):
    """(level, mesh file, picture or None) for each level: the files as named
    for one level, and with -level-L before the extension for several."""
    if len(levels) == 1:
        return [(levels[0], output, preview)]
    names = [level if isinstance(level, str) else f"{level:g}" for level in levels]
    if len(set(names)) != len(names):
        raise UsageError(f"--level: each level once, got {', '.join(names)}")

    def named(path, name):
        return None if path is None else path.with_name(f"{path.stem}-level-{name}{path.suffix}")

    return [(level, named(output, name), named(preview, name)) for level, name in zip(levels, names, strict=True)]


def _check_refinements(args, output):
    """Refuses, before anything is read, refinements whose library is missing
    and values that the output format cannot hold."""
    if args.smooth and importlib.util.find_spec("scipy") is None:
        raise UsageError("--smooth needs SciPy for trimesh's Taubin filter: pip install scipy")
    if args.decimate is not None and importlib.util.find_spec("fast_simplification") is None:
        raise UsageError("--decimate needs fast-simplification: pip install fast-simplification")
    if getattr(args, "values", None) and output.suffix.lower() != ".ply":
        raise UsageError(f"--values: values at the vertices are written into .ply files only, not {output.name}")


def _read_values(args, shape, max_memory):
    """The volume of --values, of the input's shape, or None."""
    if not getattr(args, "values", None):
        return None
    values = read_volume(args.values, max_memory=max_memory).samples
    if values.shape != shape:
        raise UsageError(
            f"--values {args.values}: its shape {' x '.join(map(str, values.shape))} is not the input's "
            f"{' x '.join(map(str, shape))}"
        )
    return values


def _refine(args, vertices, faces, normals, vertex_values, values, placement):
    """Keeps the components asked for, smooths and decimates, reporting each
    step; returns the mesh, the time line's part, and whether decimation made
    a closed mesh no longer closed."""
    steps = ""
    moved = decimation_opened = False
    if args.largest or args.min_component_size > 1:
        clock = time.perf_counter()
        vertex_tensor, face_tensor = torch.from_numpy(vertices), torch.from_numpy(faces)
        components = mesh_components(face_tensor, len(vertices))
        kept_mesh = select_components(vertex_tensor, face_tensor, components, args.largest, args.min_component_size)
        vertices, faces, kept = (t.numpy() for t in kept_mesh)
        sizes = components.sizes
        normals = None if normals is None else normals[kept]
        vertex_values = None if vertex_values is None else vertex_values[kept]
        which = "the largest" if args.largest else f"those of at least {args.min_component_size} faces"
        say(f"parts    {len(sizes)} connected, kept {which}: {len(vertices)} vertices, {len(faces)} faces")
        steps += f", parts {time.perf_counter() - clock:.2f} s"
    if args.smooth and len(faces):
        clock = time.perf_counter()
        vertices = smooth_mesh(vertices, faces, args.smooth)
        moved = True
        say(f"smooth   {args.smooth} Taubin passes")
        steps += f", smooth {time.perf_counter() - clock:.2f} s"
    if args.decimate is not None and len(faces):
        clock = time.perf_counter()
        wanted = target_face_count(args.decimate, len(faces))
        closed = is_closed(faces)
        kept_faces = len(faces)
        vertices, faces = decimate_mesh(vertices, faces, args.decimate)
        if len(faces) == 0:
            raise UsageError(
                f"--decimate {args.decimate} left no face of the {kept_faces}; ask for a larger share or count"
            )
        decimation_opened = closed and not is_closed(faces)
        moved = True
        short = (
            f"; fast-simplification stopped at {len(faces)} faces, short of the {wanted} asked for "
            "(smoothing first, --smooth, often lets it go on)"
            if len(faces) > 1.01 * wanted
            else ""
        )
        say(f"decimate {len(vertices)} vertices, {len(faces)} faces{short}")
        steps += f", decimate {time.perf_counter() - clock:.2f} s"
    if moved:
        # The vertices moved: normals from the faces now, values read again where the vertices are.
        if normals is not None:
            import trimesh

            normals = trimesh.Trimesh(vertices, faces, process=False).vertex_normals.astype(vertices.dtype)
        if values is not None:
            vertex_values = _values_at_points(values, vertices, placement)
    return vertices, faces, normals, vertex_values, steps, decimation_opened


def _values_at_points(values, vertices, placement):
    """Trilinear interpolation of ``values`` at world points, by tessavox.grid_interp."""
    affine = placement.index_to_world()
    index = (vertices.astype(np.float64) - affine[:3, 3]) @ np.linalg.inv(affine[:3, :3]).T
    grid = torch.from_numpy(values.astype(np.float32))[None]
    points = torch.from_numpy(index.astype(np.float32))
    return tessavox.grid_interp(grid, points)[:, 0].numpy()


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
            self.description = f"spacing {xyz(self.spacing)}, origin {xyz(self.origin)} (x, y, z; {source})"
        else:
            rows = "; ".join(xyz(row) for row in affine[:3])
            self.description = f"by the header's index-to-world affine [{rows}]"

    def index_to_world(self):
        """The [4, 4] map from sample indices (x, y, z, 1) to the world."""
        if self.affine is not None:
            return np.asarray(self.affine, dtype=np.float64)
        affine = np.diag([*self.spacing, 1.0])
        affine[:3, 3] = self.origin
        return affine


def placement_of(args, volume):
    """The samples' placement; refused where the header cannot place them and
    the options do not."""
    if volume.placement_fault and (args.spacing is None or args.origin is None):
        raise UsageError(
            f"{args.input}: cannot place the samples: {volume.placement_fault}; "
            "give both --spacing and --origin to place them instead"
        )
    return _placement(volume, args.spacing, args.origin)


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


def _extract_surface(samples, level, placement, inside, with_normals, values, device):
    """(vertices, faces, normals or None, values or None) as numpy arrays, in world units."""
    volume = torch.from_numpy(samples)
    try:
        check_placement(placement.spacing, placement.origin, volume.shape, compute_dtype(volume.dtype))
    except ValueError as error:
        raise UsageError(str(error)) from None
    volume = volume.to(device) if device.type == "cuda" else samples
    if values is not None:
        values = torch.from_numpy(values).to(device)
    options = dict(spacing=placement.spacing, origin=placement.origin, inside=inside, normals=with_normals)
    with Progress("meshing") as progress:
        vertices, faces, *extra = tessavox.marching_cubes(volume, level, values=values, progress=progress, **options)
    normals = to_numpy(extra.pop(0)) if with_normals else None
    vertex_values = to_numpy(extra.pop(0)) if values is not None else None
    vertices, faces = to_numpy(vertices), to_numpy(faces)
    if placement.affine is not None:
        vertices, faces, normals = apply_affine(placement.affine, vertices, faces, normals)
    return vertices, faces, normals, vertex_values


def _range_and_level(samples):
    """The finite samples' range and a level that crosses it: Otsu's threshold.
    Both read the samples a run at a time, without a copy of the volume."""
    extremes = finite_range(samples.reshape(-1))
    if extremes is None:
        return "no sample is a finite number"
    low, high = extremes
    if low == high:
        return f"every finite sample is {low:g}"
    return (
        f"the samples range from {low:g} to {high:g}; try --level otsu, Otsu's threshold of the samples "
        f"({suggest_level(samples):g} here), or a percentile such as --level p90"
    )


def _process_age():
    """Seconds since this process started, where the system tells (Linux)."""
    try:
        with open("/proc/self/stat") as stat, open("/proc/uptime") as uptime:
            start_ticks = int(stat.read().rsplit(")", 1)[1].split()[19])
            return float(uptime.read().split()[0]) - start_ticks / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError, AttributeError):
        return None
