"""The fits on synthetic samples whose laws are known: Weibull and Gumbel strengths, power-law
avalanche sizes, power and logarithmic size effects."""
import math
import unittest

import numpy as np
from scipy import special, stats

import fracture_data as fd
import power_law
import size_effect
import strength_stats as ss


class WeibullAndGumbel(unittest.TestCase):
    # (modulus m, scale, n, seed)
    CASES = [(4.0, 1.0, 30, 1), (10.0, 0.5, 200, 2), (2.0, 130.0, 12, 3), (25.0, 0.51, 1000, 4)]

    def test_fit_recovers_the_law_within_its_interval(self):
        for m, scale, n, seed in self.CASES:
            with self.subTest(m=m, n=n):
                x = stats.weibull_min.rvs(m, scale=scale, size=n, random_state=np.random.default_rng(seed))
                fit = ss.WeibullFit(x)
                self.assertLess(fit.m_interval[0], m)
                self.assertGreater(fit.m_interval[1], m)
                self.assertLess(fit.scale_interval[0], scale)
                self.assertGreater(fit.scale_interval[1], scale)
                self.assertTrue(fit.m_interval[0] < fit.m < fit.m_interval[1])
                # The same maximum as scipy's general-purpose fitter finds (it stops earlier).
                c, _, s = stats.weibull_min.fit(x, floc=0)
                self.assertAlmostEqual(fit.m / c, 1.0, delta=1e-4)
                self.assertAlmostEqual(fit.scale / s, 1.0, delta=1e-5)

    def test_interval_width_matches_the_fisher_information_for_large_samples(self):
        # sd(m_hat) -> 0.7797 m / sqrt(n) (6^0.5 / pi); the 95 % interval spans 2 * 1.96 of it.
        m, n = 6.0, 2000
        x = stats.weibull_min.rvs(m, scale=3.0, size=n, random_state=np.random.default_rng(5))
        fit = ss.WeibullFit(x)
        expected = 2 * 1.959964 * math.sqrt(6) / math.pi * fit.m / math.sqrt(n)
        self.assertAlmostEqual((fit.m_interval[1] - fit.m_interval[0]) / expected, 1.0, delta=0.05)
        # At the interval's ends the profile likelihood has fallen by chi2_1(0.95)/2 = 1.92.
        y = np.log(x)
        for beta in (1 / fit.m_interval[0], 1 / fit.m_interval[1]):
            ymax = y.max()
            mu = ymax + beta * math.log(np.mean(np.exp((y - ymax) / beta)))
            self.assertAlmostEqual(fit.law.loglik - ss.gumbel_min_loglik(y, mu, beta), 1.920729, places=5)

    def test_modulus_interval_covers_the_true_modulus_about_95_percent_of_the_time(self):
        rng = np.random.default_rng(6)
        trials, hits = 150, 0
        for _ in range(trials):
            fit = ss.WeibullFit(stats.weibull_min.rvs(4.0, scale=2.0, size=40, random_state=rng))
            hits += fit.m_interval[0] <= 4.0 <= fit.m_interval[1]
        self.assertGreaterEqual(hits / trials, 0.89)
        self.assertLessEqual(hits / trials, 0.985)

    def test_gumbel_fit_agrees_with_scipy_and_covers_the_truth(self):
        for loc, scale, n, seed in [(0.5, 0.01, 40, 7), (120.0, 4.0, 300, 8)]:
            with self.subTest(loc=loc, n=n):
                x = stats.gumbel_l.rvs(loc, scale, size=n, random_state=np.random.default_rng(seed))
                fit = ss.GumbelFit(x)
                ref_loc, ref_scale = stats.gumbel_l.fit(x)
                self.assertAlmostEqual(fit.location, ref_loc, delta=1e-6 * scale)
                self.assertAlmostEqual(fit.scale / ref_scale, 1.0, delta=1e-5)
                self.assertTrue(fit.location_interval[0] < loc < fit.location_interval[1])
                self.assertTrue(fit.scale_interval[0] < scale < fit.scale_interval[1])

    def test_anderson_darling_statistic_and_p_values(self):
        rng = np.random.default_rng(9)
        x = stats.gumbel_l.rvs(size=300, random_state=rng)
        mu, beta = ss.fit_gumbel_min(x)
        self.assertAlmostEqual(float(ss.anderson_darling(np.sort(x), mu, beta)),
                               stats.anderson(x, dist="gumbel_l").statistic, places=6)
        # (sample, law it is tested against, whether the law is the true one)
        weibull = stats.weibull_min.rvs(5.0, size=200, random_state=rng)
        skewed = stats.gumbel_r.rvs(size=200, random_state=rng) + 10.0  # largest-value law
        for sample, law, true in [(weibull, ss.WeibullFit, True), (skewed, ss.WeibullFit, False),
                                  (skewed, ss.GumbelFit, False), (x + 10.0, ss.GumbelFit, True)]:
            with self.subTest(law=law.__name__, true=true):
                p = law(sample).law.p_value(replicates=499)
                if true:
                    self.assertGreater(p, 0.05)
                else:
                    self.assertLess(p, 0.01)

    def test_p_values_are_uniform_when_the_law_is_true(self):
        # With both parameters fitted, A^2 is smaller than against the true law; replicates
        # that were not refitted would make p-values near 1 (none below 0.2 in this set).
        rng = np.random.default_rng(21)
        p = np.array([ss.ad_p_value(np.log(stats.weibull_min.rvs(3.0, size=25, random_state=rng)), 199, seed=r)
                      for r in range(60)])
        self.assertTrue(5 <= np.count_nonzero(p < 0.2) <= 20, np.sort(p))
        self.assertTrue(20 <= np.count_nonzero(p < 0.5) <= 40, np.sort(p))

    def test_too_little_or_invalid_data_is_refused(self):
        for sample in ([1.0, 2.0], [1.0, 1.0, 1.0], [1.0, -2.0, 3.0]):
            with self.subTest(sample=sample), self.assertRaises(ValueError):
                ss.WeibullFit(sample)

    def test_plotting_positions_are_median_ranks(self):
        np.testing.assert_allclose(ss.plotting_positions(3), [1 - 0.7 / 3.4, 1 - 1.7 / 3.4, 1 - 2.7 / 3.4])


