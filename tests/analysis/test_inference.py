"""The estimators behind the verdicts, each against a case whose answer is known: avalanche
exponents with errors over curves and their flags, robust size verdicts, the joint
size-scaled strength laws, the comparison of types, and the damage over an ensemble."""
import math
import re
import unittest

import numpy as np
from scipy import stats

from analysis import avalanche_stats
from analysis import damage_ensemble
from analysis import power_law
from analysis import size_distribution
from analysis import size_effect
from analysis import type_comparison as tc


def naive_fixed_error(per_curve, smin, replicates, seed):
    """The bootstrap error of the exponent at a fixed cut-off that draws single avalanches."""
    pooled = np.concatenate(per_curve)
    rng = np.random.default_rng(seed)
    return float(np.std([power_law.fit_alpha(rng.choice(pooled, size=len(pooled)), smin)
                         for _ in range(replicates)], ddof=1))


class ExponentErrorsOverCurves(unittest.TestCase):
    def test_curve_bootstrap_exceeds_the_naive_one_on_correlated_curves(self):
        # (exponent of each curve, whether curves differ): avalanches of one curve share its
        # exponent, so resampling single avalanches understates the spread of the mean exponent
        # (about sd(uniform 1.8-3.4)/sqrt(20) = 0.10 against a Fisher error of 0.02).
        rng = np.random.default_rng(5)
        for spread, low, high in [(True, 2.5, 20.0), (False, 0.6, 1.6)]:
            with self.subTest(curves_differ=spread):
                per = [power_law.sample_power_law(rng.uniform(1.8, 3.4) if spread else 2.5, 1, 200, rng)
                       for _ in range(20)]
                fit = avalanche_stats.EnsembleFit(per, min_tail=300, bootstrap=80, gof_replicates=0, seed=2,
                                                  fixed_smin=1)
                naive = naive_fixed_error(per, 1, 80, 3)
                ratio = fit.fixed.bootstrap_over_curves / naive
                self.assertGreater(ratio, low, (fit.fixed.bootstrap_over_curves, naive))
                self.assertLess(ratio, high, (fit.fixed.bootstrap_over_curves, naive))
                self.assertEqual(fit.fixed.bootstrap_replicates, 80)
                self.assertEqual(fit.fixed_rule, "given")

    def test_stable_cut_off_from_a_table(self):
        # (smin, alpha, Fisher error, sizes above, KS): the exponent settles from 3 on, and 8
        # leaves fewer than 100 sizes so it does not count.
        scan = [(1, 2.0, 0.01, 5000, 0.1), (2, 2.3, 0.02, 2000, 0.05), (3, 2.6, 0.05, 800, 0.02),
                (4, 2.62, 0.08, 400, 0.02), (6, 2.55, 0.12, 150, 0.03), (8, 4.0, 0.3, 60, 0.2)]
        self.assertEqual(power_law.stable_smin(scan, 100), 3)
        self.assertEqual(power_law.stable_smin(scan[:2], 100), 2)  # the last always settles
        self.assertIsNone(power_law.stable_smin(scan, 10000))

    def test_fixed_cut_off_finds_the_tail_above_a_distorted_head(self):
        # A power law of exponent 2.5 from 4 on, under a head of sizes 1-3 far too frequent: the
        # exponent from 1 is wrong, the stable cut-off is at or above 4 and recovers 2.5.
        rng = np.random.default_rng(11)
        tail = power_law.sample_power_law(2.5, 4, 3000, rng)
        per = [np.concatenate([rng.integers(1, 4, 400), tail[k::10]]) for k in range(10)]
        fit = avalanche_stats.EnsembleFit(per, bootstrap=10, gof_replicates=0, seed=1)
        self.assertGreaterEqual(fit.fixed.smin, 4)
        self.assertLess(abs(fit.fixed.alpha - 2.5), 4 * fit.fixed.fisher_error + 0.05)
        self.assertEqual(fit.fixed_rule, "stable")

    def test_flags_of_rejected_and_bound_fits(self):
        rng = np.random.default_rng(3)
        cases = [
            # (sizes, cut-off, flag): a power law is not rejected; a geometric law above 1 is;
            # sizes all at the cut-off but one give an exponent at the bound.
            (power_law.sample_power_law(2.2, 1, 3000, rng), 1, "not rejected"),
            (rng.geometric(0.3, 3000), 1, "rejected"),
            (np.array([5] * 5000 + [6]), 5, "at bound"),
        ]
        for sizes, smin, flag in cases:
            with self.subTest(flag=flag):
                f = power_law.FixedCutoffFit(sizes, smin, replicates=100, seed=1)
                e = avalanche_stats.Exponent(f.alpha, f.smin, f.n_tail, f.alpha_error, f.p, 100)
                self.assertEqual(e.flag(), flag, (f.alpha, f.p))
                self.assertEqual(e.json()["rejected"], flag == "rejected" or (flag == "at bound" and e.rejected()))
        self.assertEqual(avalanche_stats.Exponent(2.0, 1, 100, 0.1).flag(), "not tested")

    def test_with_and_without_the_final_avalanche(self):
        # Two identical curves: runs 1 and 2 before the strength, a final avalanche of 5 (3 + 2).
        V = np.array([0, 1, 2, 1.5, 3, 2, 2, 4, 3, 0], float)
        I = np.array([0, 1, 1.5, 1, 2, 1, 1, 0.5, 0.2, 0], float)
        a = avalanche_stats.Avalanches([(V, I), (V, I)], min_tail=2, bootstrap=5, gof_replicates=0)
        self.assertEqual(sorted(a.sizes.tolist()), [1, 1, 2, 2])
        self.assertEqual(a.finals, [5, 5])
        self.assertEqual(sorted(a.with_final.sizes.tolist()), [1, 1, 2, 2, 5, 5])


