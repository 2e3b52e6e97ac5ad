"""latplot size: strength and toughness against the side L, the size-effect laws fitted
and judged, the per-size Weibull moduli; types side by side and compared at each side."""
import math
import sys
import textwrap

import matplotlib
import matplotlib.pyplot as plt
import numpy as np

from analysis import figure_style
from analysis import run_files
from analysis import size_effect
from analysis.figure_axes import legend_above, plain_log_ticks
from analysis.figure_numbers import DRAWING, lattice_json, plain
from analysis.size_distribution import interval_json
from analysis.size_study import VERDICT_RULE, size_groups, type_comparisons

FORM_STYLES = {"power law": ("-", "o"), "log law": ("--", "s"), "power law with asymptote": (":", "^"),
               "log law with 1/L": ("-.", "v")}


def _fit_json(fit):
    return {"name": fit.form.name, "formula": fit.form.formula,
            "parameters": {p: {"value": v, "error": e} for p, v, e in zip(fit.form.params, fit.values, fit.errors)},
            "chi2": fit.chi2, "dof": fit.dof, "reduced_chi2": fit.reduced_chi2, "p": fit.p_value,
            "residuals": fit.residuals, "degenerate": fit.degenerate}


def analysis_json(an):
    """The size analysis's numbers (verdicts, fits, robustness) as JSON-ready data."""
    return {
        "fits": [_fit_json(f) for f in an.fits or []],
        "lower_chi2": an.better.form.name if an.better else None,
        "verdict": an.verdict, "verdict_plain": an.plain_verdict, "not_robust_because": an.not_robust_because or None,
        "delta_chi2": an.delta_chi2,
        "criterion": {"delta_chi2": size_effect.DELTA_CHI2, "p": size_effect.P_ACCEPT,
                      "robust_share": size_effect.ROBUST_SHARE},
        "leave_one_out": [{"L_left_out": L, "delta_chi2": d, "verdict": v} for L, d, v in an.leave_one_out],
        "bootstrap": {"replicates": an.bootstrap, "verdict_shares": an.verdict_shares},
        "corrected": None if an.corrected is None else {
            "verdict": an.corrected.verdict,
            "forms": [{"name": f.form.name, "parent": size_effect.PARENT[f.form.name],
                       "delta_chi2_against_parent": an.corrected.correction[f.form.name][0],
                       "correction_resolved": an.corrected.correction[f.form.name][1]} for f in an.corrected.fits]},
    }


def size_json(study, seed):
    an = study.analysis
    sizes = []
    for k, (s, L, summary) in enumerate(zip(study.steps, study.L, study.summary)):
        ta, tv = study.toughness["per area"][k], study.toughness["per volume"][k]
        w = study.weibull.get(s)
        sizes.append({"steps": s, "L": L, "n": summary.n,
                      "strength_per_area": {"mean": summary.mean, "standard_error": summary.standard_error,
                                            "standard_error_spread": an.se_spread[k]},
                      "weibull_m": interval_json(w.m, w.m_interval) if w else None,
                      "toughness_per_area": {"mean": ta.mean, "standard_error": ta.standard_error},
                      "toughness_per_volume": {"mean": tv.mean, "standard_error": tv.standard_error}})
    out = {"lattice": lattice_json(study.lattice_list), "n": sum(s.n for s in study.summary), "sizes": sizes}
    out.update(analysis_json(an))
    out["bootstrap"]["seed"] = seed
    out["smallest_left_out"] = None
    if an.smallest_left_out is not None:
        out["smallest_left_out"] = dict(analysis_json(an.smallest_left_out), L_left_out=float(np.min(study.L)))
    out["joint"] = study.joint.json() if study.joint is not None else None
    key = next(iter(study.lattices)) if len(study.lattices) == 1 else (None, None, None)
    out.update({"type": key[0], "weik": key[1], "precr": key[2]})
    return out


def _group_drawing(st, curve):
    """What the picture and the printed lines need of one study beyond its JSON."""
    return {"name": st.name, "L": st.L, "mean": st.mean, "se": st.se, "usable": st.usable, "verdict": st.verdict,
            "fits": [{"name": f.form.name, "tex": f.form.tex, "symbols": f.form.symbols, "values": f.values,
                      "on_curve": f(curve), "described": f.describe()} for f in st.fits or []],
            "correction_order": list(st.analysis.corrected.correction) if st.analysis.corrected else [],
            "modulus_on_curve": st.joint.modulus(curve) if st.joint is not None else None,
            "verdict_words": st.verdict_words()}


