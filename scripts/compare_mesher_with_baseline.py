"""Checks that the library's CPU marching cubes (tessavox._C.marching_cubes)
returns, bit for bit, what a baseline build of tessavox._C returns: vertices,
faces and edge keys, in their order, over a table of volumes (smooth and
noisy surfaces, samples equal to the level, NaN and infinities, float64,
extents of 1 and 2, rows around the 64 samples of a machine word, cell masks,
flipped winding and blocks of a whole volume), on 1, 2 and 3 threads; and for
the volumes that are no block, the mesh again with its vertex normals. The
faces of index_dtype=torch.int32 must equal the baseline's after .long().
Baselines whose mesher returns three tensors without normals are compared
as well as those that always return four.

Two builds of tessavox._C cannot share a process (both register the
operators of the namespace tessavox), so the baseline runs in a child
process that writes its meshes to a file.

    python scripts/compare_mesher_with_baseline.py [--baseline REV|PATH]
"""

import argparse
import importlib.machinery
import importlib.util
import math
import subprocess
import sys
import tempfile
from pathlib import Path

import torch

sys.path.insert(0, str(Path(__file__).resolve().parent))
from build_baseline import build_baseline  # noqa: E402

THREADS = [1, 2, 3]


def grid(shape):
    z, y, x = torch.meshgrid(*(torch.arange(n, dtype=torch.float64) for n in shape), indexing="ij")
    return x, y, z


def sphere(shape, radius_share=0.35):
    x, y, z = grid(shape)
    center = [(n - 1) / 2 for n in shape]
    radius = radius_share * min(shape)
    return ((x - center[2]) ** 2 + (y - center[1]) ** 2 + (z - center[0]) ** 2).sqrt() - radius


def gyroid(shape, periods=2.5):
    x, y, z = (2 * math.pi * periods * a / 40 for a in grid(shape))
    return x.sin() * y.cos() + y.sin() * z.cos() + z.sin() * x.cos()


def noise(shape, seed, smoothing=1):
    volume = torch.rand((1, 1, *shape), generator=torch.Generator().manual_seed(seed), dtype=torch.float64) - 0.5
    for _ in range(smoothing):
        volume = torch.nn.functional.avg_pool3d(volume, 3, stride=1, padding=1, count_include_pad=False)
    return volume[0, 0]


def ties(shape, seed):
    """Small integers: many samples equal to the levels 1 and 2."""
    return torch.randint(0, 4, shape, generator=torch.Generator().manual_seed(seed)).double()


def specials(shape, seed):
    """Noise with NaN, +inf and -inf in about one sample in ten."""
    volume = noise(shape, seed)
    g = torch.Generator().manual_seed(seed + 1)
    where = torch.rand(shape, generator=g, dtype=torch.float64) < 0.1
    choice = torch.randint(0, 3, shape, generator=g)
    values = torch.tensor([math.nan, math.inf, -math.inf], dtype=torch.float64)[choice]
    return torch.where(where, values, volume)


def random_mask(shape, seed, share=0.6):
    return (torch.rand(shape, generator=torch.Generator().manual_seed(seed)) < share).to(torch.uint8)


def block_of(offset, whole_shape, core_begin, core_end):
    return dict(offset=offset, whole_shape=whole_shape, core_begin=core_begin, core_end=core_end)


def cases():
    """name: (volume in float64, dtype, level, flip, cell mask or None, block placement)"""
    f32, f64 = torch.float32, torch.float64
    table = {
        "sphere 40^3": (sphere((40, 40, 40)), f32, 0.0, False, None, {}),
        "sphere 33x45x70 flipped": (sphere((33, 45, 70)), f32, 0.0, True, None, {}),
        "gyroid 37x41x43": (gyroid((37, 41, 43)), f32, 0.0, False, None, {}),
        "gyroid float64 30x31x150": (gyroid((30, 31, 150)), f64, 0.25, False, None, {}),
        "noisy 48^3": (noise((48, 48, 48), 0), f32, 0.0, False, None, {}),
        "raw noise 20x30x200": (noise((20, 30, 200), 1, smoothing=0), f32, 0.0, False, None, {}),
        "ties at 1": (ties((24, 25, 70), 2), f32, 1.0, False, None, {}),
        "ties at 2 float64": (ties((24, 25, 129), 3), f64, 2.0, True, None, {}),
        "NaN and infinities": (specials((30, 31, 100), 4), f32, 0.0, False, None, {}),
        "NaN and infinities float64": (specials((20, 21, 65), 5), f64, 0.0, True, None, {}),
        "masked noise": (noise((30, 32, 90), 6), f32, 0.0, False, random_mask((30, 32, 90), 7), {}),
        "masked ties float64": (ties((20, 20, 128), 8), f64, 1.0, True, random_mask((20, 20, 128), 9), {}),
        "block in a whole volume": (
            noise((21, 23, 150), 10),
            f32,
            0.0,
            False,
            None,
            block_of([5, 7, 70], [40, 50, 400], [1, 2, 3], [19, 20, 140]),
        ),
        "block with its core mid-word": (
            specials((12, 14, 200), 11),
            f64,
            0.0,
            True,
            random_mask((12, 14, 200), 12),
            block_of([0, 0, 0], [12, 14, 200], [2, 1, 70], [9, 12, 129]),
        ),
        "block of one cell": (
            noise((4, 4, 130), 13, smoothing=0),
            f32,
            0.0,
            False,
            None,
            block_of([3, 3, 3], [7, 7, 133], [1, 1, 63], [2, 2, 64]),
        ),
    }
    # Every extent from 1 to 3 along each axis, and rows around a word.
    for axis in range(3):
        for extent in (1, 2, 3):
            shape = [9, 10, 11]
            shape[axis] = extent
            table[f"thin {tuple(shape)}"] = (noise(tuple(shape), 20 + extent, smoothing=0), f32, 0.0, False, None, {})
    for nx in (2, 63, 64, 65, 127, 128, 129, 191, 192, 193, 257):
        table[f"rows of {nx}"] = (noise((6, 7, nx), nx, smoothing=0), f32, 0.0, nx % 2 == 1, None, {})
    return table


