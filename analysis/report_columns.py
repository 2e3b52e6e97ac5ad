"""The columns a study report's tables take from latplot's JSON, with their flags.

The criteria and estimators live in the analysis modules; a report lays out what these
functions return (plain dicts of numbers, words and flags) and adds nothing to them. Column
names say what each error is: _bootstrap_over_curves (whole curves resampled), _fisher (the
Fisher information at the cut-off). The columns they replace (avalanche_exponent_error, the
bootstrap over single avalanches) are kept beside them for one more round.
"""
import math

FLAG_MARKS = {"rejected": "rejected", "at bound": "at the bound", "not tested": "not tested", "not rejected": ""}


def get(obj, *keys):
    """obj[k1][k2]..., or None where a key is missing or None (JSON read as it comes)."""
    for k in keys:
        if not isinstance(obj, dict) or obj.get(k) is None:
            return None
        obj = obj[k]
    return obj


def _exponent(prefix, e):
    e = e or {}
    return {prefix: e.get("value"), prefix + "_s_min": e.get("s_min"),
            prefix + "_error_bootstrap_over_curves": e.get("error_bootstrap_over_curves"),
            prefix + "_error_fisher": e.get("error_fisher"), prefix + "_p_indicative": e.get("p_indicative"),
            prefix + "_flag": e.get("flag")}


def avalanche_columns(avalanches):
    """The avalanche columns of a lattice's row from `latplot avalanches --json`: the CSN
    exponent (avalanche_exponent...), the fixed cut-off's (avalanche_exponent_fixed...) and
    the CSN one with the final avalanches (avalanche_exponent_with_final...); each with its
    s_min, both errors, the indicative p and its flag ("rejected", "at bound", "not tested",
    "not rejected"). A flagged value is never to be shown bare: see cell()."""
    out = _exponent("avalanche_exponent", get(avalanches, "exponent_csn"))
    out.update(_exponent("avalanche_exponent_fixed", get(avalanches, "exponent_fixed")))
    out.update(_exponent("avalanche_exponent_with_final", get(avalanches, "with_final", "exponent_csn")))
    out["avalanche_exponent_fixed_rule"] = get(avalanches, "fixed_s_min_rule")
    # Replaced by avalanche_exponent_error_bootstrap_over_curves; kept one more round.
    out["avalanche_exponent_error"] = get(avalanches, "exponent", "bootstrap_error")
    out["avalanche_power_law_p"] = get(avalanches, "goodness_of_fit", "p")
    return out


def cell(value, flag, digits=3):
    """A table cell for a value with a flag: '3.01 (rejected)', never a bare rejected value."""
    if value is None or (isinstance(value, float) and not math.isfinite(value)):
        return ""
    mark = FLAG_MARKS.get(flag, flag or "")
    return ("%.*f" % (digits, value)) + (" (%s)" % mark if mark else "")


def size_columns(size):
    """The size-effect row of one lattice (all but steps) from `latplot size --json` (one
    lattice's object, or one of its "groups")."""
    shares = get(size, "bootstrap", "verdict_shares") or {}
    joint = get(size, "joint") or {}
    return {
        "verdict": get(size, "verdict"), "verdict_plain": get(size, "verdict_plain"),
        "not_robust_because": get(size, "not_robust_because"),
        "verdict_shares": ", ".join("%s %.0f %%" % (k, 100 * v) for k, v in sorted(shares.items(),
                                                                                     key=lambda kv: -kv[1])),
        "leave_one_out": ", ".join("without L %g: %s" % (r["L_left_out"], r["verdict"])
                                   for r in get(size, "leave_one_out") or []),
        "three_parameter_verdict": get(size, "corrected", "verdict"),
        "verdict_without_smallest": get(size, "smallest_left_out", "verdict"),
        "joint_modulus_exponent": joint.get("modulus_exponent"),
        "weakest_link_ruled_out": joint.get("weakest_link_ruled_out"),
        "joint_loglik_weibull_minus_gumbel": joint.get("loglik_weibull_minus_gumbel"),
        "joint_preferred": joint.get("preferred"), "joint_words": joint.get("words")}


DIFFERENCE_KEYS = ("L", "type_a", "type_b", "n_a", "n_b", "mean_a", "mean_b", "difference", "difference_low",
                   "difference_high", "welch_dof", "p", "holm_p", "difference_per_cent_of_b",
                   "difference_per_cent_low", "difference_per_cent_high", "anderson_darling_p",
                   "anderson_darling_holm_p", "weibull_m_ratio", "weibull_m_ratio_low", "weibull_m_ratio_high",
                   "resolved", "stronger", "networks_to_resolve", "resolve_per_cent", "sentence")


def difference_columns(comparison):
    """A type_differences row from one type_comparison.Comparison (or its json())."""
    js = comparison if isinstance(comparison, dict) else comparison.json()
    return {k: js.get(k) for k in DIFFERENCE_KEYS}


def goodness_of_fit_words(lattices, tests_per_lattice=4):
    """How many goodness-of-fit tests a report holds: their p stay uncorrected (a correction
    would make rejections rarer, the lenient direction), so the count is stated."""
    return ("%d goodness-of-fit tests (Anderson-Darling of the Weibull and Gumbel laws and the power law"
            " at both cut-offs, per lattice), p uncorrected" % (tests_per_lattice * lattices))
