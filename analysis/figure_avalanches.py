"""latplot avalanches: the burst sizes, their power law (CSN and fixed cut-off), the laws it
is tested against, the exponent against the cut-off and by load window."""
import math

import matplotlib.pyplot as plt
from matplotlib import ticker
import numpy as np

from analysis import avalanche_stats
from analysis import figure_style
from analysis import load_windows
from analysis import power_law
from analysis import run_files
from analysis.avalanches import Avalanches, binned_model
from analysis.figure_axes import colour_keyed_twin, legend_above, plain_log_ticks
from analysis.figure_numbers import DRAWING, finished_rows, lattice_json, lattices_of, plain

# In order of preference: lower left, lower middle, upper right, lower right, upper middle, upper left.
INSET_PLACES = ([0.06, 0.08, 0.34, 0.28], [0.33, 0.08, 0.34, 0.28], [0.6, 0.62, 0.34, 0.28],
                [0.6, 0.08, 0.34, 0.28], [0.33, 0.62, 0.34, 0.28], [0.06, 0.62, 0.34, 0.28])


def exponent_words(e):
    """τ ± its error over curves, the Fisher error and the cut-off; "AT THE BOUND" where the
    exponent is the fit's upper end."""
    return "τ = %.3f ± %.3f over curves (Fisher ± %.3f), $s_{min}$ = %d (%d sizes)%s" % (
        e.alpha, e.bootstrap_over_curves, e.fisher_error, e.smin, e.n_tail, ", AT THE BOUND" if e.at_bound else "")


def lognormal_limit(sigma):
    """A lognormal of huge sigma (and mu far below the data) follows, over the data, the
    integrated continuous power law: the limit of the discretised lognormal."""
    return ": at its limit, the integrated continuous power law" if sigma > 20 else ""


def _alternative_json(c):
    law = c.alternative
    return {"name": c.name, "R": c.R, "p": c.p, "verdict": c.verdict(),
            "parameters": ({"exponent": law.alpha, "rate": law.lam} if c.name == "exponential cutoff"
                           else {"mu": law.mu, "sigma": law.sigma})}


def _drawing(a, lattices):
    """The picture's curves: the binned sizes and each law averaged over the same bins,
    scaled by the share of sizes at or above its cut-off."""
    fit = a.fit
    edges = power_law.log_bins(a.sizes)
    centres, density, counts = power_law.binned_density(a.sizes, edges)
    keep = counts > 0
    laws = []
    for e, colour, name in ((a.csn, "C1", "power law MLE (CSN)"), (a.fixed, "C5", "power law MLE (fixed)")):
        if e is None:
            continue
        on = (edges[:-1] >= e.smin) & keep
        law = lambda k, e=e: -e.alpha * np.log(k) - math.log(power_law.special.zeta(e.alpha, e.smin))  # noqa: E731
        model = e.n_tail / len(a.sizes) * binned_model(law, edges, e.smin)
        laws.append({"x": centres[on], "y": model[on], "colour": colour, "ls": "--" if e.rejected() else "-",
                     "label": "%s%s: %s\n%s" % ("REJECTED " if e.rejected() else "", name, exponent_words(e),
                                                a.gof_words(e))})
    share = fit.n_tail / len(a.sizes)
    on = (edges[:-1] >= fit.smin) & keep
    alternatives = []
    for c, colour, ls in zip(a.comparisons, ("C2", "C4"), (":", "-.")):
        law = c.alternative
        words = ("τ = %.3g, λ = %.3g" % (law.alpha, law.lam) if c.name == "exponential cutoff"
                 else "μ = %.3g, σ = %.3g%s" % (law.mu, law.sigma, lognormal_limit(law.sigma)))
        alternatives.append({"x": centres[on], "y": share * binned_model(law.log_pmf, edges, fit.smin)[on],
                             "colour": colour, "ls": ls,
                             "label": "%s (%s): R = %.3g, p = %.2g, %s" % (
                                 c.name, words, c.R if abs(c.R) > 1e-6 else 0.0, c.p, c.verdict())})
    title = (figure_style.title("avalanche sizes", list(lattices) or [run_files.Lattice()], a.curves)
             + ", %d avalanches" % len(a.sizes))
    return {"bins": {"x": centres[keep], "y": density[keep]}, "laws": laws, "alternatives": alternatives,
            "title": title}


