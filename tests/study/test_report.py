"""scripts/study report in a real browser: headless Chromium opens report.html at 1400 px,
every figure loads and is shown at its own pixel width or opens at it on a click, every
flagged value carries its mark (a rejected exponent as rejected, a law not rejected
unmarked), the numbers on the page are the CSV's, the types' comparisons are the first
lines in words with Holm's p; a study with a lattice not yet run says so at the top, and the
report's numbers are still curve_table.py's and ivtally's."""
import html.parser
import os
import re
import shutil
import subprocess
import unittest

from study import report as study_report
import report_check
import support

PLAN = '''
name = "reported"
results = "out"
latbreak = "{latbreak}"
ranks = 1
networks = 4
[[lattices]]
steps = 2
type = "h"
[[lattices]]
steps = 3
type = "h"
[[lattices]]
steps = 2
type = "n"
'''
# Added to the plan after its run: a lattice not started.
LATER = '''[[lattices]]
steps = 3
type = "n"
'''
WIDTH = 1400
# Once the page has loaded, per image: its PNG's pixel width, the width it is shown at, and
# the width after a click on it (then a second click closes it again); and the window's width.
CHECK = ('<script>window.addEventListener("load",function(){var w=[];for(const i of document.images){'
         'var shown=i.getBoundingClientRect().width;i.click();var opened=i.getBoundingClientRect().width;'
         'var full=i.closest("figure").classList.contains("full");i.click();'
         'w.push([i.complete?i.naturalWidth:0,shown,full?opened:0].join(":"));}'
         'var p=document.createElement("pre");p.id="image-check";p.textContent=window.innerWidth+" "+w.join(" ");'
         'document.body.appendChild(p);});</script>')


def browser():
    for name in ("chromium-headless-shell", "chromium"):
        path = shutil.which(name)
        if path:
            return path
    return None


class Page(html.parser.HTMLParser):
    """The text of every cell of each table by its id (a mark apart), the flag behind each
    mark, the images' sources and captions, the text of elements with an id."""

    def __init__(self):
        super().__init__()
        self.tables, self.flags, self.images, self.captions, self.text = {}, {}, [], [], {}
        self._table = self._row = self._cell = self._id = self._caption = None
        self._mark = 0

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if a.get("id"):
            self._id = a["id"]
            self.text[self._id] = ""
        if tag == "table":
            self._table = self.tables.setdefault(a.get("id"), [])
            self._flags = self.flags.setdefault(a.get("id"), [])
        elif tag == "tr" and self._table is not None:
            self._row = []
            self._table.append(self._row)
            self._flags.append({})
        elif tag in ("td", "th") and self._row is not None:
            self._cell = ""
            if a.get("data-flag") is not None:
                self._flags[-1][len(self._row)] = [a["data-flag"], ""]
        elif tag == "span" and "mark" in (a.get("class") or "").split():
            self._mark += 1
        elif tag == "img":
            self.images.append(a.get("src", ""))
        elif tag == "figcaption":
            self._caption = ""

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self._cell is not None:
            self._row.append(self._cell)
            self._cell = None
        elif tag == "span" and self._mark:
            self._mark -= 1
        elif tag == "table":
            self._table = None
        elif tag == "figcaption":
            self.captions.append(self._caption)
            self._caption = None
        elif tag in ("p", "pre"):
            self._id = None

    def handle_data(self, data):
        if self._cell is not None:
            if self._mark:
                flag = self._flags[-1].get(len(self._row))
                if flag is not None:
                    flag[1] += data
            else:
                self._cell += data
        if self._caption is not None:
            self._caption += data
        if self._id is not None:
            self.text[self._id] += data


