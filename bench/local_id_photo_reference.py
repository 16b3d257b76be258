#!/usr/bin/env python3
"""The local ID photo's steps after the models, in numpy + Pillow, for the
benchmark beside the program's (local_id_photo_bench.cpp):

  local_id_photo_reference.py DIR RUNS

reads DIR/photo_3000x4000.jpg, the segmentation model's mask DIR/mask_256.f32
(256 x 256 float32) and the crop DIR/crop.txt (x y width height out_width
out_height), then per run: decodes the JPEG, refines the mask by the same
guided filter (colour guide, work grid of 640 px), lays the person on blue with
the old background's share taken out, crops, resamples (Lanczos) and writes
a PNG at 300 dpi. Prints the median wall time in milliseconds; writes
DIR/passport_numpy.png.
"""
import io
import os
import sys
import time

import numpy as np
from PIL import Image

WORK_LONG_SIDE = 640
RADIUS = 6
EPS = 5e-4
SNAP = 0.1
BLUE = np.array([0x43, 0x8E, 0xDB], dtype=np.float32)


def box_mean(x, r):
    """Mean over (2r+1)^2 boxes clamped to the plane (summed-area table)."""
    h, w = x.shape
    s = np.zeros((h + 1, w + 1))
    s[1:, 1:] = np.cumsum(np.cumsum(x, axis=0), axis=1)
    ys, xs = np.arange(h), np.arange(w)
    y0, y1 = np.maximum(ys - r, 0), np.minimum(ys + r + 1, h)
    x0, x1 = np.maximum(xs - r, 0), np.minimum(xs + r + 1, w)
    total = s[y1][:, x1] - s[y0][:, x1] - s[y1][:, x0] + s[y0][:, x0]
    return (total / ((y1 - y0)[:, None] * (x1 - x0)[None, :])).astype(np.float32)


def guided_filter(guide, p):
    """Colour guided filter: per box the ridge fit of p on the channels, averaged.
    Returns a (h x w x 3) and b (h x w)."""
    mean_i = np.stack([box_mean(guide[:, :, c], RADIUS) for c in range(3)], axis=2)
    mean_p = box_mean(p, RADIUS)
    cov_ip = np.stack([box_mean(guide[:, :, c] * p, RADIUS) for c in range(3)], axis=2) - mean_i * mean_p[:, :, None]
    sigma = np.empty(p.shape + (3, 3), dtype=np.float64)
    for i in range(3):
        for j in range(i, 3):
            value = box_mean(guide[:, :, i] * guide[:, :, j], RADIUS) - mean_i[:, :, i] * mean_i[:, :, j]
            sigma[:, :, i, j] = sigma[:, :, j, i] = value
    sigma += EPS * np.eye(3)
    a = np.linalg.solve(sigma, cov_ip[:, :, :, None].astype(np.float64))[:, :, :, 0].astype(np.float32)
    b = mean_p - np.einsum("hwc,hwc->hw", a, mean_i)
    a = np.stack([box_mean(a[:, :, c], RADIUS) for c in range(3)], axis=2)
    return a, box_mean(b, RADIUS)


def resize_plane(plane, width, height):
    return np.asarray(Image.fromarray(plane.astype(np.float32), mode="F").resize((width, height), Image.BILINEAR))


def pipeline(jpeg, mask, crop):
    photo = Image.open(io.BytesIO(jpeg)).convert("RGB")
    w, h = photo.size
    scale = min(1.0, WORK_LONG_SIDE / max(w, h))
    ww, wh = max(1, round(w * scale)), max(1, round(h * scale))
    work = np.asarray(photo.resize((ww, wh), Image.BILINEAR), dtype=np.float32)
    guide = work / 255
    t = np.clip((resize_plane(mask, ww, wh) - 0.2) / 0.6, 0, 1)
    p = t * t * (3 - 2 * t)
    a, b = guided_filter(guide, p)
    q = 1 - np.clip(np.einsum("hwc,hwc->hw", a, guide) + b, 0, 1)
    weight = q ** 4
    mean_w = box_mean(weight, 4 * RADIUS)
    old = np.stack([box_mean(weight * work[:, :, c], 4 * RADIUS) for c in range(3)], axis=2)
    old = old / np.maximum(mean_w, 1e-4)[:, :, None]

    full = np.asarray(photo, dtype=np.float32)
    alpha = resize_plane(b, w, h).copy()
    for c in range(3):
        alpha += resize_plane(a[:, :, c], w, h) * (full[:, :, c] / 255)
    alpha = np.where(alpha < SNAP, 0, np.where(alpha > 1 - SNAP, 1, (alpha - SNAP) / (1 - 2 * SNAP)))
    old_full = np.stack([resize_plane(old[:, :, c], w, h) for c in range(3)], axis=2)
    out = np.clip(full + (1 - alpha)[:, :, None] * (BLUE - old_full), 0, 255)
    x, y, cw, ch, ow, oh = crop
    image = Image.fromarray(np.rint(out).astype(np.uint8)).crop((x, y, x + cw, y + ch)).resize((ow, oh), Image.LANCZOS)
    buffer = io.BytesIO()
    image.save(buffer, "PNG", dpi=(300, 300))
    return buffer.getvalue()


def main():
    folder, runs = sys.argv[1], int(sys.argv[2])
    with open(os.path.join(folder, "photo_3000x4000.jpg"), "rb") as f:
        jpeg = f.read()
    mask = np.fromfile(os.path.join(folder, "mask_256.f32"), dtype=np.float32).reshape(256, 256)
    with open(os.path.join(folder, "crop.txt")) as f:
        crop = [int(v) for v in f.read().split()]
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        png = pipeline(jpeg, mask, crop)
        times.append((time.perf_counter() - start) * 1000)
    with open(os.path.join(folder, "passport_numpy.png"), "wb") as f:
        f.write(png)
    print("%.1f" % float(np.median(times)))


if __name__ == "__main__":
    main()
