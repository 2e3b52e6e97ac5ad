"""What the report tests share: the report's CSV tables, and the same numbers from
curve_table.py and ivtally run on the lattice folders directly."""
import csv
import os
import re
import subprocess
import tempfile

import support

BUILD = os.environ.get("BUILD_DIR") or os.path.join(support.REPO, "build")
PYTHON = os.path.join(support.REPO, "scripts", "python")


def read_csv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def run_report(plan):
    return subprocess.run([support.STUDY, "report", plan], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, env=dict(os.environ, BUILD_DIR=BUILD))


def curve_table_numbers(folder):
    """curve_table.py's printed summaries of a folder: quantity -> {n, mean, ..., standard error}."""
    with tempfile.TemporaryDirectory() as tmp:
        out = subprocess.run([PYTHON, os.path.join(support.REPO, "analysis", "curve_table.py"), folder,
                              "-o", os.path.join(tmp, "curves.csv")], stdout=subprocess.PIPE, text=True,
                             check=True, env=dict(os.environ, PYTHONPATH=support.REPO))
    numbers = {}
    for line in out.stdout.splitlines():
        m = re.fullmatch(r"([a-z ]+): n (\d+), mean (\S+), population deviation (\S+), sample deviation (\S+), "
                         r"standard error (\S+)", line)
        if m:
            numbers[m.group(1)] = {"n": int(m.group(2)), "mean": float(m.group(3)),
                                   "population deviation": float(m.group(4)), "standard error": float(m.group(6))}
    return numbers


def ivtally_numbers(folder):
    """ivtally's strength and toughness (mean, population deviation, as printed) of ivcat's
    catalogue of folder."""
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([os.path.join(BUILD, "ivtally", "ivcat"), "-o", os.path.join(tmp, "ivcat.txt"), folder],
                       check=True, stderr=subprocess.DEVNULL)
        subprocess.run([os.path.join(BUILD, "ivtally", "ivtally")], cwd=tmp, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        with open(os.path.join(tmp, "strength")) as f:
            lines = f.read().split("\n")
    return [tuple(line.split()) for line in lines[:2]]


def same_to_digits(shown, value):
    """Whether `shown` (a number as printed, with its significant digits) is `value` rounded
    to those digits."""
    mantissa = re.sub(r"[eE].*", "", shown.lstrip("+-")).replace(".", "").lstrip("0")
    digits = max(len(mantissa), 1)
    return float(shown) == float("%.*g" % (digits, value))


def check_against_tools(test, results, folders):
    """The report's lattice numbers equal curve_table.py's and ivtally's on the same folders."""
    rows = {r["lattice"]: r for r in read_csv(os.path.join(results, "report", "lattices.csv"))}
    for folder in folders:
        row = rows[os.path.basename(folder)]
        table = curve_table_numbers(folder)
        tally = ivtally_numbers(folder)
        with test.subTest(folder=folder):
            test.assertEqual(int(row["n"]), table["strength"]["n"])
            for k, what in enumerate(("strength", "toughness")):
                for column, key in (("mean", "mean"), ("standard_error", "standard error"),
                                    ("population_deviation", "population deviation")):
                    got = float(row["%s_%s" % (what, column)])
                    test.assertTrue(same_to_digits("%g" % table[what][key], got), (what, key, got, table[what]))
                mean, deviation = tally[k]
                test.assertTrue(same_to_digits(mean, float(row[what + "_mean"])), (what, mean))
                test.assertTrue(same_to_digits(deviation, float(row[what + "_population_deviation"])),
                                (what, deviation))
    return rows