class PowerLaw(unittest.TestCase):
    def test_exponent_of_a_pure_discrete_power_law(self):
        # (exponent, n, seed): sizes from P(s) = s^-a / zeta(a), s >= 1
        for alpha, n, seed in [(2.0, 3000, 1), (2.5, 2000, 2), (3.0, 4000, 3)]:
            with self.subTest(alpha=alpha):
                s = stats.zipf.rvs(alpha, size=n, random_state=np.random.default_rng(seed))
                fit = power_law.PowerLawFit(s, bootstrap=10)
                self.assertLess(abs(fit.alpha - alpha), 3 * fit.alpha_error)
                self.assertGreater(fit.bootstrap, 5)
                self.assertTrue(math.isfinite(fit.alpha_bootstrap_error))
                # Fisher error of the discrete law is close to the continuous (a - 1)/sqrt(n).
                self.assertAlmostEqual(fit.alpha_error * math.sqrt(fit.n_tail) / (fit.alpha - 1), 1.0, delta=0.35)

    def test_maximum_likelihood_is_the_maximum(self):
        s = stats.zipf.rvs(2.3, size=500, random_state=np.random.default_rng(4))
        for smin in (1, 3):
            tail = s[s >= smin]
            grid = np.linspace(1.5, 3.5, 2001)
            loglik = [-len(tail) * math.log(special.zeta(a, smin)) - a * np.log(tail).sum() for a in grid]
            self.assertAlmostEqual(power_law.fit_alpha(s, smin), grid[int(np.argmax(loglik))], delta=2e-3)

    def test_cut_off_found_above_a_flat_head(self):
        rng = np.random.default_rng(5)
        tail = stats.zipf.rvs(2.5, size=400000, random_state=rng)
        tail = tail[tail >= 10][:3000]
        head = rng.integers(1, 10, size=3000)  # flat below 10: no power law there
        fit = power_law.PowerLawFit(np.concatenate([head, tail]), bootstrap=0)
        self.assertTrue(8 <= fit.smin <= 14, fit.smin)
        self.assertLess(abs(fit.alpha - 2.5), 3 * fit.alpha_error)
        self.assertEqual(fit.n_tail, int(np.count_nonzero(np.concatenate([head, tail]) >= fit.smin)))

    def test_ks_distance_against_a_direct_sum(self):
        s = np.array([1, 1, 2, 3, 3, 3, 7])
        alpha = 2.2
        k = np.arange(1, 8)
        pmf = k ** -alpha / special.zeta(alpha, 1)
        fitted = np.array([pmf[:j + 1].sum() for j in range(7)])  # CDF up to k
        empirical = np.array([np.mean(s <= j) for j in k])
        self.assertAlmostEqual(power_law.ks_distance(s, 1, alpha), np.max(np.abs(empirical - fitted)), places=12)

    def test_log_bins_cover_every_size_once(self):
        s = np.array([1, 1, 2, 5, 9, 10, 11, 99, 100, 1000])
        edges = power_law.log_bins(s)
        self.assertEqual(edges[0], 1)
        self.assertGreater(edges[-1], 1000)
        self.assertTrue(np.all(np.diff(edges) >= 1))
        _, density, counts = power_law.binned_density(s, edges)
        self.assertEqual(counts.sum(), len(s))
        self.assertAlmostEqual(float((density * np.diff(edges)).sum()), 1.0)

    def test_too_few_sizes_are_refused(self):
        with self.assertRaises(ValueError):
            power_law.PowerLawFit([1, 2, 3], min_tail=10, bootstrap=0)