class ReportInBrowser(unittest.TestCase):
    def test_report_opened_in_chromium(self):
        chromium = browser()
        if chromium is None:
            self.skipTest("no headless Chromium (Debian's chromium-headless-shell, installed by scripts/deps)")
        tmp = support.scratch(self)
        plan = support.write_plan(tmp, "reported", PLAN.format(latbreak=support.LATBREAK))
        run = subprocess.run([support.STUDY, "run", plan], stdout=subprocess.PIPE, text=True)
        self.assertEqual(run.returncode, 0, run.stdout)
        with open(plan, "a") as f:
            f.write(LATER)
        report = report_check.run_report(plan)
        self.assertEqual(report.returncode, 1, report.stderr)  # a lattice is not finished
        results = os.path.join(tmp, "out")
        folders = [os.path.join(results, "steps%d_type%s_weik4_precr0" % k) for k in ((2, "h"), (3, "h"), (2, "n"))]
        report_check.check_against_tools(self, results, folders)

        page = os.path.join(results, "report", "report.html")
        with open(page) as f:
            text = f.read()
        self.assertNotIn("http:", text)
        self.assertNotIn("https:", text)
        checked = os.path.join(tmp, "checked.html")
        with open(checked, "w") as f:
            f.write(text.replace("</body>", CHECK + "</body>"))
        flags = ["--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars", "--virtual-time-budget=20000",
                 "--window-size=%d,2000" % WIDTH]
        dom = subprocess.run([chromium] + flags + ["--dump-dom", "file://" + checked], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True, timeout=120)
        shot = os.path.join(tmp, "report.png")
        subprocess.run([chromium] + flags + ["--screenshot=" + shot, "file://" + page],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120, check=True)
        keep = os.environ.get("REPORT_SCREENSHOT")
        if keep:
            shutil.copy(shot, keep)

        parsed = Page()
        parsed.feed(dom.stdout)
        # Every figure is embedded and drawn: the size figure of types h and n, five per lattice run.
        self.assertEqual(len(parsed.images), 1 + 5 * 3)
        self.assertTrue(all(src.startswith("data:image/png;base64,") for src in parsed.images))
        window, *widths = parsed.text.get("image-check", "").split()
        self.assertEqual(int(window), WIDTH)
        self.assertEqual(len(widths), len(parsed.images), dom.stdout[-2000:])
        for k, w in enumerate(widths):
            natural, on_page, opened = (float(x) for x in w.split(":"))
            with self.subTest(image=k, widths=w):
                self.assertGreater(natural, 0)
                # Shown at its own width, or opened at it by a click.
                self.assertTrue(on_page >= natural or opened >= natural)
        self.assertIn("Unfinished study: 1 of 4 lattices", parsed.text.get("unfinished", ""))
        self.assertIn("steps3_typen_weik4_precr0 not started", parsed.text.get("unfinished", ""))

        marks, marked_by_csv = 0, {}
        for table, _, key, page_columns in study_report.PAGE_TABLES:
            rows = report_check.read_csv(os.path.join(results, "report", key + ".csv"))
            cells, flags = parsed.tables[table][1:], parsed.flags[table][1:]
            with self.subTest(table=table):
                self.assertTrue(rows or table == "left_out")
                if not rows:
                    self.assertEqual(cells, [["none"]])
                    continue
                self.assertEqual(len(cells), len(rows))
                columns = [c for c in page_columns if c not in study_report.CSV_ONLY]
                self.assertTrue(set(columns) <= set(rows[0]), set(columns) - set(rows[0]))
                self.assertEqual(len(parsed.tables[table][0]), len(columns))
                for k, (row, shown, marked) in enumerate(zip(rows, cells, flags)):
                    self.assertEqual(len(shown), len(columns))
                    for column, on_page in zip(columns, shown):
                        value = row[column]
                        try:
                            number = float(value)
                        except ValueError:
                            self.assertEqual(on_page, value)
                            continue
                        self.assertTrue(report_check.same_to_digits(on_page, number), (table, value, on_page))
                    marked_by_csv.setdefault((key, k), []).extend(
                        "%s: %s" % (columns[j], marked[j][0]) for j in sorted(marked))
                    self.assertTrue(all(word.strip() for _, word in marked.values()), marked)
                    marks += len(marked)
        # Each flag of the CSV is a visible mark in its cell (fits.csv's over its two page
        # tables), and no other cell has one.
        for (key, k), shown in marked_by_csv.items():
            row = report_check.read_csv(os.path.join(results, "report", key + ".csv"))[k]
            self.assertEqual("; ".join(shown), row.get("flags", ""), (key, k))
        # Each exponent the analysis rejects is marked rejected; one it does not reject is
        # unmarked unless another check says why.
        fits = {r["lattice"]: r for r in report_check.read_csv(os.path.join(results, "report", "fits.csv"))}
        avalanches = parsed.tables["avalanches"][0]
        rejected = 0
        for k, row in enumerate(fits.values()):
            self.assertNotIn("not rejected", row["flags"])
            for column in study_report.EXPONENTS:
                mark = parsed.flags["avalanches"][1 + k].get(avalanches.index(study_report.HEADERS[column]))
                if row[column + "_flag"] == "rejected":
                    rejected += 1
                    self.assertIn("%s: rejected: power law p " % column, row["flags"])
                    self.assertIsNotNone(mark, (row["lattice"], column))
                    self.assertIn("rejected", mark[1])
                elif mark is not None:
                    self.assertNotIn("rejected", mark[0])
        self.assertGreater(rejected, 0)
        # The first lines: one sentence per comparison of the types at one size, with Holm's p,
        # before any table; "stronger" or "weaker" only where Holm's p says so.
        differences = report_check.read_csv(os.path.join(results, "report", "type_differences.csv"))
        self.assertTrue(differences)
        top = parsed.text.get("comparisons", "")
        self.assertLess(text.index('id="comparisons"'), text.index("<h2>"))
        for row in differences:
            self.assertIn(row["sentence"], top)
            self.assertIn("Holm p %.2g" % float(row["holm_p"]), row["sentence"])
            said = " stronger than " in row["sentence"] or " weaker than " in row["sentence"]
            self.assertEqual(said, float(row["holm_p"]) < 0.05, row["sentence"])
            if not said:
                # The networks it would take, to two figures at least.
                need = re.search(r"about (\d+) networks per type would resolve", row["sentence"])
                self.assertIsNotNone(need, row["sentence"])
                self.assertLessEqual(abs(int(need.group(1)) - int(row["networks_to_resolve"])),
                                     0.05 * int(row["networks_to_resolve"]), row["sentence"])
        # A steps 2 lattice's avalanches span sizes 1 to 4 or so: that power law is marked, in
        # its table and under its figure.
        self.assertIn("avalanche_exponent: degenerate: sizes 1 to", fits["steps2_typeh_weik4_precr0"]["flags"])
        self.assertGreater(marks, 0)
        self.assertTrue(any("marked fits" in c and "degenerate" in c for c in parsed.captions), parsed.captions)

        import matplotlib.image  # the screenshot is a picture, not a blank page
        pixels = matplotlib.image.imread(shot)
        self.assertEqual(pixels.shape[:2], (2000, WIDTH))
        self.assertGreater(pixels[..., :3].std(), 0.05)


if __name__ == "__main__":
    unittest.main()
