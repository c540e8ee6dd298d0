"""Draws the benchmark's main figures from results.json (run by bench/run.py
in the benchmark virtualenv, which has matplotlib).

    python chart.py results.json results.png
"""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

COLOURS = {"kestro": "#d1495b", "limit": "#9e9e9e", "native": "#00798c", "python": "#edae49"}


def colour(row):
    if "kestro" in row["name"]:
        return COLOURS["kestro"]
    return COLOURS[row["group"]]


def main(source, target):
    results = json.load(open(source))
    panels = [(f"reading {name}", group["rows"]) for name, group in results["read"].items()]
    if results.get("copy"):
        rows = results["copy"]["rows"]
        plain = [r for r in rows if "gzip" not in r["name"]]
        gzip = [r for r in rows if "gzip" in r["name"]]
        panels += [(title, part) for title, part in (("writing plain copies of short.fq", plain),
                                                     ("writing gzip copies of short.fq", gzip)) if part]
    columns = 2
    rows_of_panels = (len(panels) + columns - 1) // columns
    height = max(len(rows) for _, rows in panels) * 0.28 + 1.2
    fig, axes = plt.subplots(rows_of_panels, columns, figsize=(13, height * rows_of_panels), squeeze=False)
    for ax, (title, rows) in zip(axes.flat, panels):
        rows = sorted(rows, key=lambda r: r["mb_per_s"])
        names = [r["name"] for r in rows]
        values = [r["mb_per_s"] for r in rows]
        bars = ax.barh(names, values, color=[colour(r) for r in rows])
        for bar, value in zip(bars, values):
            ax.text(bar.get_width(), bar.get_y() + bar.get_height() / 2, f" {value:.0f}",
                    va="center", fontsize=7)
        ax.set_title(title, fontsize=10)
        ax.set_xlabel("MB/s of plain text (median)", fontsize=8)
        ax.tick_params(axis="y", labelsize=7)
        ax.tick_params(axis="x", labelsize=7)
        ax.set_xlim(0, max(values) * 1.18)
    for ax in list(axes.flat)[len(panels):]:
        ax.axis("off")
    handles = [plt.Rectangle((0, 0), 1, 1, color=c) for c in COLOURS.values()]
    fig.legend(handles, ["kestro", "limits (cat, wc, gzip)", "native peers", "Python peers"],
               loc="lower center", ncol=4, fontsize=8, frameon=False)
    fig.suptitle(f"kestro {results['revision']} vs peers, {results['date']} "
                 f"({results['machine']['cores']} cores, {'quick data' if results.get('quick') else 'full data'})",
                 fontsize=11)
    fig.tight_layout(rect=(0, 0.03, 1, 0.97))
    fig.savefig(target, dpi=110)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
