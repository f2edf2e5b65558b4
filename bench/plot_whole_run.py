#!/usr/bin/env python3
"""Tables and plots of bench/whole_run.sh.

    plot_whole_run.py <samples.tsv> <frames> <folder for the PNG files>

The samples are lines of: command name, frames, seconds, peak resident kB.
Prints the Markdown tables for bench/RESULTS.md and writes
whole_run_time.png, whole_run_memory.png and whole_run_modes.png.
"""
import collections
import statistics
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

LABELS = {
    "floor_djpeg": "floor: djpeg, one file after another",
    "floor_djpeg_2": "two djpeg side by side",
    "halvorn_lighten": "halvorn lighten",
    "halvorn_lighten_rst": "halvorn lighten, restart markers",
    "vips_max": "vips bandrank (maximum)",
    "pillow_max": "Pillow ImageChops.lighter",
    "magick_max": "ImageMagick -evaluate-sequence max",
}
STYLE = {
    "floor_djpeg": dict(color="0.4", linestyle="--"),
    "floor_djpeg_2": dict(color="0.6", linestyle=":"),
    "halvorn_lighten": dict(color="tab:blue", linewidth=2.5),
    "halvorn_lighten_rst": dict(color="tab:cyan", linewidth=2.5),
    "vips_max": dict(color="tab:orange"),
    "pillow_max": dict(color="tab:green"),
    "magick_max": dict(color="tab:red"),
}


def line_plot(values, counts, ylabel, title, path, floors=True, log=False):
    fig, ax = plt.subplots(figsize=(7, 4.5))
    for name, label in LABELS.items():
        xs = [n for n in counts if (name, n) in values]
        if xs and (floors or not name.startswith("floor")):
            ax.plot(xs, [values[(name, n)] for n in xs], marker="o", label=label, **STYLE[name])
    ax.set_xlabel("frames (6000 × 4000 JPEG)")
    ax.set_ylabel(ylabel)
    if log:
        ax.set_yscale("log")
    else:
        ax.set_ylim(bottom=0)
    ax.set_title(title)
    ax.grid(alpha=0.3, which="both")
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    path, frames, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    times = collections.defaultdict(list)
    memory = collections.defaultdict(list)
    for line in open(path):
        name, n, sec, kb = line.split()
        times[(name, int(n))].append(float(sec))
        memory[(name, int(n))].append(int(kb) / 1024)
    t = {k: statistics.median(v) for k, v in times.items()}
    m = {k: max(v) for k, v in memory.items()}
    counts = sorted({n for _, n in t})

    # Ratios are taken round by round (medians of ratios), so that load on a
    # shared machine cancels where it hit both commands.
    def ratio(a, b, n):
        pairs = list(zip(times.get((a, n), []), times.get((b, n), [])))
        return statistics.median(x / y for x, y in pairs) if pairs else None

    print(f"| command ({frames} frames) | seconds | × floor | peak MB |")
    print("|---|---|---|---|")
    names = ["floor_djpeg", "floor_djpeg_2", "halvorn_lighten", "halvorn_lighten_rst"]
    names += [f"halvorn_{mode}{s}" for mode in ("comet", "javelin", "average") for s in ("", "_rst")]
    names += ["vips_max", "pillow_max", "magick_max"]
    for name in names:
        if (name, frames) not in t:
            continue
        r = ratio(name, "floor_djpeg", frames)
        if r is None:  # peers ran once: against the floor's median
            r = t[(name, frames)] / t[("floor_djpeg", frames)]
        print(f"| {LABELS.get(name, name.replace('_', ' '))} | {t[(name, frames)]:.2f} | "
              f"{r:.2f} | {m[(name, frames)]:.0f} |")
    print()
    for name in ("halvorn_lighten", "halvorn_lighten_rst"):
        for peer in ("vips_max", "pillow_max", "magick_max"):
            if (peer, frames) in t and (name, frames) in t:
                print(f"- {LABELS[peer]} / {LABELS[name]}: "
                      f"{t[(peer, frames)] / t[(name, frames)]:.2f}")
        for mode in ("comet", "javelin", "average"):
            suffix = "_rst" if name.endswith("_rst") else ""
            r = ratio(f"halvorn_{mode}{suffix}", name, frames)
            if r is not None:
                print(f"- {mode} / lighten{' (restart markers)' if suffix else ''}: {r:.2f}")

    line_plot(t, counts, "seconds", "Stacking time against the length of the night",
              f"{folder}/whole_run_time.png")
    line_plot(m, counts, "peak resident memory, MB", "Peak memory against the length of the night",
              f"{folder}/whole_run_memory.png", floors=False, log=True)

    fig, ax = plt.subplots(figsize=(7, 4.5))
    modes = ["lighten", "comet", "javelin", "average"]
    width = 0.38
    for i, (suffix, label, colour) in enumerate(
            (("", "no restart markers", "tab:blue"), ("_rst", "restart markers", "tab:cyan"))):
        values = [ratio(f"halvorn_{mode}{suffix}", "floor_djpeg", frames) for mode in modes]
        xs = [k + (i - 0.5) * width for k in range(len(modes))]
        bars = ax.bar(xs, [v or 0 for v in values], width, label=label, color=colour)
        ax.bar_label(bars, labels=[f"{v:.2f}" if v else "" for v in values], fontsize=8)
    ax.axhline(1.0, color="0.3", linestyle="--", label="floor: djpeg, one file after another")
    ax.set_xticks(range(len(modes)), modes)
    ax.set_ylabel("time / decode floor")
    ax.set_title(f"Blend modes, {frames} frames of 6000 × 4000")
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(f"{folder}/whole_run_modes.png", dpi=110)


if __name__ == "__main__":
    main()