def numbers(a, lattices=(), picture=None, n=None):
    """a: an Avalanches; n: the curves read (default: those it took)."""
    fit, st = a.fit, a.stats
    wf = st.with_final
    return plain({
        "lattice": lattice_json(lattices), "n": a.curves if n is None else n, "avalanches": len(a.sizes),
        "largest": int(a.sizes.max()), "finals": a.finals, "tail_excess": a.tail_excess,
        "largest_run_elsewhere": st.largest_run_elsewhere,
        "exponent": {"value": fit.alpha, "fisher_error": fit.alpha_error,
                     "bootstrap_error": fit.alpha_bootstrap_error, "bootstrap": fit.bootstrap,
                     "error_fisher": a.csn.fisher_error, "error_bootstrap_over_curves": a.csn.bootstrap_over_curves,
                     "rejected": a.csn.rejected(), "at_bound": a.csn.at_bound, "flag": a.csn.flag()},
        "exponent_csn": a.csn.json(),
        "exponent_fixed": a.fixed.json() if a.fixed is not None else None,
        "fixed_s_min_rule": st.without_final.fixed_rule,
        "with_final": {"exponent_csn": wf.csn.json(), "exponent_fixed": wf.fixed.json() if wf.fixed else None,
                       "avalanches": len(wf.sizes)},
        "alpha_bound": {"high": power_law.ALPHA_RANGE[1], "reached_at": fit.bound_candidates(),
                        "chosen_at_bound": fit.at_bound()},
        "s_min": {"value": fit.smin, "bootstrap_error": fit.smin_bootstrap_error, "sizes_above": fit.n_tail},
        "goodness_of_fit": None if a.gof is None else {
            "ks": a.gof.ks, "p": a.gof.p, "replicates": a.gof.replicates, "dropped": a.gof.dropped,
            "seed": a.seed, "rejected": a.gof.rejected, "reject_below_or_at": power_law.REJECT_P,
            "indicative": True},
        "alternatives": [_alternative_json(c) for c in a.comparisons],
        "scan": [{"s_min": r[0], "exponent": r[1], "fisher_error": r[2], "sizes_above": r[3], "ks": r[4],
                  "at_bound": power_law.at_bound(r[1])} for r in fit.scan_table()],
        "windows": [{"label": w.label, "avalanches": w.n, "s_min": w.smin, "sizes_above": w.n_tail,
                     "exponent": w.alpha, "fisher_error": w.alpha_error, "at_bound": w.at_bound}
                    for w in a.windows],
        "picture": picture, DRAWING: _drawing(a, lattices)})


def compute(args):
    rows = finished_rows(args.sources, "avalanches", args)
    a = Avalanches([(r.V, r.I) for r in rows], args.min_tail, args.bootstrap, args.gof_replicates, args.seed,
                   args.smin)
    return numbers(a, lattices_of(rows), args.output, len(rows))


def along(x, y, per_segment=20):
    """Points along a polyline drawn on log axes (x, y > 0): what a line covers, not only its ends."""
    x, y = np.log(np.asarray(x, dtype=float)), np.log(np.asarray(y, dtype=float))
    if len(x) < 2:
        return np.exp(x), np.exp(y)
    t = np.linspace(0.0, 1.0, per_segment, endpoint=False)
    xs = np.concatenate([x[:-1, None] + t * np.diff(x)[:, None], x[-1:, None]], axis=None)
    ys = np.concatenate([y[:-1, None] + t * np.diff(y)[:, None], y[-1:, None]], axis=None)
    return np.exp(xs), np.exp(ys)