def load_library(path):
    """tessavox._C loaded from an extension file, alone in this process."""
    name = "baseline._C"
    loader = importlib.machinery.ExtensionFileLoader(name, str(path))
    module = importlib.util.module_from_spec(importlib.util.spec_from_file_location(name, path, loader=loader))
    loader.exec_module(module)
    return module


# Unequal, so that each axis's weight shows.
NORMAL_SPACING = [1.0, 2.0, 0.5]


def meshes_of(library, threads, **options):
    """{(case, threads): [vertices, faces, keys]} of every case, and
    {(case + " with normals", threads): [vertices, faces, keys, normals]} of
    every case that is no block; `options` go to every call."""
    meshes = {}
    for count in threads:
        torch.set_num_threads(count)
        for name, (volume, dtype, level, flip, mask, block) in cases().items():
            samples = volume.to(dtype).contiguous()
            mesh = library.marching_cubes(samples, level, flip, True, None, cell_mask=mask, **block, **options)
            meshes[(name, count)] = list(mesh[:3])
            if not block:
                meshes[(f"{name} with normals", count)] = list(
                    library.marching_cubes(
                        samples, level, flip, True, None, cell_mask=mask, normal_spacing=NORMAL_SPACING, **options
                    )
                )
    return meshes


def same_bits(a, b):
    """Whether two tensors hold the same bytes (NaN payloads and the sign of
    zero included), with the same dtype and shape."""
    return (
        a.dtype == b.dtype
        and a.shape == b.shape
        and torch.equal(a.view(-1).view(torch.uint8), b.view(-1).view(torch.uint8))
    )


def baseline_library(argument):
    """The baseline's tessavox._C: a file, a directory holding one (or a
    tessavox folder with one), or as built at a git revision."""
    path = Path(argument)
    if not path.exists():
        path = build_baseline(argument).parent  # beside tessavox_module: tessavox/_C
    if path.is_dir():
        found = sorted(path.glob("_C*.so")) + sorted(path.glob("tessavox/_C*.so"))
        if not found:
            sys.exit(f"no tessavox._C in {path}")
        path = found[0]
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", default="main", help="git revision, or a tessavox._C file or directory")
    parser.add_argument("--dump", nargs=2, metavar=("LIBRARY", "OUTPUT"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.dump:
        library, output = args.dump
        torch.save(meshes_of(load_library(library), [1]), output)
        return

    library = baseline_library(args.baseline)
    with tempfile.TemporaryDirectory() as scratch:
        output = Path(scratch) / "baseline.pt"
        subprocess.run([sys.executable, __file__, "--dump", str(library), str(output)], check=True)
        theirs = torch.load(output)

    import tessavox._C

    ours = meshes_of(tessavox._C, THREADS)
    # The int32 faces, compared as int64 ones.
    narrow = meshes_of(tessavox._C, THREADS, index_dtype=torch.int32)
    for key, mesh in narrow.items():
        if mesh[1].dtype != torch.int32:
            sys.exit(f"{key[0]}, {key[1]} threads: index_dtype=torch.int32 gave {mesh[1].dtype} faces")
        mesh[1] = mesh[1].long()
    vertices = faces = 0
    for faces_as, meshes in (("int64", ours), ("int32", narrow)):
        for (name, threads), mesh in meshes.items():
            for what, a, b in zip(
                ("vertices", "faces", "keys", "normals")[: len(mesh)], mesh, theirs[(name, 1)], strict=True
            ):
                if not same_bits(a, b):
                    sys.exit(
                        f"{name}, {threads} threads, {faces_as} faces: {what} differ "
                        f"({list(a.shape)} against {list(b.shape)})"
                    )
            vertices += len(mesh[0])
            faces += len(mesh[1])
    print(
        f"{len(ours) + len(narrow)} meshes ({len(cases())} volumes, some with normals, on {THREADS} threads, "
        f"int64 and int32 faces), {vertices} vertices and {faces} faces: all equal to {args.baseline} bit for bit"
    )


if __name__ == "__main__":
    main()
