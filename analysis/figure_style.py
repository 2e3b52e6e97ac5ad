"""What every picture shares: a title naming the lattice and the sample size, colours that
stay distinct for any number of curves, and saving with the title in the PNG's metadata."""
import matplotlib
from matplotlib import cm, colors

FIELDS = ("steps", "type", "weik", "precr")


def _values(text):
    return ", ".join("%g" % v if isinstance(v, float) else str(v) for v in text)


def lattice_words(lattices):
    """"steps 4, type s, weik 4, precr 0" for Lattice objects; a field with several values
    lists them ("steps 2-5" for a run of sizes), an unknown one reads "?"."""
    words = []
    for k, field in enumerate(FIELDS):
        values = sorted({lat.key()[k] for lat in lattices}, key=lambda v: (v is None, str(v) if v is None else v))
        known = [v for v in values if v is not None]
        if not known:
            text = "?"
        elif field == "steps" and len(known) > 2 and known == list(range(known[0], known[-1] + 1)):
            text = "%d-%d" % (known[0], known[-1])
        else:
            text = _values(known) + (", ?" if len(known) < len(values) else "")
        words.append("%s %s" % (field, text))
    return ", ".join(words)


def title(what, lattices, n, unit="curves"):
    """The figure's title line: what it shows, the lattice and n."""
    return "%s — %s; n = %d %s" % (what, lattice_words(lattices), n, unit)


def set_title(fig, text):
    fig.suptitle(text, fontsize=10)
    return text


def curve_colours(n):
    """n colours: the ten distinct standard ones up to ten curves, else evenly along a
    perceptually ordered colour map (neighbours in the catalogue get neighbouring colours)."""
    if n <= 10:
        return [colors.to_rgba("C%d" % k) for k in range(n)], None
    cmap = matplotlib.colormaps["viridis"]
    norm = colors.Normalize(vmin=0, vmax=n - 1)
    return [cmap(norm(k)) for k in range(n)], cm.ScalarMappable(norm=norm, cmap=cmap)


def save(fig, path, dpi):
    """Saves with the title in the PNG metadata (key Title), where a reader can check it."""
    text = fig._suptitle.get_text() if fig._suptitle is not None else ""
    fig.savefig(path, dpi=dpi, metadata={"Title": text})