def free_place(ax, xs, ys, vlines=(), places=INSET_PLACES, pad=0.04):
    """The first of places (axes fractions: left, bottom, width, height) that holds fewest of
    the points (xs, ys) and vertical lines at vlines, in data units: an inset there covers
    no data where any place can."""
    ax.autoscale_view()
    pts = ax.transAxes.inverted().transform(ax.transData.transform(np.column_stack([xs, ys])))
    lines = ax.transAxes.inverted().transform(ax.transData.transform(
        np.column_stack([np.asarray(vlines, dtype=float), np.ones(len(vlines))])))[:, 0] if len(vlines) else []
    best, fewest = places[0], None
    for place in places:
        x0, y0, w, h = place
        inside = np.count_nonzero((pts[:, 0] > x0 - pad) & (pts[:, 0] < x0 + w + pad)
                                  & (pts[:, 1] > y0 - pad) & (pts[:, 1] < y0 + h + pad))
        inside += sum(1 for x in lines if x0 - pad < x < x0 + w + pad)
        if fewest is None or inside < fewest:
            best, fewest = place, inside
    return best


def draw(numbers):
    d = numbers[DRAWING]
    smin = numbers["s_min"]["value"]
    fixed = numbers["exponent_fixed"]
    finals = numbers["finals"]
    fig, (ax_p, ax_ks, ax_w) = plt.subplots(1, 3, figsize=(16, 6), gridspec_kw={"width_ratios": [5, 4, 3]})
    ax_p.loglog(d["bins"]["x"], d["bins"]["y"], "o", ms=5, color="C0",
                label="%d avalanches before the final ones, logarithmic bins" % numbers["avalanches"])
    drawn_x, drawn_y = [np.asarray(d["bins"]["x"], dtype=float)], [np.asarray(d["bins"]["y"], dtype=float)]
    for law in d["laws"]:
        ax_p.loglog(law["x"], law["y"], law["ls"], color=law["colour"], lw=1.2, label=law["label"])
    for law in d["alternatives"]:
        ax_p.loglog(law["x"], law["y"], law["ls"], color=law["colour"], lw=1, label=law["label"])
    if numbers["tail_excess"] > 2.0:
        # Said where it shows: the largest sizes lie above the fitted line.
        ax_p.plot([], [], " ", label="largest sizes %.1f× above the line: τ falls as the load rises (right panel)"
                  % numbers["tail_excess"])
    for k, s in enumerate(finals):
        ax_p.axvline(s, color="C3", lw=0.6, alpha=0.6,
                     label="final avalanches (strength to loss of conduction), left out (%d)" % len(finals)
                     if k == 0 else None)
    ax_p.set_xlabel("avalanche size s (fuses broken at one load)")
    ax_p.set_ylabel("P(s)   (P(s) ~ $s^{-τ}$)")
    legend_above(ax_p)

    scan = numbers["scan"]
    smins = np.array([r["s_min"] for r in scan])
    alphas = np.array([r["exponent"] for r in scan], dtype=float)
    errors = np.array([r["fisher_error"] for r in scan], dtype=float)
    ks = np.array([r["ks"] for r in scan], dtype=float)
    # Inset: tau against the cut-off, where the steep small-s regime pulls it; placed where
    # it covers no bin, no fitted line and no final avalanche.
    for law in d["laws"] + d["alternatives"]:
        lx, ly = along(law["x"], law["y"])
        drawn_x.append(lx)
        drawn_y.append(ly)
    xs, ys = np.concatenate(drawn_x), np.concatenate(drawn_y)
    finite = np.isfinite(ys) & (ys > 0)
    inset = ax_p.inset_axes(free_place(ax_p, xs[finite], ys[finite], finals))
    inset.errorbar(smins, alphas, yerr=errors, fmt="s", ms=2, lw=0.8, color="C1")
    inset.axvline(smin, color="k", ls=":", lw=0.8)
    if fixed is not None:
        inset.axvline(fixed["s_min"], color="C5", ls="--", lw=0.8)
    inset.set_xscale("log")
    plain_log_ticks(inset.xaxis, locator=ticker.LogLocator(subs=(1.0, 2.0, 5.0)))
    inset.set_xlabel("$s_{min}$", fontsize=7, labelpad=1)
    inset.set_ylabel("τ", fontsize=7, labelpad=1)
    inset.tick_params(labelsize=6)

    ax_ks.plot(smins, ks, "o-", ms=3, color="C0")
    ax_ks.axvline(smin, color="k", ls=":", lw=1, label="CSN cut-off %d" % smin)
    if fixed is not None:
        ax_ks.axvline(fixed["s_min"], color="C5", ls="--", lw=1, label="fixed cut-off %d (%s)" % (
            fixed["s_min"], "given" if numbers["fixed_s_min_rule"] == "given"
            else "τ stable within its error up to %d sizes left" % avalanche_stats.FIXED_TOP_TAIL))
    ax_ks.set_xscale("log")
    plain_log_ticks(ax_ks.xaxis, smins if len(smins) <= 8 else None, ticker.LogLocator(subs=(1.0, 2.0, 5.0)))
    ax_ks.set_xlabel("lower cut-off $s_{min}$")
    ax_ks.set_ylabel("Kolmogorov-Smirnov distance")
    twin = colour_keyed_twin(ax_ks, "C0", "C1")
    twin.plot(smins, alphas, "s-", ms=3, color="C1")
    twin.fill_between(smins, alphas - errors, alphas + errors, color="C1", alpha=0.2, lw=0)
    twin.set_ylabel("exponent τ fitted above $s_{min}$ (band: Fisher error)")
    legend_above(ax_ks, title="cut-off at the smallest distance (Clauset, Shalizi, Newman)")

    windows = numbers["windows"]
    x = np.arange(len(windows))
    taus = np.array([w["exponent"] for w in windows], dtype=float)
    errs = np.array([w["fisher_error"] for w in windows], dtype=float)
    exponent = numbers["exponent"]
    ax_w.axhline(exponent["value"], color="C1", lw=1, ls="--" if exponent["rejected"] else "-",
                 label="all loads: τ = %.3f" % exponent["value"])
    ax_w.errorbar(x, taus, yerr=np.where(np.isfinite(errs), errs, 0), fmt="o", color="C0", capsize=3,
                  label="effective τ in the window\n(each from its own $s_{min}$; Fisher error)")
    ax_w.set_xticks(x)
    ax_w.set_xticklabels(["%s\nn=%d\n$s_{min}$=%s" % (w["label"].replace("V/V_peak ", "").replace(
        load_windows.AFTER, "after the\npeak: the\nfinal's runs"), w["avalanches"],
        w["s_min"] if w["s_min"] is not None else "–") for w in windows], fontsize=8)
    ax_w.set_xlim(-0.5, len(windows) - 0.5)
    ax_w.set_xlabel("V/V_peak at the avalanche's start")
    ax_w.set_ylabel("exponent τ")
    legend_above(ax_w)
    figure_style.set_title(fig, d["title"])
    fig.tight_layout()
    return fig


