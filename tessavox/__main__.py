"""Command line: extract the iso-surface of the built-in example volume."""
import argparse
import sys
import time

import torch

import tessavox


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="tessavox", description=__doc__)
    commands = parser.add_subparsers(dest="command", required=True)
    example = commands.add_parser("example", help="mesh a signed-distance field of a sphere, a box and a torus")
    example.add_argument("--size", type=int, default=256, help="samples per axis (default: 256)")
    example.add_argument("--level", type=float, default=0.0, help="iso-level (default: 0)")
    example.add_argument("--device", default="cpu", help="cpu or cuda[:N] (default: cpu)")
    example.add_argument("--output", default="example.ply", help="PLY file to write (default: example.ply)")
    args = parser.parse_args(argv)

    vol = tessavox.primitives_sdf(args.size).to(args.device)
    if vol.is_cuda:
        torch.cuda.synchronize(vol.device)
    start = time.perf_counter()
    vertices, faces = tessavox.marching_cubes(vol, args.level)
    seconds = time.perf_counter() - start
    tessavox.write_ply(args.output, vertices, faces)
    print(
        f"{args.size}^3 volume on {vol.device}: {vertices.shape[0]} vertices, "
        f"{faces.shape[0]} faces in {seconds * 1e3:.1f} ms -> {args.output}"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
