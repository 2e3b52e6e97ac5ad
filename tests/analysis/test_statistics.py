"""The fits on synthetic samples whose laws are known: Weibull and Gumbel strengths, power-law
avalanche sizes and their tests, power and logarithmic size effects and their verdicts."""
import math
import unittest

import numpy as np
from scipy import special, stats

from analysis import fracture_data as fd
from analysis import load_windows
from analysis import power_law
from analysis import size_effect
from analysis import strength_stats as ss
from analysis import weibull_unbias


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


    def test_intervals_scale_with_the_unit_of_the_strengths(self):
        # Strengths in units near 1e-30 or 1e30: the same fit, scaled, to many digits.
        x = stats.gumbel_l.rvs(0.5, 0.01, size=40, random_state=np.random.default_rng(7))
        unit = ss.GumbelFit(x)
        for scale in (1e-30, 1e30):
            with self.subTest(scale=scale):
                fit = ss.GumbelFit(x * scale)
                np.testing.assert_allclose(np.array(fit.location_interval) / scale, unit.location_interval, rtol=1e-9)
                np.testing.assert_allclose(np.array(fit.scale_interval) / scale, unit.scale_interval, rtol=1e-9)


class UnbiasedWeibull(unittest.TestCase):
    def test_unbiased_modulus_is_right_on_average_at_n_10(self):
        # 2000 samples of 10: the maximum-likelihood m is high by about 15 %, the unbiased
        # one within its error of the truth; the simulated interval covers m 95 % of the time.
        m, n, trials = 5.0, 10, 2000
        rng = np.random.default_rng(11)
        x = stats.weibull_min.rvs(m, scale=2.0, size=(trials, n), random_state=rng)
        _, beta = ss.fit_gumbel_min(np.log(x))
        mle = 1.0 / beta
        fits = [weibull_unbias.UnbiasedModulus(v, n) for v in mle]
        unbiased = np.array([f.m for f in fits])
        error = unbiased.std(ddof=1) / math.sqrt(trials)
        self.assertLess(abs(unbiased.mean() - m), 3 * error)
        self.assertGreater(mle.mean(), m * 1.1)
        covered = np.mean([f.interval[0] <= m <= f.interval[1] for f in fits])
        self.assertTrue(0.935 <= covered <= 0.965, covered)
        # The fitter the tool uses agrees with this vectorised one.
        self.assertAlmostEqual(ss.WeibullFit(x[0]).m, mle[0], places=8)

    def test_kept_table_is_what_its_generator_makes(self):
        for n in (4, 10, 40, 150):
            with self.subTest(n=n):
                factor, error, q_lo, q_hi = weibull_unbias.simulate(n, 20000, seed=99)
                kept = weibull_unbias.table()[n]
                self.assertLess(abs(factor - kept[0]), 4 * math.hypot(error, kept[1]))
                self.assertAlmostEqual(q_lo / kept[2], 1.0, delta=0.02)
                self.assertAlmostEqual(q_hi / kept[3], 1.0, delta=0.05)  # a far, sparse quantile

    def test_factors_between_and_beyond_the_table(self):
        t = weibull_unbias.table()
        below, above = weibull_unbias.factors(30)[0], weibull_unbias.factors(32)[0]
        self.assertTrue(below < weibull_unbias.factors(31)[0] < above)
        f, lo, hi = weibull_unbias.factors(5000)
        self.assertTrue(t[500][0] < f < 1.0)
        self.assertAlmostEqual((hi - lo) / 2 / 1.96, math.sqrt(6) / math.pi / math.sqrt(5000), places=6)
        with self.assertRaises(ValueError):
            weibull_unbias.factors(2)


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

    def test_sampler_draws_the_discrete_law(self):
        alpha, smin, n = 2.5, 3, 40000
        s = power_law.sample_power_law(alpha, smin, n, np.random.default_rng(12))
        self.assertEqual(s.min(), smin)
        for k in (3, 4, 6, 10):
            p = k ** -alpha / special.zeta(alpha, smin)
            self.assertLess(abs(np.mean(s == k) - p), 4 * math.sqrt(p * (1 - p) / n), k)

    def test_goodness_of_fit_and_alternatives(self):
        rng = np.random.default_rng(13)

        def with_cutoff(a, lam, n):
            # Zipf sizes thinned by exp(-lam (s - 1)): P(s) ~ s^-a exp(-lam s).
            out = np.zeros(0, dtype=np.int64)
            while len(out) < n:
                z = stats.zipf.rvs(a, size=n, random_state=rng)
                out = np.concatenate([out, z[rng.random(n) < np.exp(-lam * (z - 1))]])
            return out[:n]

        # A true power law passes: p is uniform, so of six samples at most two fall to 0.1.
        passed = [not power_law.PowerLawFit(stats.zipf.rvs(2.5, size=800, random_state=rng), bootstrap=0)
                  .goodness_of_fit(replicates=60, seed=2).rejected for _ in range(6)]
        self.assertGreaterEqual(sum(passed), 4, passed)
        lognormal = np.floor(rng.lognormal(2.0, 0.6, size=1600)).astype(np.int64)
        # (sample, the alternative the comparison must favour, fewest sizes above s_min: a
        # lognormal's far tail looks straight, so the cut-off is held in its bulk)
        cases = [("exponential cutoff", with_cutoff(1.8, 0.02, 1500), 0, 10),
                 ("lognormal", lognormal[lognormal >= 1][:1500], 1, 1000)]
        for name, s, favoured, min_tail in cases:
            with self.subTest(sample=name):
                fit = power_law.PowerLawFit(s, bootstrap=0, min_tail=min_tail)
                gof = fit.goodness_of_fit(replicates=60, seed=2)
                self.assertTrue(gof.rejected, (gof.p, fit.smin, fit.alpha))
                self.assertEqual(gof.replicates + gof.dropped, 60)
                comparisons = power_law.compare_alternatives(fit)
                self.assertLessEqual(comparisons[0].R, 0.0)  # the cutoff nests the power law
                c = comparisons[favoured]
                self.assertEqual(c.verdict(), "%s favoured" % name, (c.R, c.p))
                self.assertLess(c.R, 0.0)
        # The cutoff's parameters from a large sample; the same seed gives the same p-value.
        law = power_law.CutoffFit(with_cutoff(1.8, 0.02, 20000), 1)
        self.assertAlmostEqual(law.alpha, 1.8, delta=0.05)
        self.assertAlmostEqual(law.lam / 0.02, 1.0, delta=0.15)
        fit = power_law.PowerLawFit(cases[0][1], bootstrap=0)
        self.assertEqual(fit.goodness_of_fit(20, seed=5).p, fit.goodness_of_fit(20, seed=5).p)

    def test_cutoff_normalisation_against_a_direct_sum(self):
        law = power_law.CutoffFit(np.array([1, 1, 2, 3, 5, 8, 13, 40]), 1)
        for a, lam in [(2.0, 0.0), (1.5, 1e-3), (0.5, 0.05), (2.5, 2.0)]:
            with self.subTest(a=a, lam=lam):
                k = np.arange(1, 4000001, dtype=float)
                direct = math.log(np.sum(np.exp(-a * np.log(k) - lam * k)))
                if lam == 0.0:
                    direct = math.log(special.zeta(a, 1))
                self.assertAlmostEqual(law._log_norm(a, lam), direct, delta=1e-4)