class RobustSizeVerdict(unittest.TestCase):
    def test_verdict_rule(self):
        loo_agree = [(4.0, 9.0, "power law"), (8.0, 8.0, "power law")]
        loo_flip = [(4.0, 1.0, size_effect.CANNOT_TELL), (8.0, 8.0, "power law")]
        # (plain, leave one out, shares, verdict)
        cases = [("power law", loo_agree, {"power law": 0.85, "log law": 0.15}, "power law"),
                 ("power law", loo_agree, {"power law": 0.35, size_effect.BOTH_REJECTED: 0.65},
                  size_effect.NOT_ROBUST),
                 ("power law", loo_flip, {"power law": 1.0}, size_effect.NOT_ROBUST),
                 ("log law", [], {"log law": 1.0}, size_effect.NOT_ROBUST),  # three sizes: no check
                 (size_effect.CANNOT_TELL, loo_flip, {}, size_effect.CANNOT_TELL),
                 (size_effect.BOTH_REJECTED, [], {}, size_effect.BOTH_REJECTED)]
        for plain, loo, shares, expected in cases:
            with self.subTest(plain=plain, shares=shares, loo=len(loo)):
                verdict, why = size_effect.robust_verdict(plain, loo, shares)
                self.assertEqual(verdict, expected)
                self.assertEqual(bool(why), expected == size_effect.NOT_ROBUST)

    def test_a_law_the_sizes_do_not_carry_is_not_robust(self):
        # A power law over four sizes with 2 % scatter: the fit prefers it, but without L = 4
        # three sizes cannot tell the laws apart, and only half the replicates name it.
        L = 2.0 ** np.arange(2, 6)
        rng = np.random.default_rng(8)
        samples = [0.6 * l ** -0.08 * (1 + 0.02 * rng.standard_normal(30)) for l in L]
        an = size_effect.SizeAnalysis(L, samples, bootstrap=100, seed=1)
        self.assertEqual(an.plain_verdict, "power law")
        self.assertEqual(an.verdict, size_effect.NOT_ROBUST)
        self.assertIn("bootstrap replicates", an.not_robust_because)
        self.assertAlmostEqual(sum(an.verdict_shares.values()), 1.0)
        # The smallest size left out is reported beside all sizes.
        self.assertEqual(list(an.smallest_left_out.L), list(L[1:]))
        self.assertNotEqual(an.smallest_left_out.verdict, "power law")

    def test_a_law_with_small_errors_over_six_sizes_is_robust(self):
        L = 2.0 ** np.arange(2, 8)
        rng = np.random.default_rng(4)
        samples = [0.6 * l ** -0.2 * (1 + 0.01 * rng.standard_normal(40)) for l in L]
        an = size_effect.SizeAnalysis(L, samples, bootstrap=60, seed=1)
        self.assertEqual(an.verdict, "power law", an.not_robust_because)
        self.assertGreaterEqual(an.verdict_shares["power law"], size_effect.ROBUST_SHARE)

    def test_correction_to_scaling_resolved_where_there_is_one(self):
        # Means from sigma_inf + A L^-alpha with 0.2 % errors: both two-parameter laws are
        # rejected, the asymptote form fits and its correction is resolved; on a pure power
        # law the asymptote adds nothing.
        L = 2.0 ** np.arange(2, 8)
        for law, resolved in [(lambda L: 0.4 + 0.5 * L ** -0.7, True), (lambda L: 0.6 * L ** -0.2, False)]:
            with self.subTest(resolved=resolved):
                y = law(L)
                fits, _ = size_effect.fit_sizes(L, y * (1 + 0.001 * np.random.default_rng(2).normal(size=6)),
                                                0.002 * y)
                corrected = size_effect.CorrectedFits(fits)
                gain, ok = corrected.correction["power law with asymptote"]
                self.assertEqual(ok, resolved, gain)
                if resolved:
                    self.assertEqual(size_effect.verdict(fits), size_effect.BOTH_REJECTED)
                    asymptote = next(f for f in fits if f.form.name == "power law with asymptote")
                    self.assertGreater(asymptote.p_value, 0.05)
                    self.assertLess(abs(asymptote.values[0] - 0.4), 3 * asymptote.errors[0])


    def test_a_fit_whose_parameters_trade_off_is_degenerate(self):
        # Means of a study (type h, steps 2-5): from its own guess the asymptote runs off to
        # sigma_inf = 140, A = -140, alpha = 0 (a logarithm in disguise, chi2 above the power
        # law's); started also from the power law's fit it finds sigma_inf = 0.49.
        L = np.array([4.0, 8.0, 16.0, 32.0])
        y = np.array([0.561794, 0.52684, 0.510219, 0.500391])
        se = np.array([0.00606, 0.00296, 0.00201, 0.0012])
        alone = size_effect.SizeFit(size_effect.ASYMPTOTE, L, y, se)
        self.assertTrue(alone.degenerate, alone.values)
        fits, _ = size_effect.fit_sizes(L, y, se)
        asymptote = next(f for f in fits if f.form.name == "power law with asymptote")
        self.assertFalse(asymptote.degenerate)
        self.assertLessEqual(asymptote.chi2, fits[0].chi2)
        self.assertAlmostEqual(asymptote.values[0], 0.49, delta=0.01)


