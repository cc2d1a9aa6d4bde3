"""Draws cli_bench's Compare rows as two SVG plots: the share of the line each system achieved against the
noise (flipped bits per byte, 19200 bit/s) and against the line's delay (each way, 115200 bit/s).

    build/bench/bench/cli_bench --benchmark_filter='^Compare/' \\
        --benchmark_out=compare.json --benchmark_out_format=json
    python3 bench/plot_compare.py compare.json [more.json ...] [--out docs/img]

Several JSON files may be given (runs of different rows or systems); a later run of the same row and system
replaces an earlier one. A run that failed (cut off, an end failing, the file different) counts 0, as
cli_bench reports it; a row skipped (a system missing) is left out. Where a system's share by its sender's
exit differs from the whole (ZMODEM's receiver waiting for a last "OO" that a pseudo-terminal lost), that
share is drawn dashed beside it. Python 3 standard library only.
"""

import argparse
import json
import math
import os
import sys
from xml.sax.saxutils import escape

SYSTEMS = ["ondrel", "no-layer", "exact", "zmodem", "kermit"]
COLOURS = {"ondrel": "#1f77b4", "no-layer": "#2ca02c", "exact": "#7f7f7f", "zmodem": "#d62728",
           "kermit": "#9467bd"}
NOISE_ROWS = ["clean-19200", "flip-1e-4", "flip-1e-3", "flip-1e-2"]
DELAY_ROWS = ["delay-0ms-200k", "delay-50ms-200k", "delay-250ms-200k"]


def load(paths):
    """{(row, system): counters} of every Compare run that was not skipped."""
    runs = {}
    for path in paths:
        with open(path) as f:
            for b in json.load(f).get("benchmarks", []):
                parts = b.get("name", "").split("/")
                if len(parts) < 3 or parts[0] != "Compare" or b.get("error_occurred"):
                    continue
                runs[(parts[1], parts[2])] = b
    return runs


class Plot:
    """A line plot on [x0, x1] x [0, 1] with its own axis ticks."""

    W, H, LEFT, RIGHT, TOP, BOTTOM = 720, 400, 70, 210, 40, 60

    def __init__(self, title, xlabel, x0, x1, ticks):
        self.x0, self.x1, self.ticks = x0, x1, ticks
        self.out = [
            '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" '
            'font-size="12">' % (self.W, self.H),
            '<rect width="100%" height="100%" fill="white"/>',
            '<text x="%d" y="22" font-size="14" text-anchor="middle">%s</text>'
            % ((self.LEFT + self.W - self.RIGHT) // 2, escape(title)),
            '<text x="%d" y="%d" text-anchor="middle">%s</text>'
            % ((self.LEFT + self.W - self.RIGHT) // 2, self.H - 15, escape(xlabel)),
            '<text transform="translate(18,%d) rotate(-90)" text-anchor="middle">share of the line '
            '(payload / line time)</text>' % ((self.TOP + self.H - self.BOTTOM) // 2),
        ]
        for i in range(11):
            y = self.py(i / 10)
            self.out.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="%s"/>'
                            % (self.LEFT, y, self.W - self.RIGHT, y, "#000" if i == 0 else "#ddd"))
            self.out.append('<text x="%d" y="%.1f" text-anchor="end">%.1f</text>'
                            % (self.LEFT - 6, y + 4, i / 10))
        for x, label in ticks:
            px = self.px(x)
            self.out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#ddd"/>'
                            % (px, self.TOP, px, self.H - self.BOTTOM))
            self.out.append('<text x="%.1f" y="%d" text-anchor="middle">%s</text>'
                            % (px, self.H - self.BOTTOM + 16, escape(label)))
        self.legend = 0

    def px(self, x):
        return self.LEFT + (x - self.x0) / (self.x1 - self.x0) * (self.W - self.LEFT - self.RIGHT)

    def py(self, y):
        return self.H - self.BOTTOM - max(0.0, min(1.0, y)) * (self.H - self.TOP - self.BOTTOM)

    def line(self, name, points, colour=None, dashed=False):
        colour = colour or COLOURS.get(name, "#000")
        dash = ' stroke-dasharray="6,4"' if dashed else ""
        if len(points) > 1:
            self.out.append('<polyline fill="none" stroke="%s" stroke-width="2"%s points="%s"/>' % (
                colour, dash, " ".join("%.1f,%.1f" % (self.px(x), self.py(y)) for x, y, _ in points)))
        for x, y, ok in points:
            # A failed run is drawn hollow at 0.
            self.out.append('<circle cx="%.1f" cy="%.1f" r="4" stroke="%s" stroke-width="2" fill="%s"/>'
                            % (self.px(x), self.py(y), colour, colour if ok else "white"))
        ly = self.TOP + 10 + 20 * self.legend
        lx = self.W - self.RIGHT + 15
        self.out.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="%s" stroke-width="2"%s/>'
                        % (lx, ly, lx + 20, ly, colour, dash))
        self.out.append('<text x="%d" y="%d">%s</text>' % (lx + 26, ly + 4, escape(name)))
        self.legend += 1

    def save(self, path):
        with open(path, "w") as f:
            f.write("\n".join(self.out + ["</svg>"]) + "\n")


