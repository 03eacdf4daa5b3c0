"""tessavox.mesh_function against its peers on callables: analytic signed
distances (sphere, torus, a gyroid clipped to a ball) and a small MLP trained
here to a torus's distance (seeded, 300 steps), at SIZE^3 samples over
[-1, 1]^3.

Contenders, each given the same torch callable:

- tessavox: mesh_function with the field's Lipschitz bound;
- warp: Warp's sparse_marching_cubes on its CPU device (a Lipschitz octree),
  through wp.from_torch;
- dense + tessavox, dense + skimage: the dense grid of values
  (tessavox.fields.sample_field, in the same fixed batches), then
  tessavox.marching_cubes or skimage.measure.marching_cubes, where the grid
  fits (--dense-max);
- pymcubes: PyMCubes' marching_cubes_func on the analytic torus written for
  one point at a time (it calls Python per sample), up to --pymcubes-max.

Times are CPU seconds, medians of interleaved rounds after a warm-up round
(the dense evaluation, the same for both dense contenders, is timed once and
added to their meshing medians). Evaluations are the points each asked f for,
as a share of the dense grid. "identical" compares tessavox's mesh with
dense + tessavox bit for bit (vertices, faces, in volume order). From
--ply-from samples, tessavox writes its mesh into a PLY file (block order)
instead of returning it. With --memory, the peak resident memory that one
mesh_function call adds, in a fresh process, against the dense float32
grid's size.

    python bench/bench_fields.py [--sizes 128 256 512] [--fields sphere torus gyroid mlp] [--rounds 3]
        [--dense-max 256] [--pymcubes-max 256] [--mlp-max 128] [--ply-from 2048] [--no-warp] [--memory] [--quick]
"""

import argparse
import functools
import math
import sys
import tempfile
import time
from pathlib import Path

import torch
from harness import PEAK_OPTION, QUICK_HELP, RatioTable, interleaved_medians, peak_memory, print_peak_of

import tessavox
from tessavox import fields
from tessavox.distributed import MeshFile

BOUNDS = ((-1.0, -1.0, -1.0), (1.0, 1.0, 1.0))
TORUS = (0.55, 0.22)
GYROID_PERIOD = 0.35


def sphere(p):
    return p.norm(dim=1) - 0.6


def torus(p):
    ring = torch.stack([p[:, :2].norm(dim=1) - TORUS[0], p[:, 2]], dim=1)
    return ring.norm(dim=1) - TORUS[1]


def gyroid_in_ball(p):
    """A gyroid scaled to a 1-Lipschitz field (|grad| <= sqrt(6) / 3), clipped to a ball."""
    w = p * (2 * math.pi / GYROID_PERIOD)
    sum_of_terms = torch.sin(w[:, 0]) * torch.cos(w[:, 1]) + torch.sin(w[:, 1]) * torch.cos(w[:, 2])
    sum_of_terms = sum_of_terms + torch.sin(w[:, 2]) * torch.cos(w[:, 0])
    return torch.maximum(sum_of_terms * (GYROID_PERIOD / (6 * math.pi)), p.norm(dim=1) - 0.8)


def torus_at_point(x, y, z):
    """The torus for PyMCubes, which calls f on one point at a time."""
    ring = math.hypot(x, y) - TORUS[0]
    return math.hypot(ring, z) - TORUS[1]


class MLP(torch.nn.Module):
    """3 x 64 softplus layers: a small neural SDF."""

    def __init__(self):
        super().__init__()
        self.layers = torch.nn.Sequential(
            torch.nn.Linear(3, 64),
            torch.nn.Softplus(beta=10),
            torch.nn.Linear(64, 64),
            torch.nn.Softplus(beta=10),
            torch.nn.Linear(64, 64),
            torch.nn.Softplus(beta=10),
            torch.nn.Linear(64, 1),
        )

    def forward(self, p):
        return self.layers(p).squeeze(1)

    def lipschitz(self):
        """The product of the layers' spectral norms: a bound on |grad f|
        (softplus is 1-Lipschitz), loose for a trained network."""
        bound = 1.0
        for layer in self.layers:
            if isinstance(layer, torch.nn.Linear):
                bound *= torch.linalg.matrix_norm(layer.weight, ord=2).item()
        return bound


