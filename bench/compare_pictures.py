#!/usr/bin/python3
"""How close two pictures of the same scene are, whatever their depth, tone
curve and white balance: the Pearson correlation of the samples, and the PSNR
after each channel of the second is mapped onto the first by a least-squares
line (gain and offset). With --linear the second picture holds linear values
and is put through the sRGB curve first.

    compare_pictures.py [--linear] REFERENCE OTHER

Both are read through ImageMagick as 16-bit RGB, so any format it reads
(TIFF, FITS, JPEG) will do.
"""
import subprocess
import sys

import numpy as np


def samples(path):
    size = subprocess.run(["identify", "-format", "%w %h\n", path], check=True,
                          capture_output=True, text=True).stdout.split("\n")[0]
    w, h = (int(v) for v in size.split())
    raw = subprocess.run(["convert", path, "-auto-orient", "-depth", "16", "-endian", "MSB", "rgb:-"], check=True,
                         capture_output=True).stdout
    a = np.frombuffer(raw, dtype=">u2")[: w * h * 3].reshape(h, w, 3)
    return a.astype(np.float64) / 65535.0


def srgb(v):
    v = np.clip(v, 0.0, 1.0)
    return np.where(v <= 0.0031308, 12.92 * v, 1.055 * v ** (1 / 2.4) - 0.055)


def main(argv):
    linear = "--linear" in argv
    paths = [a for a in argv if a != "--linear"]
    ref, other = samples(paths[0]), samples(paths[1])
    if linear:
        other = srgb(other)
    if ref.shape != other.shape:
        print(f"sizes differ: {ref.shape[1]}x{ref.shape[0]} against {other.shape[1]}x{other.shape[0]}")
        return 1
    corr = np.corrcoef(other.ravel(), ref.ravel())[0, 1]
    err = 0.0
    for c in range(3):
        x, y = other[..., c].ravel(), ref[..., c].ravel()
        gain, offset = np.polyfit(x, y, 1)
        err += np.mean((gain * x + offset - y) ** 2) / 3
    psnr = 10 * np.log10(1.0 / err) if err > 0 else float("inf")
    print(f"correlation {corr:.4f}, PSNR after a per-channel linear fit {psnr:.1f} dB")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