def numbers(studies, comparisons=(), seed=1, picture=None):
    """studies: SizeStudy each (one per type); comparisons: type_comparison results between them."""
    groups = [size_json(st, seed) for st in studies]
    top = dict(groups[0]) if len(groups) == 1 else {
        "lattice": lattice_json([lat for st in studies for lat in st.lattice_list]),
        "n": sum(g["n"] for g in groups)}
    drawn = [st for st in studies if st.steps]
    lo = min(st.L.min() for st in drawn) if drawn else 1.0
    hi = max(st.L.max() for st in drawn) if drawn else 1.0
    curve = np.geomspace(lo * 0.9, hi * 1.1, 100)
    lattices = [lat for st in studies for lat in st.lattice_list]
    title = figure_style.title("size effect", lattices or [run_files.Lattice()],
                               sum(s.n for st in studies for s in st.summary))
    top.update({"groups": groups, "comparisons": [c.json() for c in comparisons],
                "comparison_sentences": [c.sentence() for c in comparisons], "picture": picture,
                DRAWING: {"curve": curve, "groups": [_group_drawing(st, curve) for st in studies], "title": title}})
    return plain(top)


def compute(args):
    studies = size_groups(args.folders, args)
    if not any(st.steps for st in studies):
        raise ValueError("no finished curve in %s" % " ".join(args.folders))
    comparisons = type_comparisons(studies, args.permutations) if len(studies) > 1 else []
    for st in studies:
        if st.duplicates:
            print("latplot size: %d duplicate networks left out" % st.duplicates, file=sys.stderr)
    return numbers(studies, comparisons, args.seed, args.output)


def _size_axis(a, group, spread=None):
    steps = [s["steps"] for s in group["sizes"]]
    Ls = [s["L"] for s in group["sizes"]]
    a.set_xscale("log", base=2)
    a.set_xticks(Ls)
    a.set_xticklabels(["%d\nn=%d" % (L, s["n"]) + ("\nse ±%.0f%%" % (100 * e) if spread is not None
                                                   and math.isfinite(e) else "")
                       for L, s, e in zip(Ls, group["sizes"], spread if spread is not None else Ls)])
    a.minorticks_off()
    a.set_xlabel(("side L (steps %d to %d; n: curves)" % (steps[0], steps[-1]) if len(steps) > 1 else "side L")
                 + ("\nse ±: bootstrap uncertainty of the standard error" if spread is not None else ""))


def _all_sizes_axis(a, groups):
    """The side axis of several lattices: every side once, the curves per lattice listed."""
    if len(groups) == 1:
        _size_axis(a, groups[0])
        return
    Ls = sorted({float(s["L"]) for g in groups for s in g["sizes"]})
    a.set_xscale("log", base=2)
    a.set_xticks(Ls)
    a.set_xticklabels(["%d" % L for L in Ls])
    a.minorticks_off()
    a.set_xlabel("side L")