@functools.cache
def trained_mlp(steps=300):
    """The MLP fitted to the torus's distance (seeded; a fixed number of
    steps, about 4 s on one core, so that every machine meshes the same network)."""
    torch.manual_seed(0)
    model = MLP()
    optimiser = torch.optim.Adam(model.parameters(), lr=2e-3)
    for _ in range(steps):
        points = torch.rand(4096, 3) * 2 - 1
        loss = (model(points) - torus(points)).abs().mean()
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
    model.requires_grad_(False)
    return model


def field_and_bound(name):
    if name == "mlp":
        model = trained_mlp()
        return model, model.lipschitz()
    return {"sphere": sphere, "torus": torus, "gyroid": gyroid_in_ball}[name], 1.0


def ours(f, bound, size, stats=None, ply_from=math.inf):
    """mesh_function's mesh, or from ``ply_from`` samples on its PLY file
    written into a temporary folder (the returned arrays would hold the
    whole mesh in memory at once)."""
    progress = None if stats is None else stats.append
    if size < ply_from:
        return tessavox.mesh_function(f, BOUNDS, size, lipschitz=bound, progress=progress)
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "mesh.ply"
        return tessavox.mesh_function(f, BOUNDS, size, lipschitz=bound, progress=progress, output=path)


def warp_sparse(f, bound, size, evaluations=None):
    import warp as wp
    import warp.geometry

    def evaluate(points):
        return wp.from_torch(f(wp.to_torch(points)).contiguous())

    vertices, indices, stats = warp.geometry.sparse_marching_cubes(
        evaluate,
        size,
        size,
        size,
        lower=BOUNDS[0],
        upper=BOUNDS[1],
        lipschitz_bound=bound,
        device="cpu",
        return_stats=True,
    )
    if evaluations is not None:
        evaluations.append(stats["field_evaluations"])
    return vertices.numpy(), indices.numpy()


def dense_tessavox(volume, spacing, origin):
    return tessavox.marching_cubes(volume, 0.0, spacing=spacing, origin=origin)


def dense_skimage(volume, spacing, origin):
    from skimage.measure import marching_cubes

    # scikit-image takes spacing along the array axes (z, y, x).
    return marching_cubes(volume.numpy(), 0.0, spacing=spacing[::-1])


def pymcubes(size):
    import mcubes

    return mcubes.marching_cubes_func(BOUNDS[0], BOUNDS[1], size, size, size, torus_at_point, 0.0)


def available(module):
    try:
        __import__(module)
    except ImportError:
        print(f"{module} is not installed: its column stays empty", file=sys.stderr)
        return False
    return True