def smin_ladder(scan, chosen):
    """The cut-offs the printed table shows: 1, 2, 3, 4, 6, 8, 12, 16, ... and the chosen ones."""
    ladder = {1, 2, 3, 4, 5, 6, 8}
    v = 8
    while v < 10 ** 7:
        ladder.update({int(v * 1.5), v * 2})
        v *= 2
    return [r for r in scan if r["s_min"] in ladder or r["s_min"] in chosen]


def exponent_line(name, e):
    flag = e["flag"]
    return ("%s: exponent %.6g from s_min %d (%d sizes above), error %.3g (bootstrap over curves, %d replicates),"
            " %.3g (Fisher); goodness of fit p %.3g (indicative, %d replicates): %s"
            % (name, e["value"], e["s_min"], e["sizes_above"], e["error_bootstrap_over_curves"],
               e["bootstrap_replicates"], e["error_fisher"], e["p_indicative"], e["gof_replicates"],
               flag.upper() if flag in ("rejected", "at bound") else flag))


def text(numbers):
    ex, sm, finals, fixed = numbers["exponent"], numbers["s_min"], numbers["finals"], numbers["exponent_fixed"]
    lines = ["avalanches %d from %d curves, largest %d" % (numbers["avalanches"], numbers["n"], numbers["largest"])]
    if finals:
        lines.append("final avalanches %d (left out): mean %.6g, smallest %d, largest %d"
                     % (len(finals), np.mean(finals), min(finals), max(finals)))
        lines.append("final avalanche: every break from the run at the strength to the loss of conduction; in %d"
                     " curves the largest run is elsewhere" % numbers["largest_run_elsewhere"])
    lines.append("exponent %.6g +- %.3g (Fisher), +- %.3g (%d bootstrap samples over avalanches); s_min %d +- %.3g,"
                 " %d sizes above" % (ex["value"], ex["fisher_error"], ex["bootstrap_error"], ex["bootstrap"],
                                      sm["value"], sm["bootstrap_error"], sm["sizes_above"]))
    lines.append(exponent_line("CSN cut-off", numbers["exponent_csn"]))
    if fixed is not None:
        lines.append(exponent_line("fixed cut-off (%s)" % numbers["fixed_s_min_rule"], fixed))
    else:
        lines.append("fixed cut-off: none (no cut-off leaves %d sizes)" % avalanche_stats.FIXED_TOP_TAIL)
    wf = numbers["with_final"]
    lines.append(exponent_line("with the final avalanches, CSN cut-off", wf["exponent_csn"]))
    if wf["exponent_fixed"] is not None:
        lines.append(exponent_line("with the final avalanches, fixed cut-off", wf["exponent_fixed"]))
    bound = numbers["alpha_bound"]
    if bound["reached_at"]:
        lines.append("exponent bound %g reached at cut-offs %s%s" % (
            bound["high"], " ".join(str(c) for c in bound["reached_at"]),
            " (the chosen one: the exponent is a bound)" if bound["chosen_at_bound"] else ""))
    gof = numbers["goodness_of_fit"]
    if gof is not None:
        lines.append("goodness of fit: KS distance %.4g, p %.3g (%d semi-parametric bootstrap replicates, seed %d): %s"
                     % (gof["ks"], gof["p"], gof["replicates"], gof["seed"],
                        "the power law is REJECTED (p <= %g)" % gof["reject_below_or_at"] if gof["rejected"]
                        else "the power law is not rejected (p > %g)" % gof["reject_below_or_at"]))
        lines.append("  the p is indicative: the synthetic avalanches are independent, those of one curve are not,"
                     " and with many avalanches any small departure rejects")
    for c in numbers["alternatives"]:
        law = c["parameters"]
        words = ("exponent %.4g, cutoff rate %.3g" % (law["exponent"], law["rate"]) if c["name"] == "exponential cutoff"
                 else "mu %.4g, sigma %.4g%s" % (law["mu"], law["sigma"], lognormal_limit(law["sigma"])))
        lines.append("against %s (%s): R %.4g (< 0 favours the %s), p %.3g (%s): %s"
                     % (c["name"], words, c["R"] if abs(c["R"]) > 1e-6 else 0.0, c["name"], c["p"],
                        "nested likelihood ratio" if c["name"] == "exponential cutoff" else "Vuong", c["verdict"]))
    scan = numbers["scan"]
    chosen = {sm["value"]} | ({fixed["s_min"]} if fixed is not None else set())
    lines.append("exponent against s_min (%d candidates):" % len(scan))
    for r in smin_ladder(scan, chosen):
        lines.append("  s_min %d: exponent %.4g +- %.3g, %d sizes, KS distance %.4g%s%s"
                     % (r["s_min"], r["exponent"], r["fisher_error"], r["sizes_above"], r["ks"],
                        "  (CSN)" if r["s_min"] == sm["value"] else "",
                        "  (fixed)" if fixed is not None and r["s_min"] == fixed["s_min"] else ""))
    if math.isfinite(numbers["tail_excess"]):
        lines.append("largest sizes (last three occupied bins) %.3g times the fitted probability"
                     % numbers["tail_excess"])
    for w in numbers["windows"]:
        lines.append("window %s: %d avalanches, %d from its s_min %s, exponent %.4g +- %.3g%s"
                     % (w["label"], w["avalanches"], w["sizes_above"], w["s_min"] if w["s_min"] is not None else "-",
                        w["exponent"], w["fisher_error"], " (at the bound)" if w["at_bound"] else ""))
    return lines + ["picture %s" % numbers["picture"]]
