#!/usr/bin/env python3
"""The aims table's reading of benchmark output, on the shapes the
benchmarks really print: the library's plain rows, a reporter of our own
that colours its rows whatever the flags say, a ratio counter set on the
anchor's row, and a ratio line a benchmark prints itself."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_aims  # noqa: E402

PLAIN = """\
Benchmark                                 Time             CPU   Iterations
---------------------------------------------------------------------------
BM_FreeSlotSearch/iterations:30        1.07 ms         1.07 ms           30
BM_StableSortAlone/iterations:30      0.860 ms        0.860 ms           30 ratio_to_sort=1.23353
BM_HtmlToText/iterations:10       14.8 ms         14.8 ms           10 bytes=2.08879M
"""

COLOURED = (
    "\x1b[0;32mBM_ReadOutlookThread    \x1b[m\x1b[0;33m      5.23 ms         5.23 ms   \x1b[m"
    "\x1b[0;36m       132\x1b[m       60.0207M/s\x1b[m\n"
    "\x1b[m\x1b[0;32mBM_PlainJsonParseAnchor \x1b[m\x1b[0;33m      3.14 ms         3.14 ms   \x1b[m"
    "\x1b[0;36m       223\x1b[m       99.8718M/s\x1b[m\n"
    "\x1b[mBM_ReadOutlookThread / BM_PlainJsonParseAnchor = 1.66x (aim: 2.0x or better)\n"
)

TWO_CARRIERS = """\
BM_A        1.0 ms        1.0 ms           10 ratio=1.5
BM_B        1.0 ms        1.0 ms           10 ratio=2.5
BM_C        1.0 ms        1.0 ms           10
"""


def figure_of(spec, output):
    return bench_aims.figure({"figure": spec}, output, bench_aims.parse(output))


class FigureTest(unittest.TestCase):
    def test_figures_of_each_shape(self):
        cases = [
            ("a counter on the named row", "BM_HtmlToText bytes", PLAIN, 2.08879e6),
            ("a ratio counter on the anchor's row", "BM_FreeSlotSearch ratio_to_sort", PLAIN, 1.23353),
            ("a real-time ratio of two rows", "BM_FreeSlotSearch/BM_StableSortAlone", PLAIN, 1.07 / 0.860),
            ("coloured rows", "BM_ReadOutlookThread/BM_PlainJsonParseAnchor", COLOURED, 5.23 / 3.14),
            ("a printed line among colours", r"/BM_ReadOutlookThread \/ BM_PlainJsonParseAnchor = ([0-9.]+)x/",
             COLOURED, 1.66),
        ]
        for name, spec, output, want in cases:
            with self.subTest(name):
                got = figure_of(spec, output)
                self.assertIsNotNone(got)
                self.assertAlmostEqual(got, want, places=4)

    def test_what_cannot_be_read_has_no_figure(self):
        cases = [
            ("a row that did not run", "BM_Missing ratio_to_sort", PLAIN),
            ("a counter nobody set", "BM_FreeSlotSearch nothing", PLAIN),
            ("a counter two rows carry, neither the named one", "BM_C ratio", TWO_CARRIERS),
            ("an anchor that did not run", "BM_FreeSlotSearch/BM_Missing", PLAIN),
            ("a line never printed", r"/pane \/ raw = ([0-9.]+)x/", PLAIN),
            ("no output at all", "BM_A ratio", ""),
        ]
        for name, spec, output in cases:
            with self.subTest(name):
                self.assertIsNone(figure_of(spec, output))


class MeetsTest(unittest.TestCase):
    def test_each_comparison(self):
        cases = [
            ("at most, met at the aim", "<=", 2, 2.0, True),
            ("at most, missed", "<=", 2, 2.1, False),
            ("below, missed at the aim", "<", 16, 16.0, False),
            ("at least, met", ">=", 0.8, 0.9, True),
            ("no figure never meets", "<=", 2, None, False),
            ("a figure shown beside has no aim to meet", "~", 0, 5.0, None),
        ]
        for name, op, aim, value, want in cases:
            with self.subTest(name):
                self.assertEqual(bench_aims.meets({"op": op, "aim": aim}, value), want)


if __name__ == "__main__":
    unittest.main()
