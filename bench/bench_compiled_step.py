"""Small training steps compiled whole: tessavox.grid_interp against
grid_sample inside torch.compile(fullgraph=True), one thread each.

A step samples a grid at a batch of points and back-propagates a loss on the
values to the grid (torch.compile compiles the forward and its backward).
grid_sample is given the same points in its normalised coordinates
(align_corners=True, border padding). Cases: 8,192, 32,768 and 131,072 points
per step, C = 1 on 32^3 and C = 8 on 64^3. CPU time, medians of interleaved
rounds (bench/harness.py); ratio = grid_sample / tessavox (above 1, tessavox
is faster).

    python bench/bench_compiled_step.py [--rounds 30] [--quick]
"""

import argparse

import torch
import torch.nn.functional as F
from harness import QUICK_HELP, RatioTable, bound, interleaved_medians

import tessavox
import tessavox.interpolation  # registers the operators torch.ops.tessavox.*

POINTS = [8192, 32768, 131072]
GRIDS = [(1, 32), (8, 64)]  # (channels, extent)


def steps(channels, extent, generator):
    """The compiled step of each contender, as a function of the points."""
    grid = torch.rand(channels, extent, extent, extent, generator=generator).requires_grad_()
    batched = grid.detach()[None].requires_grad_()

    def ours(points):
        return tessavox.grid_interp(grid, points).square().mean()

    def grid_sample(points):
        normalised = points / (extent - 1) * 2 - 1
        values = F.grid_sample(
            batched, normalised[None, None, None], mode="bilinear", padding_mode="border", align_corners=True
        )
        return values.square().mean()

    def step(compiled, leaf):
        def run(points):
            compiled(points).backward()
            leaf.grad = None

        return run

    return {
        "tessavox": step(torch.compile(ours, fullgraph=True), grid),
        "grid_sample": step(torch.compile(grid_sample, fullgraph=True), batched),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--quick", action="store_true", help=QUICK_HELP)
    args = parser.parse_args()
    points_per_step, grids = (POINTS[:1], GRIDS[:1]) if args.quick else (POINTS, GRIDS)
    rounds = 1 if args.quick else args.rounds
    torch.set_num_threads(1)
    generator = torch.Generator().manual_seed(0)
    table = RatioTable("tessavox", ["grid_sample"], "ms", case_width=30)
    print(f"median CPU time of {rounds} interleaved rounds, one thread; ratio = grid_sample / tessavox")
    table.print_header()
    for channels, extent in grids:
        runners = steps(channels, extent, generator)
        for count in points_per_step:
            points = torch.rand(count, 3, generator=generator) * (extent - 1)
            for run in runners.values():
                run(points)  # compiles for this size before the clock starts
            contenders = bound(runners, points)
            table.print_row(f"C={channels} {extent}^3, {count} points", interleaved_medians(contenders, rounds))


if __name__ == "__main__":
    main()
