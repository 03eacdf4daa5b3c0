"""Throughput of tessavox_module.grid_interp_cpu against its CPU peers.

Samples a 256^3 feature grid with C = 1 and C = 8 channels at one million
points, coherent (sorted along x within rows of y and z, so that neighbouring
points read neighbouring samples) and random. The peers are
torch.nn.functional.grid_sample (5-D, align_corners=True, padding_mode='border',
held to one thread like grid_interp_cpu) and scipy.ndimage.map_coordinates
(order=1, mode='nearest', one call per channel). Prints the median time of each
and the peers' time divided by ours (a ratio above 1 means grid_interp_cpu is
faster). Times are the process's CPU time, which other work on shared cores
disturbs less than wall time; every contender runs on one thread.

    PYTHONPATH=. python bench/bench_grid_interp.py [--repeat 5]
"""
import argparse
import statistics
import time

import numpy as np
import torch
import torch.nn.functional as F
from scipy import ndimage

import tessavox_module

EXTENT = 256
NUM_POINTS = 1_000_000


def median_seconds(fn, repeat):
    fn()  # warm-up: page in the grid, settle the allocator
    times = []
    for _ in range(repeat):
        start = time.process_time()
        fn()
        times.append(time.process_time() - start)
    return statistics.median(times)


def make_points(rng, coherent):
    points = rng.uniform(0.0, EXTENT - 1, size=(NUM_POINTS, 3)).astype(np.float32)
    if coherent:
        x, y, z = points.T
        points = points[np.lexsort((x, np.floor(y), np.floor(z)))]
    return torch.from_numpy(np.ascontiguousarray(points))


def peers(vol, points):
    channels = vol.shape[0]
    # grid_sample wants (x, y, z) in [-1, 1]; with align_corners=True, -1 and 1
    # are the centres of the first and last samples.
    grid = (points / (EXTENT - 1) * 2 - 1).reshape(1, 1, 1, -1, 3)
    volume = vol.unsqueeze(0)
    coordinates = points.numpy()[:, ::-1].T.copy()  # (z, y, x) rows
    planes = [vol[c].numpy() for c in range(channels)]

    def grid_sample():
        return F.grid_sample(volume, grid, mode="bilinear", padding_mode="border", align_corners=True)

    def map_coordinates():
        return [ndimage.map_coordinates(p, coordinates, order=1, mode="nearest", output=np.float32) for p in planes]

    return {"grid_sample": grid_sample, "map_coordinates": map_coordinates}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    torch.set_num_threads(1)
    rng = np.random.default_rng(0)

    print(f"grid {EXTENT}^3, {NUM_POINTS} points, median of {args.repeat} runs, one thread")
    print(f"{'case':<16}{'grid_interp_cpu':>17}{'grid_sample':>13}{'ratio':>7}{'map_coords':>12}{'ratio':>7}")
    for channels in (1, 8):
        vol = torch.from_numpy(rng.standard_normal((channels, EXTENT, EXTENT, EXTENT), dtype=np.float32))
        for coherent in (True, False):
            points = make_points(rng, coherent)
            ours = median_seconds(lambda: tessavox_module.grid_interp_cpu(vol, points), args.repeat)
            times = {name: median_seconds(fn, args.repeat) for name, fn in peers(vol, points).items()}
            case = f"C={channels} {'coherent' if coherent else 'random'}"
            print(
                f"{case:<16}{ours * 1e3:>14.1f} ms"
                f"{times['grid_sample'] * 1e3:>10.1f} ms{times['grid_sample'] / ours:>7.2f}"
                f"{times['map_coordinates'] * 1e3:>9.1f} ms{times['map_coordinates'] / ours:>7.2f}"
            )
        del vol


if __name__ == "__main__":
    main()
