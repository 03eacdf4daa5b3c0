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
(a ratio above 1 means tessavox is faster).

    python bench/bench_grid_interp_grad.py [--repeat 5]
"""

import argparse

import numpy as np
import torch
import torch.nn.functional as F
from bench_grid_interp import NUM_POINTS, interleaved_medians, make_points

import tessavox

CASES = [(8, 128), (32, 64)]  # (channels, extent)


def contenders(vol, points):
    extent = vol.shape[-1]
    grad_output = torch.randn(NUM_POINTS, vol.shape[0])
    vol_ours, points_ours = vol.clone().requires_grad_(), points.clone().requires_grad_()
    # grid_sample's layouts: [1, C, D, H, W] and [1, 1, 1, Np, 3] in [-1, 1];
    # its output [1, C, 1, 1, Np] takes the same upstream gradient.
    vol_peer = vol[None].clone().requires_grad_()
    normalized = (points / (extent - 1) * 2 - 1).reshape(1, 1, 1, -1, 3).requires_grad_()
    grad_peer = grad_output.T.reshape(1, -1, 1, 1, NUM_POINTS).contiguous()

    def ours():
        out = tessavox.grid_interp(vol_ours, points_ours)
        torch.autograd.grad(out, (vol_ours, points_ours), grad_output)

    def grid_sample():
        out = F.grid_sample(vol_peer, normalized, mode="bilinear", padding_mode="border", align_corners=True)
        torch.autograd.grad(out, (vol_peer, normalized), grad_peer)

    return ours, grid_sample


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    torch.set_num_threads(1)
    rng = np.random.default_rng(0)

    print(f"{NUM_POINTS} points, forward + backward (grid and points), median of {args.repeat}, one thread")
    print(f"{'case':<24}{'tessavox':>12}{'grid_sample':>14}{'ratio':>8}")
    for channels, extent in CASES:
        vol = torch.from_numpy(rng.standard_normal((channels, extent, extent, extent), dtype=np.float32))
        for coherent in (True, False):
            ours, peer = contenders(vol, make_points(rng, extent, coherent))
            medians = interleaved_medians({"ours": ours, "peer": peer}, args.repeat)
            ours_time, peer_time = medians["ours"], medians["peer"]
            case = f"C={channels} {extent}^3 {'coherent' if coherent else 'random'}"
            print(f"{case:<24}{ours_time * 1e3:>9.0f} ms{peer_time * 1e3:>11.0f} ms{peer_time / ours_time:>8.2f}")


if __name__ == "__main__":
    main()
