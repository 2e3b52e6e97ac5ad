"""How mean strength per area falls with the side L: weighted least-squares fits of the two
classical two-parameter forms, and of a three-parameter form when there are enough sizes.

  power law      sigma = A L^-alpha            (Weibull scaling of weakest-link failure)
  log law        sigma = A (ln L)^-psi         (fuse networks: failure at the worst defect)
  with asymptote sigma = sigma_inf + A L^-alpha (only with at least THREE_PARAMETER_SIZES)

Weights are 1/se^2 with se the standard error of each mean, taken as known
(absolute_sigma), so the reduced chi^2 says whether a form is consistent with the errors.
"""
import math

import numpy as np
from scipy import optimize, stats

THREE_PARAMETER_SIZES = 6


class FitForm:
    def __init__(self, name, formula, params, model, guess, tex=None, symbols=None):
        self.name = name
        self.formula = formula
        self.params = params  # parameter names, in order
        self.tex = tex or formula            # the formula for a picture (matplotlib mathtext)
        self.symbols = symbols or params     # the parameter names for a picture
        self.model = model
        self.guess = guess    # (L, y) -> starting values


def _log_linear_guess(x):
    def guess(L, y):
        slope, intercept = np.polyfit(np.log(x(L)), np.log(y), 1)
        return [math.exp(intercept), -slope]
    return guess


POWER = FitForm("power law", "A L^-alpha", ("A", "alpha"),
                lambda L, A, a: A * L ** -a, _log_linear_guess(lambda L: L),
                r"$A\,L^{-\alpha}$", ("A", r"$\alpha$"))
LOG = FitForm("log law", "A (ln L)^-psi", ("A", "psi"),
              lambda L, A, p: A * np.log(L) ** -p, _log_linear_guess(np.log),
              r"$A\,(\ln L)^{-\psi}$", ("A", r"$\psi$"))


def _asymptote_guess(L, y):
    A, a = POWER.guess(L, y)
    return [0.5 * float(np.min(y)), A, a]


ASYMPTOTE = FitForm("power law with asymptote", "sigma_inf + A L^-alpha", ("sigma_inf", "A", "alpha"),
                    lambda L, s, A, a: s + A * L ** -a, _asymptote_guess,
                    r"$\sigma_\infty + A\,L^{-\alpha}$", (r"$\sigma_\infty$", "A", r"$\alpha$"))


class SizeFit:
    """One form fitted to (L, mean, se)."""

    def __init__(self, form, L, y, se):
        self.form = form
        L, y, se = (np.asarray(v, dtype=float) for v in (L, y, se))
        self.values, cov = optimize.curve_fit(form.model, L, y, p0=form.guess(L, y), sigma=se,
                                              absolute_sigma=True, maxfev=20000)
        self.errors = np.sqrt(np.diag(cov))
        self.residuals = (y - form.model(L, *self.values)) / se  # in standard errors
        self.chi2 = float(np.sum(self.residuals ** 2))
        self.dof = len(L) - len(self.values)
        self.reduced_chi2 = self.chi2 / self.dof if self.dof > 0 else math.nan
        self.p_value = float(stats.chi2.sf(self.chi2, self.dof)) if self.dof > 0 else math.nan

    def __call__(self, L):
        return self.form.model(np.asarray(L, dtype=float), *self.values)

    def describe(self):
        parts = ["%s = %.4g +- %.2g" % (p, v, e) for p, v, e in zip(self.form.params, self.values, self.errors)]
        return "%s (%s): %s, chi2 %.3g on %d dof, reduced %.3g, p %.3g" % (
            self.form.name, self.form.formula, ", ".join(parts), self.chi2, self.dof, self.reduced_chi2,
            self.p_value)


def fit_sizes(L, y, se):
    """The fits that the sizes allow, and the name of the better two-parameter form (the
    lower chi^2: both have two parameters, so this is also the lower reduced chi^2)."""
    L = np.asarray(L, dtype=float)
    if len(L) < 3 or np.any(np.asarray(se) <= 0):
        # Two sizes fit either form exactly: nothing would tell the forms apart.
        raise ValueError("fits need at least three sizes, each with a positive standard error")
    fits = [SizeFit(POWER, L, y, se), SizeFit(LOG, L, y, se)]
    if len(L) >= THREE_PARAMETER_SIZES:
        fits.append(SizeFit(ASYMPTOTE, L, y, se))
    better = min(fits[:2], key=lambda f: f.chi2)
    return fits, better