class SizeScaledStrength(unittest.TestCase):
    def weibull_samples(self, exponent, seed, n=80):
        rng = np.random.default_rng(seed)
        L = [4.0, 8.0, 16.0, 32.0]
        return L, [0.5 * l ** -0.05 * rng.weibull(10.0 * (l / 4.0) ** exponent, n) for l in L]

    def test_modulus_growing_with_the_size_rules_out_a_weakest_link_law(self):
        for exponent, ruled_out in [(0.5, True), (0.0, False)]:
            with self.subTest(exponent=exponent):
                L, samples = self.weibull_samples(exponent, seed=2)
                f = size_distribution.SizeScaledFits(L, samples)
                self.assertEqual(f.weakest_link_ruled_out, ruled_out, f.one_m_p)
                self.assertLess(abs(f.modulus_exponent() - exponent), 0.15)
                self.assertGreaterEqual(f.weibull.loglik, f.weibull_one_m.loglik - 1e-6)
                self.assertEqual(len(f.per_size), 4)

    def test_each_law_preferred_on_its_own_samples(self):
        L = [4.0, 8.0, 16.0, 32.0]
        rng = np.random.default_rng(7)
        # Gumbel of z = -1/x: location -2 + 0.1 ln L, scale 0.4 (x about 0.5, falling with L).
        gumbel = [-1.0 / (-2.0 + 0.1 * math.log(l) + 0.4 * np.log(-np.log(rng.random(300)))) for l in L]
        weibull = [0.5 * l ** -0.05 * rng.weibull(6.0, 300) for l in L]
        for samples, preferred in [(weibull, "Weibull"), (gumbel, "Gumbel")]:
            with self.subTest(preferred=preferred):
                self.assertEqual(size_distribution.SizeScaledFits(L, samples).preferred(), preferred)