class Avalanches(unittest.TestCase):
    def test_final_avalanche_apart(self):
        # (voltages, finished, samples, final): bursts between rises of the voltage; a finished
        # curve ends with the closing zero record, which is no break.
        cases = [
            ([0, 1, 0.5, 2, 1.5, 1.2, 3, 2, 2, 2, 0], True, [2, 3], 4),  # the largest burst last
            ([0, 1, 0.9, 2, 1, 1, 1, 0.5, 3, 0], True, [2], 6),         # a last fuse needs a rise
            ([0, 1, 0.5, 2, 1.5, 1.2, 3, 2.5], False, [2, 3], None),    # unfinished: last run cut off
            ([0, 0], True, [], None),
        ]
        for V, finished, samples, final in cases:
            with self.subTest(V=V):
                I = np.ones(len(V))
                I[0] = 0.0
                if finished:
                    I[-1] = 0.0
                sizes, got = fd.split_avalanches(np.array(V, float), I)
                self.assertEqual(list(sizes), samples)
                self.assertEqual(got, final)


class SizeEffect(unittest.TestCase):
    def synthetic(self, law, sizes, seed, rel_error=0.01):
        L = 2.0 ** np.arange(2, 2 + sizes)
        y = law(L)
        se = rel_error * y
        return L, y + np.random.default_rng(seed).normal(size=sizes) * se, se

    def test_the_true_form_fits_better_and_its_exponent_is_recovered(self):
        # (true form, its exponent, sizes): 6 sizes also get the three-parameter form
        for form, exponent, sizes in [(size_effect.POWER, 0.3, 4), (size_effect.LOG, 0.5, 4),
                                      (size_effect.POWER, 0.1, 6), (size_effect.LOG, 0.8, 7)]:
            with self.subTest(form=form.name, sizes=sizes):
                L, y, se = self.synthetic(lambda L: form.model(L, 2.0, exponent), sizes, seed=sizes)
                fits, better = size_effect.fit_sizes(L, y, se)
                self.assertIs(better.form, form)
                self.assertEqual(len(fits), 3 if sizes >= size_effect.THREE_PARAMETER_SIZES else 2)
                self.assertLess(abs(better.values[1] - exponent), 3 * better.errors[1])
                self.assertEqual(better.dof, sizes - 2)
                self.assertLess(better.reduced_chi2, 5.0)
                other = fits[1] if better is fits[0] else fits[0]
                self.assertGreater(other.chi2, better.chi2)
                np.testing.assert_allclose(better.residuals, (y - better(L)) / se)

    def test_exact_data_has_no_residual(self):
        L = np.array([4.0, 8.0, 16.0])
        fits, better = size_effect.fit_sizes(L, 0.6 * L ** -0.2, np.full(3, 0.001))
        self.assertLess(fits[0].chi2, 1e-12)
        self.assertAlmostEqual(fits[0].values[1], 0.2, places=8)

    def test_two_sizes_or_a_zero_error_are_refused(self):
        for L, y, se in [([4, 8], [0.5, 0.4], [0.01, 0.01]), ([4, 8, 16], [0.5, 0.4, 0.3], [0.01, 0, 0.01])]:
            with self.subTest(L=L), self.assertRaises(ValueError):
                size_effect.fit_sizes(L, y, se)


if __name__ == "__main__":
    unittest.main()
