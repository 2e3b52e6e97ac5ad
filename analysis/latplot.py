"""Pictures of a fracture study, drawn to PNG (headless).

  latplot.py curves SOURCE -o curves.png             IV curves, envelopes, strength points
  latplot.py damage EDGELIST BROKEN -o damage.png    where and when the fuses broke
                                                     [--nxy N] [--iv IV]
  latplot.py damage-ensemble FOLDER -o d.png         the damage of every finished network
  latplot.py strength SOURCE... -o strength.png      strengths on Weibull and Gumbel paper
                                                     [--sizes FOLDER...]
  latplot.py avalanches SOURCE... -o avalanches.png  burst sizes, their power law and its tests
  latplot.py size FOLDER... -o size.png              strength and toughness against the side L;
                                                     types side by side and compared

Each command is a module analysis/figure_<command>.py: compute(args) returns its numbers as
one dict of plain data, draw(numbers) the picture, text(numbers) the printed lines; the
--json is written from the same dict (figure_numbers.emit).

A SOURCE is a catalogue or a study folder (see curve_table.py). strength, avalanches and
size take the finished curves only and say on standard error how many they left out.
Every command prints the numbers it plots, so a picture can be checked by reading them;
every picture's title names the lattice (steps, type, weik, precr) and n, and the PNG keeps
the title in its metadata (key Title).

--json FILE (every command) writes the printed numbers as one JSON object; nan is null.
Every object has "command", "picture", "lattice" (steps, type, weik, precr: each the sorted
list of its distinct values, null where not known) and "n" (curves; 1 for damage). An
estimate with an interval is {"value", "low", "high"}. An exponent E is {value, s_min,
sizes_above, error_fisher, error_bootstrap_over_curves, s_min_bootstrap_over_curves,
bootstrap_replicates, p_indicative, gof_replicates, rejected, at_bound, flag}, flag one of
"rejected", "at bound", "not tested", "not rejected". Further keys by command:
  curves      curves: [{name, strength, peak_voltage}]
  damage      network, in_plane (per layer), vertical (per pair of layers), broken, links,
              largest_crack_at_end, broken_at_peak, largest_crack_at_peak
  damage-ensemble  networks, missing, steps, interface, share_before_peak, broken,
              broken_at_peak, largest_cluster_at_peak (each {mean, sd, values}),
              post_peak_profile: [{height, vertical, mean, sd, crossing_networks}]
  strength    quantity, mean, replicates,
              weibull: {m, scale, m_unbiased (intervals), unbiasing_factor, anderson_darling, p},
              gumbel: {location, scale (intervals), anderson_darling, p},
              joint (with --sizes; as size's joint, else null)
  avalanches  avalanches, largest, finals (sizes left out), largest_run_elsewhere,
              exponent_csn: E, exponent_fixed: E or null, fixed_s_min_rule ("stable", "given"),
              with_final: {exponent_csn: E, exponent_fixed: E, avalanches},
              alpha_bound: {high, reached_at, chosen_at_bound},
              exponent: {value, fisher_error, bootstrap_error (over single avalanches; replaced
              by exponent_csn.error_bootstrap_over_curves), bootstrap, error_fisher,
              error_bootstrap_over_curves, rejected, at_bound, flag},
              s_min: {value, bootstrap_error, sizes_above},
              goodness_of_fit: {ks, p, replicates, dropped, seed, rejected, reject_below_or_at,
              indicative},
              alternatives: [{name, R, p, verdict, parameters}] (R < 0 favours the alternative),
              scan: [{s_min, exponent, fisher_error, sizes_above, ks, at_bound}],
              windows: [{label, avalanches, s_min, sizes_above, exponent, fisher_error, at_bound}]
  size        groups: [one object per type, as below, with type, weik, precr]; with one type
              its keys are also at the top. comparisons: [{type_a, type_b, L, n_a, n_b, mean_a,
              mean_b, sd_a, sd_b, difference, difference_low, difference_high, welch_dof, p,
              holm_p, difference_per_cent_of_b, difference_per_cent_low, difference_per_cent_high,
              anderson_darling_ksample, anderson_darling_p, anderson_darling_holm_p,
              weibull_m_ratio, weibull_m_ratio_low, weibull_m_ratio_high, resolved, stronger,
              resolve_per_cent, networks_to_resolve, sentence}], comparison_sentences.
              Per type: sizes: [{steps, L, n, strength_per_area: {mean, standard_error,
              standard_error_spread}, weibull_m, toughness_per_area: {mean, standard_error},
              toughness_per_volume: {mean, standard_error}}],
              fits: [{name, formula, parameters: {P: {value, error}}, chi2, dof, reduced_chi2, p,
              residuals}], lower_chi2, verdict (robust), verdict_plain, not_robust_because,
              delta_chi2, criterion: {delta_chi2, p, robust_share},
              leave_one_out: [{L_left_out, delta_chi2, verdict}],
              bootstrap: {replicates, seed, verdict_shares},
              corrected: {verdict, forms: [{name, parent, delta_chi2_against_parent,
              correction_resolved}]} or null, smallest_left_out (the same keys without the
              smallest size, with L_left_out) or null,
              joint: {weibull, weibull_one_modulus, gumbel ({name, parameters, loglik, aic}),
              centre_ln_L, modulus_exponent, one_modulus_p, weakest_link_ruled_out,
              loglik_weibull_minus_gumbel, preferred, words, per_size: [{L, m, n}]} or null
"""
if not __package__:  # started as a file: make sure the repository's package is the one imported
    import _entry
    _entry.need_repository(__file__)