class TypeComparison(unittest.TestCase):
    def test_holm_against_hand_computed_values(self):
        # Sorted 0.01, 0.03, 0.04 times 3, 2, 1, kept monotone; nan is not counted.
        np.testing.assert_allclose(tc.holm([0.04, 0.01, math.nan, 0.03]), [0.06, 0.03, math.nan, 0.06])
        self.assertEqual(tc.holm([0.5, 0.9]), [1.0, 1.0])

    def test_networks_to_resolve_match_the_textbook_and_a_simulation(self):
        # One deviation of difference at 80 % power, two-sided 5 %: 17 per group.
        self.assertEqual(tc.networks_to_resolve(1.0, 1.0, 1.0), 17)
        n = tc.networks_to_resolve(0.05, 0.03, 0.02)
        rng = np.random.default_rng(1)
        found = np.mean([tc.welch(rng.normal(1.02, 0.05, n), rng.normal(1.0, 0.03, n))[4] < 0.05
                         for _ in range(400)])
        self.assertGreater(found, 0.74)
        self.assertLess(found, 0.87)
        self.assertEqual(tc.networks_to_resolve(0.05, 0.03, 0.0), math.inf)

    def test_relative_difference_and_modulus_ratio_cover_the_truth(self):
        # Weibull strengths of moduli 20 and 10 (ratio 2), means in a known ratio: the 95 %
        # intervals cover the truth about 95 % of the time.
        rng = np.random.default_rng(3)
        true_rel = 100 * (math.gamma(1 + 1 / 20.0) / (1.1 * math.gamma(1 + 1 / 10.0)) - 1)
        covered_rel = covered_m = 0
        trials = 150
        for _ in range(trials):
            a, b = rng.weibull(20.0, 15), 1.1 * rng.weibull(10.0, 25)
            _, lo, hi = tc.relative_difference(a, b)
            covered_rel += lo <= true_rel <= hi
            _, lo, hi = tc.modulus_ratio(a, b, replicates=2000)
            covered_m += lo <= 2.0 <= hi
        self.assertGreater(covered_rel / trials, 0.89)
        self.assertGreater(covered_m / trials, 0.89)
        self.assertLess(covered_m / trials, 0.995)

    def test_sentences_say_the_sign_in_words_and_only_what_holm_resolves(self):
        rng = np.random.default_rng(2)
        family = {8: (rng.normal(1.0, 0.05, 20), rng.normal(1.0, 0.05, 20)),
                  32: (rng.normal(0.95, 0.01, 20), rng.normal(1.0, 0.01, 20)),
                  64: (rng.normal(1.05, 0.01, 20), rng.normal(1.0, 0.01, 20))}
        out = {c.L: c for c in tc.compare_family("h", "s", family, permutations=99, replicates=500)}
        for L, word in ((32, "weaker"), (64, "stronger")):
            m = re.match(r"h is %s than s by ([0-9.]+) %% \[([0-9.]+), ([0-9.]+)\] at L = %d \(Holm p " % (word, L),
                         out[L].sentence())
            self.assertIsNotNone(m, out[L].sentence())
            value, low, high = map(float, m.groups())
            self.assertLess(low, value)
            self.assertLess(value, high)
            self.assertLess(low, 5.0 + 0.5)
            self.assertGreater(high, 5.0 - 0.5)
        self.assertIn("at L = 8 no difference between h and s is resolved", out[8].sentence())
        self.assertIn("networks per type would resolve 1 %", out[8].sentence())
        self.assertEqual(out[32].json()["stronger"], "s")
        self.assertIsNone(out[8].json()["stronger"])
        # Holm over the three sizes: never below the raw p, and the distribution test too.
        for c in out.values():
            self.assertGreaterEqual(c.holm_p, c.p)
            self.assertGreaterEqual(c.ad_holm_p, c.ad_p)
        self.assertLess(out[32].ad_p, 0.05)
        self.assertGreater(out[8].ad_p, 0.05)

    def test_holm_can_take_back_a_raw_difference(self):
        # Raw p 0.03 at one size of three, 1 at the others: Holm's p there is 0.09.
        a = np.array([1.0, 1.02, 0.98, 1.01, 0.99, 1.03, 0.97, 1.0])
        se = math.sqrt(2 * a.var(ddof=1) / len(a))
        shift = se * stats.t.isf(0.015, 2 * (len(a) - 1))
        family = {L: (a + d, a) for L, d in ((8, 0.0), (16, 0.0), (32, shift))}
        out = {c.L: c for c in tc.compare_family("h", "r", family, permutations=19, replicates=200)}
        self.assertAlmostEqual(out[32].p, 0.03, places=6)
        self.assertAlmostEqual(out[32].holm_p, 0.09, places=6)
        self.assertIn("no difference between h and r is resolved", out[32].sentence())
        self.assertFalse(out[32].resolved())


