"""The broken fuses of one network as a VTK PolyData file (legacy ASCII) for ParaView.

  crack2vtk.py EDGELIST BROKEN -o crack.vtk [--nxy N]

EDGELIST may name a plain edge list whose file is kept compressed in its place (name.gz,
as scripts/study compact leaves it): that is read.

Each broken fuse is a line cell between its two nodes at their lattice coordinates
(x, y, z) = (column, row, layer); cell data "step" (breaking order, from 0),
"threshold" (the fuse's threshold from the edge list) and "edge" (its line in the edge
list).

The in-plane lattice is periodic: a link between column Nx-1 and column 0 of a row (or
row Nx-1 and row 0 of a column) joins neighbours across the box's edge. Drawn from node
to node it would span the whole box; it is drawn instead as two half-links, each from
one of its nodes outwards to the box's face half a spacing beyond (x = Nx-1/2 and
x = -1/2, or the same in y), as the link would look in the neighbouring periodic copy.
Both halves are cells of their own with the fuse's step, threshold and edge, so such a
fuse counts twice in the cell count; the header line gives the number of fuses and of
split ones. Points are then written with their half-spacing coordinates.
"""
if not __package__:  # started as a file: make sure the repository's package is the one imported
    import _entry
    _entry.need_repository(__file__)

import argparse
import sys

import numpy as np

from analysis import fracture_data as fd


def line_cells(pairs, broken, geometry):
    """(points, cells, fuse): the end points (k, 3) of the cells, the cells as index
    pairs into points, and for each cell its position in the breaking order. A link whose
    nodes lie a whole box apart in x or y (the periodic links) becomes two half-links
    ending at the box's faces."""
    ends = pairs[broken] if len(broken) else np.zeros((0, 2), dtype=np.int64)
    a = np.stack(geometry.coordinates(ends[:, 0]), axis=1).astype(float)
    b = np.stack(geometry.coordinates(ends[:, 1]), axis=1).astype(float)
    # Neighbours are one apart; the periodic ones Nx - 1 apart (Nx >= 4): the
    # neighbour of a across the box sits at b shifted by a whole box, and back.
    wrap = np.zeros_like(a)
    wrap[:, :2] = np.where(np.abs(b - a)[:, :2] > 1, np.sign(b - a)[:, :2] * geometry.Nx, 0)
    split = np.any(wrap != 0, axis=1)
    starts = np.concatenate([a, b[split]])
    stops = np.concatenate([np.where(split[:, None], (a + b - wrap) / 2, b), ((a + b + wrap) / 2)[split]])
    fuse = np.concatenate([np.arange(len(broken)), np.flatnonzero(split)])
    order = np.argsort(fuse, kind="stable")
    starts, stops, fuse = starts[order], stops[order], fuse[order]
    points, index = np.unique(np.concatenate([starts, stops]), axis=0, return_inverse=True)
    index = index.ravel()
    cells = np.stack([index[:len(fuse)], index[len(fuse):]], axis=1)
    return points, cells, fuse, int(split.sum())


def write_vtk(path, pairs, thresholds, broken, geometry):
    points, cells, fuse, split = line_cells(pairs, broken, geometry)
    with open(path, "w") as f:
        f.write("# vtk DataFile Version 3.0\n")
        f.write("%d broken fuses (%d across the periodic edge, as two half-links) of a %dx%dx%d composite\n"
                % (len(broken), split, geometry.Nx, geometry.Nx, geometry.Nz))
        f.write("ASCII\nDATASET POLYDATA\n")
        f.write("POINTS %d float\n" % len(points))
        for p in points:
            f.write("%g %g %g\n" % tuple(p))
        f.write("LINES %d %d\n" % (len(cells), 3 * len(cells)))
        for p, q in cells:
            f.write("2 %d %d\n" % (p, q))
        f.write("CELL_DATA %d\n" % len(cells))
        f.write("SCALARS step int 1\nLOOKUP_TABLE default\n")
        for k in fuse:
            f.write("%d\n" % k)
        f.write("SCALARS threshold double 1\nLOOKUP_TABLE default\n")
        for k in fuse:
            f.write("%.17g\n" % thresholds[broken[k]])
        f.write("SCALARS edge int 1\nLOOKUP_TABLE default\n")
        for k in fuse:
            f.write("%d\n" % broken[k])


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