def draw(numbers):
    d = numbers[DRAWING]
    groups = numbers["groups"]
    several = len(groups) > 1
    has_fits = any(g["fits"] for g in groups)
    curve = np.asarray(d["curve"], dtype=float)
    fig = plt.figure(figsize=(17, 10.5))
    grid = fig.add_gridspec(2, 3, width_ratios=[3, 2, 2])
    ax = fig.add_subplot(grid[0, 0:2] if not has_fits else grid[0, 0])
    ax_r = fig.add_subplot(grid[0, 1]) if has_fits else None
    ax_m = fig.add_subplot(grid[0, 2])
    ax_ta, ax_tv = fig.add_subplot(grid[1, 0]), fig.add_subplot(grid[1, 1])
    ax_c = fig.add_subplot(grid[1, 2])  # the joint fits' words and the comparisons
    residual_lim = 2.0
    for g, (group, gd) in enumerate(zip(groups, d["groups"])):
        base = "C%d" % (g % 10) if several else "k"
        offset = 1.0 + 0.02 * (g - (len(groups) - 1) / 2.0)
        name = gd["name"]
        L, se = np.asarray(gd["L"], dtype=float), np.asarray(gd["se"], dtype=float)
        ax.errorbar(L * offset, gd["mean"], yerr=np.where(np.isfinite(se), se, 0), fmt="o", color=base,
                    capsize=3, label=("%s: " % name if several else "") + "mean ± standard error")
        for k, (fit, fj) in enumerate(zip(gd["fits"], group["fits"])):
            ls, marker = FORM_STYLES[fit["name"]]
            colour = base if several else "C%d" % k
            params = "" if several else ": " + ", ".join("%s = %.3g" % (p, v)
                                                         for p, v in zip(fit["symbols"], fit["values"]))
            ax.plot(curve, fit["on_curve"], color=colour, ls=ls, lw=1.0,
                    label="%s%s %s%s, reduced χ² %.2g, p %.2g%s"
                    % ("%s: " % name if several else "", fit["name"], fit["tex"], params, fj["reduced_chi2"],
                       fj["p"], " (preferred)" if fit["name"] == gd["verdict"] else ""))
            residuals = np.asarray(fj["residuals"], dtype=float)
            ax_r.plot(L[np.asarray(gd["usable"], dtype=bool)] * (offset + 0.015 * (k - 1.5)), residuals,
                      marker=marker, ls="none", color=colour, label=None if several else fit["name"])
            residual_lim = max(residual_lim, 1.15 * float(np.abs(residuals).max()))
        # The per-size Weibull moduli: a weakest-link law would have one at every size.
        moduli = [s for s in group["sizes"] if s["weibull_m"] is not None]
        if moduli:
            Ls = np.array([s["L"] for s in moduli])
            m = np.array([s["weibull_m"]["value"] for s in moduli])
            low = np.array([s["weibull_m"]["low"] for s in moduli])
            high = np.array([s["weibull_m"]["high"] for s in moduli])
            ax_m.errorbar(Ls * offset, m, yerr=[m - low, high - m], fmt="o", color=base if several else "C0",
                          capsize=3, label=("%s: " % name if several else "") + "per size, 95 % interval")
        joint = group["joint"]
        if joint is not None:
            ax_m.plot(curve, gd["modulus_on_curve"], color=base if several else "C1", lw=1,
                      label=("%s: " % name if several else "") + "joint Weibull m ∝ $L^{%.2f}$%s" % (
                          joint["modulus_exponent"],
                          " (no weakest link)" if joint["weakest_link_ruled_out"] else ""))
        for a, key, colour in ((ax_ta, "toughness_per_area", "C4"), (ax_tv, "toughness_per_volume", "C5")):
            mean = np.array([s[key]["mean"] for s in group["sizes"]], dtype=float)
            tse = np.array([s[key]["standard_error"] for s in group["sizes"]], dtype=float)
            a.errorbar(L * offset, mean, yerr=np.where(np.isfinite(tse), tse, 0), fmt="o-",
                       color=base if several else colour, capsize=3,
                       label=("%s: " % name if several else "") + "mean ± standard error")
    if ax_r is not None:
        ax_r.axhline(0, color="k", lw=0.8)
        ax_r.axhspan(-1, 1, color="0.9", zorder=0)
        if several:
            # Marker: the form; colour: the lattice.
            handles = [matplotlib.lines.Line2D([], [], marker=FORM_STYLES[f["name"]][1], ls="none", color="0.3",
                                               label=f["name"]) for f in next(g["fits"] for g in groups if g["fits"])]
            handles += [matplotlib.lines.Line2D([], [], marker="s", ls="none", color="C%d" % (g % 10),
                                                label=gd["name"]) for g, gd in enumerate(d["groups"])]
            legend_above(ax_r, handles=handles, ncol=2)
        else:
            legend_above(ax_r, ncol=2)
        ax_r.set_ylim(-residual_lim, residual_lim)
        ax_r.set_ylabel("residual (standard errors)")
    for a in (ax, ax_r, ax_ta, ax_tv, ax_m):
        if a is not None:
            _all_sizes_axis(a, groups)
    if not several:
        # How uncertain each standard error is.
        _size_axis(ax, groups[0], [s["strength_per_area"]["standard_error_spread"] for s in groups[0]["sizes"]])
    ax.set_yscale("log")
    plain_log_ticks(ax.yaxis)
    ax.set_ylabel("strength per area (current / L²)")
    legend_above(ax)
    ax_m.set_yscale("log")
    plain_log_ticks(ax_m.yaxis)
    ax_m.set_ylabel("Weibull modulus m of the strength per area")
    legend_above(ax_m)
    for a, label in ((ax_ta, "toughness per area (energy / L²)"),
                     (ax_tv, "toughness per volume (energy / interior nodes:\nthe 2·steps·L² between the buses)")):
        a.set_yscale("log")
        plain_log_ticks(a.yaxis)
        a.set_ylabel(label)
        legend_above(a)
    ax_c.axis("off")
    lines = [VERDICT_RULE] + [gd["verdict_words"] for gd in d["groups"]]
    for group, gd in zip(groups, d["groups"]):
        if group["joint"] is not None:
            lines.append(("%s: " % gd["name"] if several else "") + group["joint"]["words"])
    lines += numbers["comparison_sentences"]
    ax_c.text(0.0, 1.0, "\n\n".join(textwrap.fill(t, 70) for t in lines), va="top", ha="left", fontsize=7,
              transform=ax_c.transAxes)
    figure_style.set_title(fig, d["title"])
    fig.tight_layout()
    return fig


