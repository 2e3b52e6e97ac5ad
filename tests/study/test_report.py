"""scripts/study report in a real browser: headless Chromium opens report.html, every
figure loads, the numbers on the page are the CSV's; a study with a lattice not yet run
says so at the top, and the report's numbers are still curve_table.py's and ivtally's."""
import html.parser
import os
import shutil
import subprocess
import unittest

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
TABLES = ("lattices", "fits", "size_effect", "type_differences", "provenance", "left_out")
# Marks, once the page has loaded, each image's natural width (0: it did not load).
CHECK = ('<script>window.addEventListener("load",function(){var w=[];for(const i of document.images)'
         'w.push(i.complete?i.naturalWidth:0);var p=document.createElement("pre");p.id="image-check";'
         'p.textContent=w.join(" ");document.body.appendChild(p);});</script>')


def browser():
    for name in ("chromium-headless-shell", "chromium"):
        path = shutil.which(name)
        if path:
            return path
    return None


class Page(html.parser.HTMLParser):
    """The text of every cell of each table by its id, the images' sources, the marks."""

    def __init__(self):
        super().__init__()
        self.tables, self.images, self.ids, self.text = {}, [], {}, {}
        self._table = self._row = self._cell = self._id = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if a.get("id"):
            self._id = a["id"]
            self.text[self._id] = ""
        if tag == "table":
            self._table = self.tables.setdefault(a.get("id"), [])
        elif tag == "tr" and self._table is not None:
            self._row = []
            self._table.append(self._row)
        elif tag in ("td", "th") and self._row is not None:
            self._cell = ""
        elif tag == "img":
            self.images.append(a.get("src", ""))

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self._cell is not None:
            self._row.append(self._cell)
            self._cell = None
        elif tag == "table":
            self._table = None
        elif tag in ("p", "pre"):
            self._id = None

    def handle_data(self, data):
        if self._cell is not None:
            self._cell += data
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
        flags = ["--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars", "--virtual-time-budget=20000"]
        dom = subprocess.run([chromium] + flags + ["--dump-dom", "file://" + checked], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True, timeout=120)
        shot = os.path.join(tmp, "report.png")
        subprocess.run([chromium] + flags + ["--window-size=1400,2000", "--screenshot=" + shot, "file://" + page],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120, check=True)
        keep = os.environ.get("REPORT_SCREENSHOT")
        if keep:
            shutil.copy(shot, keep)

        parsed = Page()
        parsed.feed(dom.stdout)
        # Every figure is embedded and drawn: the size figure of type h, four per lattice run.
        self.assertEqual(len(parsed.images), 1 + 4 * 3)
        self.assertTrue(all(src.startswith("data:image/png;base64,") for src in parsed.images))
        widths = parsed.text.get("image-check", "").split()
        self.assertEqual(len(widths), len(parsed.images), dom.stdout[-2000:])
        self.assertTrue(all(int(w) > 0 for w in widths), widths)
        self.assertIn("Unfinished study: 1 of 4 lattices", parsed.text.get("unfinished", ""))
        self.assertIn("steps3_typen_weik4_precr0 not started", parsed.text.get("unfinished", ""))

        for table in TABLES:
            rows = report_check.read_csv(os.path.join(results, "report", table + ".csv"))
            cells = parsed.tables[table][1:]
            with self.subTest(table=table):
                self.assertTrue(rows or table == "left_out")
                if not rows:
                    self.assertEqual(cells, [["none"]])
                    continue
                self.assertEqual(len(cells), len(rows))
                for row, shown in zip(rows, cells):
                    self.assertEqual(len(shown), len(row))
                    for value, on_page in zip(row.values(), shown):
                        try:
                            number = float(value)
                        except ValueError:
                            self.assertEqual(on_page, value)
                            continue
                        self.assertTrue(report_check.same_to_digits(on_page, number), (table, value, on_page))

        import matplotlib.image  # the screenshot is a picture, not a blank page
        pixels = matplotlib.image.imread(shot)
        self.assertEqual(pixels.shape[:2], (2000, 1400))
        self.assertGreater(pixels[..., :3].std(), 0.05)


if __name__ == "__main__":
    unittest.main()
