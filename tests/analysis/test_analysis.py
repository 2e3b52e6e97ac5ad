"""The plotting tool and the VTK exporter on small fixtures whose numbers are known."""
import contextlib
import io
import os
import struct
import tempfile
import unittest

import numpy as np

from analysis import crack2vtk
from analysis import fracture_data as fd
from analysis import latplot


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    return struct.unpack(">II", head[16:24])


def composite_fixture(folder):
    """A steps-2 composite (4x4x6, 96 nodes): every vertical link and the x-links of each
    interior row, thresholds k/1000. Breaks chosen by layer, counts known."""
    g = fd.Geometry(2)
    pairs = [(i, i + g.Nxy) for i in range(g.N - g.Nxy)]
    for z in range(1, g.Nz - 1):
        for y in range(g.Nx):
            for x in range(g.Nx - 1):
                a = z * g.Nxy + y * g.Nx + x
                pairs.append((a, a + 1))
    pairs.sort()
    index = {p: e for e, p in enumerate(pairs)}
    breaks = [(2 * 16 + 5, 2 * 16 + 6), (2 * 16 + 5, 3 * 16 + 5), (3 * 16 + 0, 3 * 16 + 1),
              (3 * 16 + 9, 3 * 16 + 10), (3 * 16 + 2, 4 * 16 + 2), (0, 16)]
    broken = [index[p] for p in breaks]
    edgelist = os.path.join(folder, "edgelist_0_seed1000_0")
    with open(edgelist, "w") as f:
        for e, (a, b) in enumerate(pairs):
            f.write("%d %d %.17g\n" % (a, b, (e + 1) / 1000.0))
    brokenlist = os.path.join(folder, "brokenlist_sorted_seed1000_0")
    with open(brokenlist, "w") as f:
        f.write("".join("%d\n" % e for e in broken))
    return g, pairs, breaks, edgelist, brokenlist


CATALOGUE = """# iv_seed1000_0
0 0
1 1
2 1
1.5 3
3 0.5
# iv_seed1000_1
0 0
0 1
1 1
0 0
# iv_seed1001_0
0 0
0.5 0.4
0.7 0.5
0.6 0.45
0.9 0.52
0.8 0.4
0.75 0.3
1.1 0.2
0 0
"""


def run_quietly(main, argv):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        status = main(argv)
    return status, out.getvalue()


class Quantities(unittest.TestCase):
    def test_envelope_and_strength_of_the_worked_example(self):
        V, I = np.array([0, 1, 2, 1.5, 3.0]), np.array([0, 1, 1, 3, 0.5])
        ev, ei = fd.envelope(V, I)
        np.testing.assert_allclose(ev, [0, 0, 1, 2, 2, 3, 3])
        np.testing.assert_allclose(ei, [0, 0, 1, 1, 13 / 6, 0.5, 0])
        self.assertAlmostEqual(fd.strength_point(V, I)[1], 13 / 6)

    def test_avalanches_run_between_rises_of_the_envelope(self):
        cases = [
            ([0, 1, 0.5, 2, 1.5, 1.2, 3, 0], [2, 3, 1]),
            ([0, 1, 2, 3], [1, 1, 1]),
            ([0, 1, 0.9, 0.8, 0], [3]),
            ([0], []),
            ([0, 0], []),
        ]
        for V, sizes in cases:
            self.assertEqual(list(fd.avalanche_sizes(V)), sizes, V)

    def test_geometry_from_edges_and_layer_size(self):
        with tempfile.TemporaryDirectory() as d:
            g, pairs, _, edgelist, _ = composite_fixture(d)
            read_pairs, thresholds = fd.read_edgelist(edgelist)
        self.assertEqual(fd.Geometry.from_edges(read_pairs).N, 96)
        self.assertEqual(fd.Geometry.from_nxy(256).Nz, 10)
        self.assertEqual(len(thresholds), len(pairs))
        with self.assertRaises(ValueError):
            fd.Geometry.from_nxy(100)