import argparse
import sys

import matplotlib

matplotlib.use("Agg")

from analysis import avalanche_stats  # noqa: E402
from analysis import figure_avalanches  # noqa: E402
from analysis import figure_curves  # noqa: E402
from analysis import figure_damage  # noqa: E402
from analysis import figure_damage_ensemble  # noqa: E402
from analysis import figure_size  # noqa: E402
from analysis import figure_strength  # noqa: E402
from analysis import figure_style  # noqa: E402
from analysis import power_law  # noqa: E402
from analysis.figure_numbers import emit  # noqa: E402


def run(figure, args):
    """One figure: its numbers computed, drawn, saved, then printed (and written as JSON)."""
    numbers = figure.compute(args)
    fig = figure.draw(numbers)
    figure_style.save(fig, args.output, args.dpi)
    emit(numbers, figure.text(numbers), args)


def parser():
    """The command line: each command's options, and its figure module as `figure`."""
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--dpi", type=int, default=100)
    sub = p.add_subparsers(dest="command", required=True)
    c = sub.add_parser("curves")
    c.add_argument("catalogue", metavar="SOURCE", help="a catalogue or a study folder")
    c.add_argument("-o", "--output", default="curves.png")
    c.set_defaults(figure=figure_curves)
    d = sub.add_parser("damage")
    d.add_argument("edgelist", help="the network's edge list (kept as .gz in its place: read from that)")
    d.add_argument("broken")
    d.add_argument("--nxy", type=int, help="nodes per layer (default: derived from the edge list)")
    d.add_argument("--iv", help="the network's IV file: the load and the voltage against the damage")
    d.add_argument("-o", "--output", default="damage.png")
    d.set_defaults(figure=figure_damage)
    e = sub.add_parser("damage-ensemble")
    e.add_argument("folder", metavar="FOLDER", help="a study folder of one lattice")
    e.add_argument("-o", "--output", default="damage-ensemble.png")
    e.set_defaults(figure=figure_damage_ensemble)
    s = sub.add_parser("strength")
    s.add_argument("sources", nargs="+", metavar="SOURCE")
    s.add_argument("--all", action="store_true", help="every curve as read, finished or not")
    s.add_argument("--mixed", action="store_true", help="curves of different lattices")
    s.add_argument("--replicates", type=int, default=999, help="bootstrap replicates of the AD p-values")
    s.add_argument("--sizes", nargs="+", metavar="FOLDER", help="the folders of every size of this lattice: the"
                   " caption says what the joint size-scaled fits say (a weakest-link law ruled out or not)")
    s.add_argument("-o", "--output", default="strength.png")
    s.set_defaults(figure=figure_strength)
    a = sub.add_parser("avalanches")
    a.add_argument("sources", nargs="+", metavar="SOURCE")
    a.add_argument("--all", action="store_true", help="every curve as read, finished or not")
    a.add_argument("--mixed", action="store_true", help="curves of different lattices")
    a.add_argument("--min-tail", type=int, default=10, help="fewest sizes above a candidate cut-off")
    a.add_argument("--bootstrap", type=int, default=100, help="bootstrap replicates (over curves, and over avalanches)")
    a.add_argument("--gof-replicates", type=int, default=power_law.GOF_REPLICATES,
                   help="synthetic samples of the goodness of fit (0: none)")
    a.add_argument("--seed", type=int, default=1, help="seed of the bootstraps")
    a.add_argument("--smin", type=int, help="the fixed cut-off (default: the smallest from which τ stays within"
                   " its error up to the cut-off that leaves %d sizes)" % avalanche_stats.FIXED_TOP_TAIL)
    a.add_argument("-o", "--output", default="avalanches.png")
    a.set_defaults(figure=figure_avalanches)
    z = sub.add_parser("size")
    z.add_argument("folders", nargs="+", metavar="FOLDER")
    z.add_argument("--mixed", action="store_true", help="pool folders of different lattices (type, weik, precr) into"
                   " one sample; without it each lattice is fitted on its own and they are drawn together")
    z.add_argument("--all", action="store_true", help="every curve as read, finished or not")
    z.add_argument("--bootstrap", type=int, default=200, help="bootstrap replicates over the curves")
    z.add_argument("--seed", type=int, default=1, help="seed of the bootstrap")
    z.add_argument("--permutations", type=int, default=999,
                   help="permutations of the two-sample Anderson-Darling test between types")
    z.add_argument("-o", "--output", default="size.png")
    z.set_defaults(figure=figure_size)
    for command in (c, d, e, s, a, z):
        command.add_argument("--json", metavar="FILE", help="also write the printed numbers as JSON")
    return p


def main(argv=None):
    for stream in (sys.stdout, sys.stderr):  # paths that are not UTF-8 keep their bytes
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="surrogateescape")
    args = parser().parse_args(argv)
    try:
        run(args.figure, args)
    except (OSError, ValueError, ArithmeticError, RuntimeError) as err:  # RuntimeError: a fit that did not converge
        print("latplot: %s" % err, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