def series(runs, rows, x_of, counter="efficiency"):
    """{system: [(x, share, ok)]} over the rows present."""
    out = {}
    for system in SYSTEMS:
        points = []
        for row in rows:
            b = runs.get((row, system))
            if b and counter in b:
                points.append((x_of(b), float(b[counter]), float(b.get("ok", 0)) > 0))
        if points:
            out[system] = points
    return out


def draw(plot, runs, rows, x_of):
    whole = series(runs, rows, x_of)
    by_sender = series(runs, rows, x_of, "efficiency_by_sender")
    for system, points in whole.items():
        plot.line(system, points)
    for system, points in by_sender.items():
        # Over the runs that have the counter (older runs lack it).
        shares = {x: y for x, y, _ in whole[system]}
        if any(abs(y - shares[x]) > 0.02 for x, y, _ in points):
            plot.line(system + ", to sender's exit", points, COLOURS.get(system), dashed=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("json", nargs="+", help="cli_bench --benchmark_out files (JSON)")
    parser.add_argument("--out", default="docs/img", help="folder of the two SVG files (default docs/img)")
    a = parser.parse_args()
    runs = load(a.json)
    if not runs:
        print("plot_compare: no Compare runs in %s" % ", ".join(a.json), file=sys.stderr)
        return 1
    os.makedirs(a.out, exist_ok=True)

    # Log scale from 1e-4 to 1e-2, and the clean line one decade to the left of it, marked 0.
    def noise_x(b):
        p = float(b.get("corrupt", 0))
        return math.log10(p) if p > 0 else -5.0

    noise = Plot("Share of the line against noise, 19200 bit/s", "flipped bits per byte (both ways)",
                 -5.3, -1.7, [(-5, "0"), (-4, "1e-4"), (-3, "1e-3"), (-2, "1e-2")])
    draw(noise, runs, NOISE_ROWS, noise_x)
    noise.save(os.path.join(a.out, "efficiency-vs-noise.svg"))

    delay = Plot("Share of the line against delay, 200 KB at 115200 bit/s", "delay each way (ms)",
                 -15, 265, [(0, "0"), (50, "50"), (100, "100"), (150, "150"), (200, "200"), (250, "250")])
    draw(delay, runs, DELAY_ROWS, lambda b: float(b.get("latency_ms", 0)))
    delay.save(os.path.join(a.out, "efficiency-vs-delay.svg"))
    print("wrote %s and %s" % (os.path.join(a.out, "efficiency-vs-noise.svg"),
                               os.path.join(a.out, "efficiency-vs-delay.svg")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
