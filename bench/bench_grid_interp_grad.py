"""Training steps through tessavox.grid_interp against grid_sample on the CPU.

Four tables, at one million points:
- forward + backward: the values, then the gradients with respect to the
  grid and the points;
- the backward against the forward: tessavox's native backward (the
  gradients of the grid and the points) and its native forward, called
  directly, outside autograd;
- eikonal: the values, their gradient with respect to the points (kept in
  the graph), and the backward of a loss on its norm to the grid, the double
  backward that fitting a distance field needs;
- two threads against one: tessavox's forward + backward, wall time.
The peer is torch.nn.functional.grid_sample (5-D, bilinear,
align_corners=True, padding_mode='border'), given the same points in its
normalised coordinates (not a peer in the table of the backward against the
forward). Cases: C = 8 channels on a 128^3 grid and C = 32 on
64^3, each with coherent points (sorted along x within rows of y and z) and
random ones. The first three tables run on one thread and time the process's
CPU time, which other work on shared cores disturbs less than wall time.
Contenders take turns within each round; each table prints the median of
each and the other's time divided by the reference's (a ratio above 1 means
the reference is faster). The turns and the tables come from
bench/harness.py.

    python bench/bench_grid_interp_grad.py [--repeat 5] [--quick] [--table 2 ...]
"""

import argparse
import time

import numpy as np
import torch
import torch.nn.functional as F
from bench_grid_interp import NUM_POINTS, QUICK_POINTS, grid_cases
from harness import QUICK_HELP, RatioTable, interleaved_medians

import tessavox
import tessavox.interpolation  # registers the operators torch.ops.tessavox.*

CASES = [(8, 128), (32, 64)]  # (channels, extent)
QUICK_CASES = [(8, 16), (32, 8)]


def contenders(vol, points):
    extent, count = vol.shape[-1], len(points)
    grad_output = torch.randn(count, vol.shape[0])
    vol_ours, points_ours = vol.clone().requires_grad_(), points.clone().requires_grad_()
    # grid_sample's layouts: [1, C, D, H, W] and [1, 1, 1, Np, 3] in [-1, 1];
    # its output [1, C, 1, 1, Np] takes the same upstream gradient.
    vol_peer = vol[None].clone().requires_grad_()
    normalized = (points / (extent - 1) * 2 - 1).reshape(1, 1, 1, -1, 3).requires_grad_()
    grad_peer = grad_output.T.reshape(1, -1, 1, 1, count).contiguous()

    def ours():
        out = tessavox.grid_interp(vol_ours, points_ours)
        torch.autograd.grad(out, (vol_ours, points_ours), grad_output)

    def grid_sample():
        out = F.grid_sample(vol_peer, normalized, mode="bilinear", padding_mode="border", align_corners=True)
        torch.autograd.grad(out, (vol_peer, normalized), grad_peer)

    return {"tessavox": ours, "grid_sample": grid_sample}


def native_contenders(vol, points):
    grids, rows = vol[None], points[None]
    grad_output = torch.randn(1, len(points), vol.shape[0])
    operators = torch.ops.tessavox
    # padding 0 (border), trilinear; the gradients of the grid and the points.
    return {
        "forward": lambda: operators.grid_interp(grids, rows, 0, False),
        "backward": lambda: operators.grid_interp_backward(grad_output, grids, rows, None, 0, False, True, True, False),
    }


def eikonal_loss(values, points):
    (gradient,) = torch.autograd.grad(values.sum(), points, create_graph=True)
    return (gradient.norm(dim=-1) - 1).square().mean()


def eikonal_contenders(vol, points):
    extent = vol.shape[-1]
    vol_ours, vol_peer = vol[:1].clone().requires_grad_(), vol[None, :1].clone().requires_grad_()
    normalized = (points / (extent - 1) * 2 - 1).reshape(1, 1, 1, -1, 3)

    def ours():
        p = points.clone().requires_grad_()
        torch.autograd.grad(eikonal_loss(tessavox.grid_interp(vol_ours, p), p), vol_ours)

    def grid_sample():
        p = normalized.clone().requires_grad_()
        values = F.grid_sample(vol_peer, p, mode="bilinear", padding_mode="border", align_corners=True)
        torch.autograd.grad(eikonal_loss(values, p), vol_peer)

    return {"tessavox": ours, "grid_sample": grid_sample}


def thread_contenders(vol, points):
    step = contenders(vol, points)["tessavox"]

    def on(threads):
        def run():
            torch.set_num_threads(threads)
            step()

        return run

    return {"2 threads": on(2), "1 thread": on(1)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help=QUICK_HELP)
    parser.add_argument("--table", type=int, action="append", help="run only this table (1 to 4); repeatable")
    args = parser.parse_args()
    count, cases = (QUICK_POINTS, QUICK_CASES) if args.quick else (NUM_POINTS, CASES)
    if args.quick:
        args.repeat = 1
    torch.set_num_threads(1)
    rng = np.random.default_rng(0)

    inputs = list(grid_cases(cases, count, rng))
    tables = [
        ("forward + backward (grid and points), one thread", contenders, "tessavox", "grid_sample", time.process_time),
        (
            "native backward against its forward, one thread",
            native_contenders,
            "forward",
            "backward",
            time.process_time,
        ),
        (
            "eikonal loss to the grid (first channel), one thread",
            eikonal_contenders,
            "tessavox",
            "grid_sample",
            time.process_time,
        ),
        ("tessavox forward + backward, wall time", thread_contenders, "2 threads", "1 thread", time.perf_counter),
    ]
    for number, (title, make_contenders, reference, peer, clock) in enumerate(tables, 1):
        if args.table and number not in args.table:
            continue
        print(f"\n{count} points, {title}, median of {args.repeat}")
        print(f"ratio = time of {peer} / time of {reference}")
        table = RatioTable(reference, [peer], "ms")
        table.print_header()
        for case, vol, points in inputs:
            table.print_row(case, interleaved_medians(make_contenders(vol, points), args.repeat, clock=clock))
    torch.set_num_threads(1)


if __name__ == "__main__":
    main()
