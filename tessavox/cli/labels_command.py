"""``tessavox labels``: read a label map, mesh its labels in one pass, write
one mesh per label into a folder, optionally render them one colour per
label, and say what each label's mesh is."""

import argparse
import importlib.util
import os
import time
from pathlib import Path

import numpy as np
import torch

import tessavox

from ..mesh import apply_affine, is_closed, label_pieces, surface_measures, write_label_meshes
from .chunked_mesh import is_chunked_store
from .errors import UsageError
from .formats import read_volume
from .mesh_command import _usable_device, _writable_file, placement_of
from .report import say, say_label, say_times, say_written_labels
from .volume import Volume, available_memory, check_volume, copy_samples, label_maps

# --method -> label_surfaces' method.
METHODS = {"surface-nets": "surface_nets", "marching-cubes": "marching_cubes"}


def run_labels_command(args: argparse.Namespace) -> None:
    """Runs ``tessavox labels`` with the parsed options, printing one line per
    step and one per label."""
    started = time.perf_counter()
    folder = _writable_folder(args.output)
    preview = _writable_file(args.preview, {".png": "png"}, "--preview") if args.preview else None
    if preview is not None and not any(importlib.util.find_spec(name) for name in ("vtk", "matplotlib")):
        raise UsageError("--preview needs VTK or matplotlib: pip install vtk")
    device = _usable_device(args.device)
    if args.threads:
        torch.set_num_threads(args.threads)
    max_memory = args.max_memory or available_memory()

    clock = time.perf_counter()
    with label_maps():
        if is_chunked_store(args.input):
            volume = _read_store(Path(args.input), max_memory)
        else:
            volume = read_volume(args.input, key=args.key, shape=args.shape, dtype=args.dtype, max_memory=max_memory)
    samples = volume.samples
    times = f"read {time.perf_counter() - clock:.2f} s"
    say(f"input    {args.input}, {' x '.join(map(str, samples.shape))} labels of {samples.dtype} (z, y, x)")
    placement = placement_of(args, volume)
    say(f"placed   {placement.description}")

    clock = time.perf_counter()
    vertices, faces, face_labels = _label_surfaces(args, samples, placement, device)
    times += f", mesh {time.perf_counter() - clock:.2f} s"
    written_labels = _written_labels(face_labels, args.ids, args.background)
    smoothing = f", {args.smooth} smoothing passes" if args.smooth else ""
    say(
        f"mesh     {len(vertices)} vertices, {len(faces)} faces, {len(written_labels)} labels "
        f"({args.method}{smoothing}) on {device}, {torch.get_num_threads()} CPU threads"
    )
    if len(written_labels) == 0:
        raise UsageError(f"{args.input}: no label but the background {args.background}: nothing to mesh")
    _say_labels(samples, vertices, faces, face_labels, written_labels)

    clock = time.perf_counter()
    try:
        written = write_label_meshes(
            folder, vertices, faces, face_labels, written_labels, args.background, file_format=args.format
        )
    except OSError as error:
        raise UsageError(f"--output {folder}: cannot write into it ({error.strerror or error})") from None
    say_written_labels(folder, written)
    times += f", write {time.perf_counter() - clock:.2f} s"

    if preview is not None:
        clock = time.perf_counter()
        _draw_preview(preview, folder, vertices, faces, face_labels, written_labels)
        times += f", preview {time.perf_counter() - clock:.2f} s (loading the renderer included)"
    say_times(times, time.perf_counter() - started)


def _say_labels(samples, vertices, faces, face_labels, written_labels):
    """One summary line per label written."""
    on_border = _border_labels(samples)
    for label, label_vertices, label_faces in label_pieces(vertices, faces, face_labels, written_labels):
        area, enclosed = surface_measures(label_vertices, label_faces)
        say_label(label, len(label_faces), area, enclosed, is_closed(label_faces), label in on_border)


def _draw_preview(preview, folder, vertices, faces, face_labels, written_labels):
    """Renders the whole mesh, each face in the colour of the written label it bounds."""
    from .preview import label_colours, render_preview

    drawn_labels = np.where(np.isin(face_labels[:, 0], written_labels), face_labels[:, 0], face_labels[:, 1])
    try:
        drawn = render_preview(preview, vertices, faces, face_colours=label_colours(drawn_labels))
    except OSError as error:
        raise UsageError(
            f"--preview {preview}: cannot write it ({error.strerror or error}); the meshes in {folder} are complete"
        ) from None
    say(f"preview  {preview} ({drawn.width}x{drawn.height}, one colour per label, drawn with {drawn.renderer})")


def _read_store(path, max_memory):
    """A zarr store's labels, read whole (the labels are meshed in one pass)."""
    import zarr

    try:
        array = zarr.open_array(str(path), mode="r")
    except Exception as error:  # noqa: BLE001 - zarr raises its own kinds for what it cannot open
        raise UsageError(f"{path}: cannot open it as a zarr array ({error})") from None
    check_volume(path, array.shape, array.dtype, max_memory)
    try:
        return Volume(copy_samples(array, path))
    except Exception as error:  # noqa: BLE001 - each codec raises its own kind for damaged data
        lines = str(error).strip().splitlines()
        raise UsageError(f"{path}: cannot read its chunks ({lines[0] if lines else type(error).__name__})") from None


def _label_surfaces(args, samples, placement, device):
    """(vertices, faces, face_labels) of every label as numpy arrays, in world units."""
    options = dict(
        ids=args.ids,
        background=args.background,
        method=METHODS[args.method],
        spacing=placement.spacing,
        origin=placement.origin,
        smoothing=args.smooth,
        largest=args.largest,
        min_size=args.min_component_size if args.min_component_size > 1 else None,
    )
    try:
        vertices, faces, face_labels = tessavox.label_surfaces(samples, device=device, **options)
    except ValueError as error:
        raise UsageError(str(error)) from None
    if placement.affine is not None:
        vertices, faces, _ = apply_affine(placement.affine, vertices, faces)
    return vertices, faces, face_labels


def _border_labels(samples):
    """The labels of the samples on the volume's six sides."""
    sides = (samples[0], samples[-1], samples[:, 0], samples[:, -1], samples[:, :, 0], samples[:, :, -1])
    return set(np.unique(np.concatenate([side.reshape(-1) for side in sides])).tolist())


def _written_labels(face_labels, ids, background):
    """The labels that get a mesh, sorted, in the labels' dtype."""
    present = np.unique(face_labels)
    if ids is not None:
        return np.array(sorted(ids), dtype=face_labels.dtype)
    return present[present != background]


def _writable_folder(name):
    """The output folder: made when missing, inside a folder that exists."""
    folder = Path(name)
    if folder.exists() and not folder.is_dir():
        raise UsageError(f"--output {name}: is a file, not a folder")
    if not folder.parent.is_dir():
        raise UsageError(f"--output {name}: folder {folder.parent} does not exist")
    if not os.access(folder if folder.exists() else folder.parent, os.W_OK):
        raise UsageError(f"--output {name}: not writable")
    return folder
