"""A sphinx-gallery image scraper for the figures the package returns.

`Result.plot()` builds a matplotlib Figure of its own, never registered with
pyplot (so a script's pyplot state is left alone), which the gallery's
matplotlib scraper does not see. This scraper shows every such Figure that
a code block's globals hold and that no earlier block showed."""

import weakref

_shown = weakref.WeakSet()


def scrape_returned_figures(block, block_vars, gallery_conf):
    from matplotlib.figure import Figure
    from sphinx_gallery.scrapers import figure_rst

    paths = []
    for value in list(block_vars["example_globals"].values()):
        if isinstance(value, Figure) and value.canvas.manager is None and value not in _shown:
            _shown.add(value)
            path = next(block_vars["image_path_iterator"])
            value.savefig(path, dpi=90)
            paths.append(path)
    return figure_rst(paths, gallery_conf["src_dir"])
