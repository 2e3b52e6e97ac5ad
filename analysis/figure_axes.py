"""Axis helpers every latplot picture uses: legends above the plot, a colour-keyed second
y-axis, plain numbers on log axes."""
from matplotlib import ticker


def colour_keyed_twin(ax, colour_left, colour_right):
    """A second y-axis on ax; each axis, its ticks and its label take its curve's colour."""
    twin = ax.twinx()
    for axis, colour, side in ((ax, colour_left, "left"), (twin, colour_right, "right")):
        axis.tick_params(axis="y", colors=colour)
        axis.yaxis.label.set_color(colour)
        axis.spines[side].set_color(colour)
    twin.spines["left"].set_visible(False)
    return twin


def legend_above(ax, **kw):
    """A legend above the plotting area: it never covers a bar, a point or a curve."""
    kw.setdefault("ncol", 1)
    return ax.legend(loc="lower center", bbox_to_anchor=(0.5, 1.0), fontsize=8, frameon=False, **kw)


def plain_log_ticks(axis, at=None, locator=None):
    """Numbers as numbers on a log axis (0.5, not 5x10^-1), at the given places if any."""
    if at is not None:
        axis.set_ticks(at)
    else:
        axis.set_major_locator(locator or ticker.MaxNLocator(6))  # also within less than a decade
    axis.set_major_formatter(ticker.FuncFormatter(lambda v, _: "%g" % v))
    axis.set_minor_formatter(ticker.NullFormatter())
