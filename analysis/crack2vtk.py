"""The broken fuses of one network as a VTK PolyData file (legacy ASCII) for ParaView.

  crack2vtk.py EDGELIST BROKEN -o crack.vtk [--nxy N]

Each broken fuse is a line cell between its two nodes at their lattice coordinates
(x, y, z) = (column, row, layer); cell data "step" (breaking order, from 0) and
"threshold" (the fuse's threshold from the edge list).
"""
import argparse
import sys

import numpy as np

import fracture_data as fd


def write_vtk(path, pairs, thresholds, broken, geometry):
    ends = pairs[broken] if len(broken) else np.zeros((0, 2), dtype=np.int64)
    nodes, index = np.unique(ends.ravel(), return_inverse=True)
    x, y, z = geometry.coordinates(nodes)
    with open(path, "w") as f:
        f.write("# vtk DataFile Version 3.0\n")
        f.write("broken fuses of a %dx%dx%d composite\n" % (geometry.Nx, geometry.Nx, geometry.Nz))
        f.write("ASCII\nDATASET POLYDATA\n")
        f.write("POINTS %d float\n" % len(nodes))
        for p in zip(x, y, z):
            f.write("%d %d %d\n" % p)
        f.write("LINES %d %d\n" % (len(broken), 3 * len(broken)))
        for k in range(len(broken)):
            f.write("2 %d %d\n" % (index[2 * k], index[2 * k + 1]))
        f.write("CELL_DATA %d\n" % len(broken))
        f.write("SCALARS step int 1\nLOOKUP_TABLE default\n")
        for k in range(len(broken)):
            f.write("%d\n" % k)
        f.write("SCALARS threshold double 1\nLOOKUP_TABLE default\n")
        for e in broken:
            f.write("%.17g\n" % thresholds[e])


def main(argv=None):
    for stream in (sys.stdout, sys.stderr):  # paths that are not UTF-8 keep their bytes
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="surrogateescape")
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("edgelist")
    p.add_argument("broken")
    p.add_argument("--nxy", type=int, help="nodes per layer (default: derived from the edge list)")
    p.add_argument("-o", "--output", default="crack.vtk")
    args = p.parse_args(argv)
    try:
        pairs, thresholds = fd.read_edgelist(args.edgelist)
        broken = fd.read_broken(args.broken)
        geometry = fd.Geometry.from_nxy(args.nxy) if args.nxy else fd.Geometry.from_edges(pairs)
        if len(broken) and (broken.min() < 0 or broken.max() >= len(pairs)):
            raise ValueError("%s names an edge that %s does not have" % (args.broken, args.edgelist))
        write_vtk(args.output, pairs, thresholds, broken, geometry)
    except (OSError, ValueError) as err:
        print("crack2vtk: %s" % err, file=sys.stderr)
        return 1
    print("%d broken fuses written to %s" % (len(broken), args.output))
    return 0


if __name__ == "__main__":
    sys.exit(main())