class Pictures(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.catalogue = os.path.join(self.dir.name, "ivcat.txt")
        with open(self.catalogue, "w") as f:
            f.write(CATALOGUE)

    def test_damage_counts_per_layer_and_picture(self):
        g, _, breaks, edgelist, brokenlist = composite_fixture(self.dir.name)
        in_plane = [0] * g.Nz
        vertical = [0] * (g.Nz - 1)
        for a, b in breaks:
            if b - a == g.Nxy:
                vertical[a // g.Nxy] += 1
            else:
                in_plane[a // g.Nxy] += 1
        png = os.path.join(self.dir.name, "damage.png")
        status, out = run_quietly(latplot.main, ["damage", edgelist, brokenlist, "-o", png])
        self.assertEqual(status, 0)
        for z in range(g.Nz):
            self.assertIn("layer %d in-plane %d\n" % (z, in_plane[z]), out)
        for z in range(g.Nz - 1):
            self.assertIn("layers %d-%d vertical %d\n" % (z, z + 1, vertical[z]), out)
        self.assertEqual(in_plane[2] + in_plane[3], 3)
        self.assertEqual(png_size(png), (1500, 550))  # no IV file: three panels in a row

    def test_curves_picture_and_strengths(self):
        png = os.path.join(self.dir.name, "curves.png")
        status, out = run_quietly(latplot.main, ["curves", self.catalogue, "-o", png])
        self.assertEqual(status, 0)
        self.assertIn("iv_seed1000_0 strength 2.16667 at voltage 2\n", out)
        self.assertIn("iv_seed1000_1 strength 1 at voltage 0\n", out)
        self.assertIn("curves: 3,", out)
        self.assertEqual(png_size(png), (800, 600))
        import matplotlib.image
        self.assertEqual(matplotlib.image.imread(png).shape[:2], (600, 800))

    def test_strength_statistics_need_three_finished_curves(self):
        # iv_seed1000_0 has no closing zero record: unfinished, so two curves are left.
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            status, _ = run_quietly(latplot.main, ["strength", self.catalogue, "-o", os.path.join(self.dir.name, "s.png")])
        self.assertEqual(status, 1)
        self.assertIn("1 of 3 curves left out, not finished (no run record; not closed: 1)", err.getvalue())
        self.assertIn("2 positive strengths: a fit needs at least three", err.getvalue())

    def test_missing_file_is_an_error_not_a_crash(self):
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            status, _ = run_quietly(latplot.main, ["curves", os.path.join(self.dir.name, "none")])
        self.assertEqual(status, 1)
        self.assertIn("latplot:", err.getvalue())


class Vtk(unittest.TestCase):
    def test_broken_fuses_as_line_cells_at_their_coordinates(self):
        with tempfile.TemporaryDirectory() as d:
            g, pairs, breaks, edgelist, brokenlist = composite_fixture(d)
            vtk = os.path.join(d, "crack.vtk")
            status, _ = run_quietly(crack2vtk.main, [edgelist, brokenlist, "-o", vtk])
            self.assertEqual(status, 0)
            with open(vtk) as f:
                lines = f.read().split("\n")
        self.assertEqual(lines[0], "# vtk DataFile Version 3.0")
        n_points = int(lines[4].split()[1])
        points = [tuple(int(v) for v in lines[5 + k].split()) for k in range(n_points)]
        at = 5 + n_points
        self.assertEqual(lines[at], "LINES %d %d" % (len(breaks), 3 * len(breaks)))
        cells = [tuple(int(v) for v in lines[at + 1 + k].split()) for k in range(len(breaks))]
        for (count, p, q), (a, b) in zip(cells, breaks):
            self.assertEqual(count, 2)
            for node, point in ((a, points[p]), (b, points[q])):
                self.assertEqual(point, (node % 4, (node % 16) // 4, node // 16))
        at += 1 + len(breaks)
        self.assertEqual(lines[at], "CELL_DATA %d" % len(breaks))
        steps = [int(v) for v in lines[at + 3: at + 3 + len(breaks)]]
        self.assertEqual(steps, list(range(len(breaks))))
        at += 3 + len(breaks)
        self.assertEqual(lines[at], "SCALARS threshold double 1")
        index = {p: e for e, p in enumerate(pairs)}
        thresholds = [float(v) for v in lines[at + 2: at + 2 + len(breaks)]]
        self.assertEqual(thresholds, [(index[p] + 1) / 1000.0 for p in breaks])

    def test_links_across_the_periodic_edge_become_two_half_links_at_the_faces(self):
        # A steps-2 composite (4x4x6): its vertical links, and in layer 2 a periodic
        # x-link (row 1, columns 3 and 0), a periodic y-link (column 2, rows 3 and 0) and
        # an ordinary x-link. Broken: the periodic x-link, a vertical link, the y-link.
        g = fd.Geometry(2)
        layer = 2 * g.Nxy
        x_link = (layer + 4, layer + 4 + 3)
        y_link = (layer + 2, layer + 12 + 2)
        pairs = sorted([(i, i + g.Nxy) for i in range(g.N - g.Nxy)] + [x_link, y_link, (layer + 5, layer + 6)])
        index = {p: e for e, p in enumerate(pairs)}
        breaks = [x_link, (layer + 5, layer + 5 + g.Nxy), y_link]
        with tempfile.TemporaryDirectory() as d:
            edgelist, brokenlist, vtk = (os.path.join(d, n) for n in ("edges", "broken", "crack.vtk"))
            with open(edgelist, "w") as f:
                f.write("".join("%d %d %.17g\n" % (a, b, (e + 1) / 1000.0) for e, (a, b) in enumerate(pairs)))
            with open(brokenlist, "w") as f:
                f.write("".join("%d\n" % index[p] for p in breaks))
            status, _ = run_quietly(crack2vtk.main, [edgelist, brokenlist, "-o", vtk])
            self.assertEqual(status, 0)
            with open(vtk) as f:
                lines = f.read().split("\n")
        self.assertTrue(lines[1].startswith("3 broken fuses (2 across the periodic edge"), lines[1])
        n_points = int(lines[4].split()[1])
        points = [tuple(float(v) for v in lines[5 + k].split()) for k in range(n_points)]
        at = 5 + n_points
        self.assertEqual(lines[at], "LINES 5 15")
        cells = [sorted(points[int(v)] for v in lines[at + 1 + k].split()[1:]) for k in range(5)]
        self.assertEqual(cells, [[(-0.5, 1, 2), (0, 1, 2)], [(3, 1, 2), (3.5, 1, 2)],
                                 [(1, 1, 2), (1, 1, 3)],
                                 [(2, -0.5, 2), (2, 0, 2)], [(2, 3, 2), (2, 3.5, 2)]])
        at += 1 + 5
        self.assertEqual(lines[at], "CELL_DATA 5")
        self.assertEqual([int(v) for v in lines[at + 3: at + 8]], [0, 0, 1, 2, 2])
        at += 8
        self.assertEqual(lines[at], "SCALARS threshold double 1")
        self.assertEqual([float(v) for v in lines[at + 2: at + 7]],
                         [(index[breaks[k]] + 1) / 1000.0 for k in (0, 0, 1, 2, 2)])
        at += 7
        self.assertEqual(lines[at], "SCALARS edge int 1")
        self.assertEqual([int(v) for v in lines[at + 2: at + 7]], [index[breaks[k]] for k in (0, 0, 1, 2, 2)])

    def test_broken_index_outside_the_edge_list_is_refused(self):
        with tempfile.TemporaryDirectory() as d:
            _, pairs, _, edgelist, brokenlist = composite_fixture(d)
            with open(brokenlist, "a") as f:
                f.write("%d\n" % len(pairs))
            err = io.StringIO()
            with contextlib.redirect_stderr(err):
                status, _ = run_quietly(crack2vtk.main, [edgelist, brokenlist, "-o", os.path.join(d, "x.vtk")])
        self.assertEqual(status, 1)
        self.assertIn("does not have", err.getvalue())


if __name__ == "__main__":
    unittest.main()