class Avalanches(unittest.TestCase):
    def test_final_avalanche_runs_from_the_strength_to_the_loss_of_conduction(self):
        # (voltages, currents, samples, final): bursts between rises of the voltage; a finished
        # curve ends with the closing zero record, which is no break. The final avalanche starts
        # with the run that holds the strength's record, whichever run is the largest.
        cases = [
            # strength at the rise to 3 (record 6): runs 1, 2 before it; 3 + 1 after
            ([0, 1, 0.5, 2, 1.5, 1.2, 3, 2, 2, 2, 0], [0, 1, 1, 2, 1, 1, 3, 1, 1, 1, 0], [2, 3], 4),
            # the largest run (3 at voltage 2) comes before the strength: it is a sample
            ([0, 1, 2, 1, 1, 0.5, 3, 2.5, 0], [0, 1, 2, 1, 1, 0.5, 2.5, 1, 0], [1, 4], 2),
            # a last fuse needs a rise after the strength's run: still one final avalanche
            ([0, 1, 0.9, 2, 1, 1, 1, 0.5, 3, 0], [0, 1, 0.9, 2, 1, 1, 1, 0.5, 0.2, 0], [2], 6),
            # unfinished: the last run is cut off, and no final avalanche
            ([0, 1, 0.5, 2, 1.5, 1.2, 3, 2.5], [0, 1, 1, 2, 1, 1, 3, 1], [2, 3], None),
            ([0, 0], [0, 0], [], None),
        ]
        for V, I, samples, final in cases:
            with self.subTest(V=V):
                sizes, got = fd.split_avalanches(np.array(V, float), np.array(I, float))
                self.assertEqual(list(sizes), samples)
                self.assertEqual(got, final)
                runs = fd.CurveRuns(np.array(V, float), np.array(I, float))
                self.assertEqual(int(runs.samples().sum()) + (final or 0), int(runs.sizes.sum()))

    def test_load_windows(self):
        # Runs [2, 3, 1, 2, 2, 4] start at voltages 1, 2, 3.9, 4, 4.2, 4.5; the strength 4.5 is
        # at voltage 4 (record 7), so the fourth run starts the final avalanche (2 + 2 + 4).
        points = [(0, 0), (1, 1), (0.9, 0.9), (2, 2), (1.9, 1.8), (1.8, 1.7), (3.9, 3.9), (4, 4.5), (3, 2),
                  (4.2, 2.5), (2, 1), (4.5, 2), (1, 0.5), (0.5, 0.2), (0.3, 0.1), (0, 0)]
        V, I = np.array(points, dtype=float).T
        sizes, load, final = load_windows.avalanche_loads(V, I)
        self.assertEqual(list(sizes), [2, 3, 1, 2, 2, 4])
        np.testing.assert_allclose(load, [0.25, 0.5, 0.975, 1.0, 1.05, 1.125], rtol=1e-6)
        self.assertEqual(list(final), [False, False, False, True, True, True])
        self.assertEqual(fd.split_avalanches(V, I)[1], 8)
        windows = load_windows.windows([(V, I), (V, I)], min_tail=2)
        self.assertEqual([w.n for w in windows], [4, 0, 2, 6])
        self.assertTrue(math.isnan(windows[1].alpha))
        # Each window has its own cut-off: sizes 2, 3, 2, 3 fit best from 2, not from 1.
        self.assertEqual(windows[0].smin, 2)
        self.assertAlmostEqual(windows[0].alpha, power_law.fit_alpha([2, 3, 2, 3], 2))
        self.assertTrue(math.isnan(windows[2].alpha))  # one distinct size: no fit