class EnsembleDamage(unittest.TestCase):
    def test_share_profile_and_cluster_of_the_fixture(self):
        from test_analysis import composite_fixture
        import tempfile
        with tempfile.TemporaryDirectory() as folder:
            g, pairs, breaks, _, _ = composite_fixture(folder)
        index = {p: e for e, p in enumerate(pairs)}
        broken = np.array([index[p] for p in breaks])
        pairs = np.array(pairs)
        # The strength at record 3: three of six breaks before it.
        V = np.array([0, 1, 2, 3, 2.5, 2.8, 2.9, 0], float)
        I = np.array([0, 1, 2, 3, 1, 0.5, 0.2, 0], float)
        n = damage_ensemble.NetworkDamage(pairs, broken, g, V, I)
        self.assertEqual(n.peak, 3)
        self.assertAlmostEqual(n.share_before_peak, 0.5)
        # After it: in-plane in layer 3 (half 6), vertical 3-4 (half 7), vertical 0-1 (half 1).
        expected = np.zeros(2 * g.Nz - 1, dtype=int)
        expected[[1, 6, 7]] = 1
        np.testing.assert_array_equal(n.post_peak_profile, expected)
        # The first two breaks share node 37; the third, in layer 3, touches neither.
        self.assertEqual(n.largest_cluster_at_peak, 2)
        e = damage_ensemble.EnsembleDamage([n, n])
        js = e.json()
        self.assertEqual(js["networks"], 2)
        self.assertEqual(js["largest_cluster_at_peak"]["mean"], 2.0)
        self.assertEqual([r["height"] for r in js["post_peak_profile"] if r["mean"]], [0.5, 3.0, 3.5])

    def test_command_reads_a_folder_with_a_compressed_edge_list(self):
        import gzip
        import json
        import os
        import shutil
        import tempfile
        from test_analysis import composite_fixture
        from test_study import run_quietly, write_curve
        from analysis import latplot
        with tempfile.TemporaryDirectory() as folder:
            _, _, _, edgelist, _ = composite_fixture(folder)
            with open(edgelist, "rb") as f, gzip.open(edgelist + ".gz", "wb") as z:
                shutil.copyfileobj(f, z)
            os.remove(edgelist)
            write_curve(os.path.join(folder, "iv_seed1000_0"),
                        [(0, 0), (1, 1), (2, 2), (3, 3), (2.5, 1), (2.8, 0.5), (2.9, 0.2), (0, 0)])
            status, out, err = run_quietly(latplot.main, ["--dpi", "40", "damage-ensemble", folder, "-o",
                                                          os.path.join(folder, "d.png"), "--json",
                                                          os.path.join(folder, "d.json")])
            self.assertEqual(status, 0, err)
            with open(os.path.join(folder, "d.json")) as f:
                js = json.load(f)
        self.assertEqual(js["networks"], 1)
        self.assertEqual(js["share_before_peak"]["values"], [0.5])
        self.assertEqual(js["largest_cluster_at_peak"]["values"], [2])
        self.assertIn("networks 1: share of breaks before the strength 0.5", out)


if __name__ == "__main__":
    unittest.main()


def rising_curve(rng, bursts, final):
    """A finished curve whose current rises with every burst up to the last rise, the final
    avalanche of size final: bursts are a rise and breaks at slightly lower voltages."""
    points, v, current = [(0.0, 0.0)], 0.0, 10.0
    for size in list(bursts) + [final]:
        v += 0.01 + rng.random()
        current += 1.0
        for k in range(size):
            points.append((v - 0.001 * k, current - 0.001 * k - (0.05 * k if size == final else 0.0)))
    return points + [(0.0, 0.0)]