def _group_text(g, gd):
    prefix = "%s: " % gd["name"] if gd["name"] else ""
    lines = []
    replicates = g["bootstrap"]["replicates"]
    for s in g["sizes"]:
        strength, ta, tv = s["strength_per_area"], s["toughness_per_area"], s["toughness_per_volume"]
        at = "%ssteps %d L %d: " % (prefix, s["steps"], s["L"])
        lines.append(at + "n %d, mean strength per area %.6g, standard error %.3g"
                     % (s["n"], strength["mean"], strength["standard_error"]))
        lines.append(at + "toughness per area %.6g +- %.3g, per volume (interior nodes) %.6g +- %.3g"
                     % (ta["mean"], ta["standard_error"], tv["mean"], tv["standard_error"]))
        if math.isfinite(strength["standard_error_spread"]):
            lines.append(at + "standard error uncertain by %.0f %% (%d bootstrap replicates over the curves)"
                         % (100 * strength["standard_error_spread"], replicates))
        if s["weibull_m"] is not None:
            w = s["weibull_m"]
            lines.append(at + "Weibull modulus %.4g [%.4g, %.4g]" % (w["value"], w["low"], w["high"]))
    if not g["fits"]:
        return lines + [prefix + "no fits: they need three sizes with two finished curves each"]
    for fit, fj in zip(gd["fits"], g["fits"]):
        lines.append(prefix + fit["described"])
        lines.append("  residuals (standard errors): %s" % " ".join("%.3g" % r for r in fj["residuals"]))
    rule = g["criterion"]
    lines.append("%slower chi2: %s; plain verdict: %s (delta chi2 %.3g; a law is preferred when delta chi2 >= %g"
                 " and its p >= %g)" % (prefix, g["lower_chi2"], g["verdict_plain"], g["delta_chi2"],
                                        rule["delta_chi2"], rule["p"]))
    for left in g["leave_one_out"]:
        lines.append("  without L %d: delta chi2 %.3g, verdict: %s"
                     % (left["L_left_out"], left["delta_chi2"], left["verdict"]))
    shares = g["bootstrap"]["verdict_shares"]
    if shares:
        lines.append("  verdict over %d bootstrap replicates: %s" % (replicates, ", ".join(
            "%s %.2f" % kv for kv in sorted(shares.items(), key=lambda kv: -kv[1]))))
    lines.append("%sverdict: %s%s" % (prefix, g["verdict"],
                                      " (%s)" % g["not_robust_because"] if g["not_robust_because"] else ""))
    if g["corrected"] is not None:
        forms = {f["name"]: f for f in g["corrected"]["forms"]}
        lines.append("%sthree-parameter verdict: %s; %s" % (prefix, g["corrected"]["verdict"], "; ".join(
            "%s: delta chi2 %.3g against the %s, correction %s" % (
                name, forms[name]["delta_chi2_against_parent"], forms[name]["parent"],
                "resolved" if forms[name]["correction_resolved"] else "not resolved")
            for name in gd["correction_order"])))
    elif len(g["sizes"]) < size_effect.THREE_PARAMETER_SIZES:
        lines.append("%sthree-parameter forms not fitted: %d sizes, they need %d"
                     % (prefix, len(g["sizes"]), size_effect.THREE_PARAMETER_SIZES))
    small = g["smallest_left_out"]
    if small is not None and small["fits"]:
        lines.append("%swithout the smallest size L %d: verdict %s (plain %s, delta chi2 %.3g)"
                     % (prefix, small["L_left_out"], small["verdict"], small["verdict_plain"], small["delta_chi2"]))
    if g["joint"] is not None:
        lines.append(prefix + g["joint"]["words"])
    return lines


def text(numbers):
    lines = [line for g, gd in zip(numbers["groups"], numbers[DRAWING]["groups"]) for line in _group_text(g, gd)]
    return lines + numbers["comparison_sentences"] + ["picture %s" % numbers["picture"]]
