"""Forward plus backward of tessavox.grid_interp against grid_sample on the CPU.

One training step's worth of work at one million points: the values, then the
gradients with respect to the grid and the points. The peer is
torch.nn.functional.grid_sample (5-D, bilinear, align_corners=True,
padding_mode='border'), given the same points in its normalised coordinates.
Cases: C = 8 channels on a 128^3 grid and C = 32 on 64^3, each with coherent
points (sorted along x within rows of y and z) and random ones. Both
contenders run on one thread and take turns within each round; times are
the process's CPU time, which other work on shared cores disturbs less than
wall time. Prints the median of each and grid_sample's time divided by ours
(a ratio above 1 means tessavox is faster). The contenders' turns and the
table come from bench/harness.py.

    python bench/bench_grid_interp_grad.py [--repeat 5] [--quick]
"""

import argparse

import numpy as np
import torch
import torch.nn.functional as F
from bench_grid_interp import NUM_POINTS, QUICK_POINTS, grid_cases
from harness import QUICK_HELP, RatioTable, interleaved_medians

import tessavox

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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help=QUICK_HELP)
    args = parser.parse_args()
    count, cases = (QUICK_POINTS, QUICK_CASES) if args.quick else (NUM_POINTS, CASES)
    if args.quick:
        args.repeat = 1
    torch.set_num_threads(1)
    rng = np.random.default_rng(0)

    print(f"{count} points, forward + backward (grid and points), median of {args.repeat}, one thread")
    print("ratio = time of grid_sample / time of tessavox")
    table = RatioTable("tessavox", ["grid_sample"], "ms")
    table.print_header()
    for case, vol, points in grid_cases(cases, count, rng):
        table.print_row(case, interleaved_medians(contenders(vol, points), args.repeat))


if __name__ == "__main__":
    main()