class Commands(unittest.TestCase):
    def setUp(self):
        import tempfile
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def path(self, *names):
        import os
        return os.path.join(self.tmp.name, *names)

    def run_json(self, argv):
        import json
        from test_study import run_quietly
        from analysis import latplot
        status, out, err = run_quietly(latplot.main, argv + ["--json", self.path("out.json")])
        self.assertEqual(status, 0, err)
        with open(self.path("out.json")) as f:
            return out, json.load(f)

    def test_avalanches_give_both_exponents_with_their_errors_and_flags(self):
        import os
        from test_study import write_curve
        rng = np.random.default_rng(3)
        os.makedirs(self.path("s"))
        finals, samples = [], 0
        for n in range(6):
            bursts = list(np.minimum(rng.zipf(2.5, size=80), 40))
            samples += len(bursts)
            finals.append(150 + n)
            write_curve(self.path("s", "iv_seed1000_%d" % n), rising_curve(rng, bursts, finals[-1]))
        out, js = self.run_json(["--dpi", "40", "avalanches", self.path("s"), "--bootstrap", "10",
                                 "--gof-replicates", "20", "-o", self.path("a.png")])
        self.assertEqual(js["avalanches"], samples)
        self.assertEqual(sorted(js["finals"]), finals)
        for key in ("exponent_csn", "exponent_fixed"):
            e = js[key]
            self.assertIn(e["flag"], ("rejected", "not rejected", "at bound"))
            self.assertGreater(e["error_bootstrap_over_curves"], 0)
            self.assertGreater(e["error_fisher"], 0)
            self.assertEqual(e["bootstrap_replicates"], 10)
        self.assertEqual(js["exponent_csn"]["value"], js["exponent"]["value"])
        self.assertEqual(js["with_final"]["avalanches"], samples + len(finals))
        self.assertEqual([w["label"] for w in js["windows"]][-1], "after the peak")
        self.assertIn("the p is indicative", out)
        from analysis import report_columns
        columns = report_columns.avalanche_columns(js)
        self.assertEqual(columns["avalanche_exponent_flag"], js["exponent_csn"]["flag"])
        self.assertEqual(columns["avalanche_exponent_fixed_s_min"], js["exponent_fixed"]["s_min"])
        self.assertEqual(report_columns.cell(3.0123, "rejected"), "3.012 (rejected)")
        self.assertEqual(report_columns.cell(3.0123, "not rejected"), "3.012")

    def test_size_draws_types_together_each_fitted_on_its_own(self):
        from test_study import write_study
        # Type h 10 % weaker than r at every size, the same relative scatter.
        base = {2: [0.5, 0.6, 0.7, 0.55, 0.65], 3: [0.45, 0.5, 0.55, 0.48, 0.52], 4: [0.42, 0.45, 0.48, 0.44, 0.46]}
        folders = []
        for kind, factor, seed in (("h", 0.9, 1000), ("r", 1.0, 2000)):
            for steps, values in base.items():
                folders.append(self.path("%s%d" % (kind, steps)))
                write_study(folders[-1], steps, [factor * v * 4 ** steps for v in values], seed=seed + steps,
                            lattice={"type": kind})
        out, js = self.run_json(["--dpi", "40", "size"] + folders + ["--bootstrap", "20", "--permutations", "19",
                                                                      "-o", self.path("size.png")])
        self.assertEqual([g["type"] for g in js["groups"]], ["h", "r"])
        self.assertEqual([c["L"] for c in js["comparisons"]], [4, 8, 16])
        for c in js["comparisons"]:
            self.assertAlmostEqual(c["difference_per_cent_of_b"], -10.0, places=4)  # single-precision strengths
            self.assertGreaterEqual(c["holm_p"], c["p"])
        self.assertEqual(len(js["comparison_sentences"]), 3)
        self.assertIn("type h: steps 2 L 4", out)
        # Lattices that differ in weik are still refused without --mixed.
        write_study(self.path("w"), 3, [2.0, 2.1], seed=3000, lattice={"type": "h", "weik": 2.0})
        from test_study import run_quietly
        from analysis import latplot
        status, _, err = run_quietly(latplot.main, ["size", folders[0], self.path("w"), "-o", self.path("x.png")])
        self.assertEqual(status, 1)
        self.assertIn("weik and precr must agree", err)