class SizeEffect(unittest.TestCase):
    def synthetic(self, law, sizes, seed, rel_error=0.01, scatter=1.0):
        """Means at L = 4, 8, ... with standard errors rel_error * y, scattered by scatter * se."""
        L = 2.0 ** np.arange(2, 2 + sizes)
        y = law(L)
        se = rel_error * y
        return L, y + scatter * np.random.default_rng(seed).normal(size=sizes) * se, se

    def test_the_true_form_fits_better_and_its_exponent_is_recovered(self):
        # (true form, its exponent, sizes): four sizes or more also get the three-parameter forms
        for form, exponent, sizes in [(size_effect.POWER, 0.3, 4), (size_effect.LOG, 0.5, 4),
                                      (size_effect.POWER, 0.1, 6), (size_effect.LOG, 0.8, 7)]:
            with self.subTest(form=form.name, sizes=sizes):
                L, y, se = self.synthetic(lambda L: form.model(L, 2.0, exponent), sizes, seed=sizes)
                fits, better = size_effect.fit_sizes(L, y, se)
                self.assertIs(better.form, form)
                self.assertEqual([f.form.name for f in fits[:2]], ["power law", "log law"])
                if sizes >= size_effect.THREE_PARAMETER_SIZES:
                    self.assertEqual({f.form.name for f in fits[2:]}, set(size_effect.PARENT))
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

    def test_verdict_only_where_the_data_carry_it(self):
        power = lambda L: 2.0 * L ** -0.3  # noqa: E731
        log = lambda L: 2.0 * np.log(L) ** -0.8  # noqa: E731
        between = lambda L: np.sqrt(power(L) * log(L))  # noqa: E731
        curved = lambda L: 0.5 + 3.0 * L ** -1.5  # noqa: E731
        # (law, sizes, relative error, verdict), each over several seeds; the means scatter by
        # half their stated errors, so the true law is never rejected by chance.
        cases = [(power, 6, 0.003, "power law"), (log, 6, 0.003, "log law"),
                 (between, 4, 0.05, size_effect.CANNOT_TELL), (curved, 5, 0.003, size_effect.BOTH_REJECTED)]
        for law, sizes, rel, expected in cases:
            for seed in range(4):
                with self.subTest(verdict=expected, seed=seed):
                    L, y, se = self.synthetic(law, sizes, seed, rel, scatter=0.5)
                    fits, _ = size_effect.fit_sizes(L, y, se)
                    self.assertEqual(size_effect.verdict(fits), expected,
                                     [(f.form.name, f.chi2, f.p_value) for f in fits])

    def test_leave_one_size_out_and_bootstrapped_errors(self):
        rng = np.random.default_rng(14)
        L = 2.0 ** np.arange(2, 8)
        # Curves per size from a power law with 5 % scatter, except L = 4, far off.
        samples = [0.6 * l ** -0.2 * (1 + 0.05 * rng.standard_normal(40)) for l in L]
        samples[0] = samples[0] * 1.3
        an = size_effect.SizeAnalysis(L, samples, bootstrap=100, seed=3)
        self.assertEqual(an.verdict, size_effect.BOTH_REJECTED)
        self.assertEqual([row[0] for row in an.leave_one_out], list(L))
        without_4 = an.leave_one_out[0]
        self.assertNotEqual(without_4[2], size_effect.BOTH_REJECTED, without_4)
        # The standard error of 40 normal values is uncertain by 1/sqrt(2 * 39) = 11 %.
        self.assertAlmostEqual(float(np.mean(an.se_spread)), 1 / math.sqrt(78), delta=0.03)
        self.assertAlmostEqual(sum(an.verdict_shares.values()), 1.0)
        again = size_effect.SizeAnalysis(L, samples, bootstrap=100, seed=3)
        np.testing.assert_array_equal(again.se_spread, an.se_spread)

    def test_two_sizes_or_a_zero_error_are_refused(self):
        for L, y, se in [([4, 8], [0.5, 0.4], [0.01, 0.01]), ([4, 8, 16], [0.5, 0.4, 0.3], [0.01, 0, 0.01])]:
            with self.subTest(L=L), self.assertRaises(ValueError):
                size_effect.fit_sizes(L, y, se)


if __name__ == "__main__":
    unittest.main()