def one_case(name, size, args, have):
    f, bound = field_and_bound(name)
    contenders = {"tessavox": lambda: ours(f, bound, size, ply_from=args.ply_from)}
    if have["warp"]:
        contenders["warp"] = lambda: warp_sparse(f, bound, size)
    if have["mcubes"] and name == "torus" and size <= args.pymcubes_max:
        contenders["pymcubes"] = lambda: pymcubes(size)
    dense_seconds = None
    if size <= args.dense_max:
        started = time.process_time()
        with torch.no_grad():
            volume, spacing, origin = fields.sample_field(f, BOUNDS, size)
        dense_seconds = time.process_time() - started
        contenders["dense + tessavox"] = lambda: dense_tessavox(volume, spacing, origin)
        if have["skimage"]:
            contenders["dense + skimage"] = lambda: dense_skimage(volume, spacing, origin)
    medians = interleaved_medians(contenders, args.rounds)
    for dense in ("dense + tessavox", "dense + skimage"):
        if dense in medians:
            medians[dense] += dense_seconds
    stats, warp_evaluations = [], []
    mesh = ours(f, bound, size, stats, ply_from=args.ply_from)
    notes = [f"evaluations {stats[-1].fraction:.2%}"]
    if have["warp"]:
        warp_sparse(f, bound, size, warp_evaluations)
        notes.append(f"warp {warp_evaluations[-1] / size**3:.2%}")
    if dense_seconds is not None and size < args.ply_from:
        reference = dense_tessavox(volume, spacing, origin)
        same = all(torch.equal(a, b) for a, b in zip(mesh, reference, strict=True))
        notes.append("identical" if same else "DIFFERENT")
        del volume
    if name == "mlp":
        notes.append(f"L={bound:.1f}")
    # The returned arrays', or nothing for a file.
    output_bytes = 0 if isinstance(mesh, MeshFile) else sum(t.numel() * t.element_size() for t in mesh)
    return medians, notes, output_bytes


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[128, 256, 512])
    parser.add_argument("--fields", nargs="+", default=["sphere", "torus", "gyroid", "mlp"])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--dense-max", type=int, default=256, help="largest size meshed from a dense grid")
    parser.add_argument("--pymcubes-max", type=int, default=256, help="largest size PyMCubes runs at")
    parser.add_argument("--mlp-max", type=int, default=128, help="largest size the MLP is meshed at")
    parser.add_argument("--ply-from", type=int, default=2048, help="smallest size tessavox writes a PLY file at")
    parser.add_argument("--no-warp", action="store_true", help="leave Warp out (its memory at the largest sizes)")
    parser.add_argument("--memory", action="store_true", help="also measure peak memory in fresh processes")
    parser.add_argument("--quick", action="store_true", help=QUICK_HELP)
    parser.add_argument(PEAK_OPTION, nargs=3, metavar=("FIELD", "SIZE", "PLY_FROM"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.peak_of:
        name, size, ply_from = args.peak_of[0], int(args.peak_of[1]), int(args.peak_of[2])
        f, bound = field_and_bound(name)
        print_peak_of(lambda: ours(f, bound, size, ply_from=ply_from))
        return
    if args.quick:
        args.sizes, args.rounds, args.dense_max, args.pymcubes_max, args.mlp_max = [48], 1, 48, 48, 48
    torch.set_num_threads(1)
    have = {module: available(module) for module in ("warp", "skimage", "mcubes")}
    have["warp"] = have["warp"] and not args.no_warp
    if have["warp"]:
        import warp as wp

        wp.config.quiet = True
        wp.init()
    print(f"CPU seconds on {torch.get_num_threads()} thread(s), medians of {args.rounds} interleaved rounds")
    table = RatioTable("tessavox", ["warp", "pymcubes", "dense + tessavox", "dense + skimage"], "s", case_width=14)
    table.print_header()
    cases = [(name, size) for name in args.fields for size in args.sizes if name != "mlp" or size <= args.mlp_max]
    outputs = {}
    for name, size in cases:
        medians, notes, outputs[name, size] = one_case(name, size, args, have)
        table.print_row(f"{name} {size}", medians)
        print(f"{'':14} {', '.join(notes)}", flush=True)
    if args.memory:
        print("\npeak memory of one mesh_function call above its start and above its output (the returned")
        print("arrays, none for a file), against the dense float32 grid")
        for name, size in cases:
            peak = peak_memory(__file__, PEAK_OPTION, name, size, args.ply_from)
            above = peak - outputs[name, size]
            dense = 4 * size**3
            share = f"{above / dense:.2%} of the dense grid's {dense / 2**20:.0f} MiB"
            print(
                f"{name} {size}: {peak / 2**20:.0f} MiB, {above / 2**20:.0f} MiB above the output, {share}", flush=True
            )


if __name__ == "__main__":
    main()
