#!/usr/bin/python3
"""Reference face balance in numpy: the cheek metrics and the paired correction.

It follows the array formulation step by step (float64, L* computed directly
rather than through tables) and serves two purposes: the differential unit
test compares the C++ code with it, and face_balance_bench uses it as the speed
peer (--repeat prints the mean seconds per job).

Run with Debian's interpreter (python3-numpy), not a pyenv python:
    /usr/bin/python3 bench/face_balance_reference.py JOBS.json [--repeat N]
JOBS.json is a list of jobs, each {"width": W, "height": H, "channels": 3 or 4,
"sensitivity": s, "strength": t, "input": path, "masks": {name: path},
"output": path, "metrics": path}. Masks are face, protected, left_region and
right_region (for the metrics) and left, right, left_face, right_face (for the
correction). Pixel files hold 8-bit interleaved pixels, rows top to bottom.
The metrics file receives {"left": L, "right": L, "count": n} (null values when
a side has no samples).
"""
import json
import sys
import time

import numpy as np


def read(path, shape):
    return np.fromfile(path, dtype=np.uint8).reshape(shape)


def lab_l8(rgb):
    s = rgb.astype(np.float64) / 255
    linear = np.where(s <= 0.04045, s / 12.92, ((s + 0.055) / 1.055) ** 2.4)
    y = linear @ np.array([0.2126729, 0.7151522, 0.0721750])
    delta = 6 / 29
    f = np.where(y > delta ** 3, np.cbrt(y), y / (3 * delta * delta) + 4 / 29)
    return np.clip(np.rint((116 * f - 16) * 255 / 100), 0, 255).astype(np.uint8)


def histogram_quantile(histogram, q):
    n = int(histogram.sum())
    target = min(max(int(np.floor((n - 1) * q)), 0), n - 1)
    above = np.nonzero(np.cumsum(histogram) > target)[0]
    return int(above[0]) if above.size else 255


def robust_l(lightness, mask):
    histogram = np.bincount(lightness[mask > 0], minlength=256)
    if histogram.sum() == 0:
        return None, 0
    low, high = histogram_quantile(histogram, 0.02), histogram_quantile(histogram, 0.98)
    kept = histogram[low:high + 1]
    if kept.sum() == 0:
        return None, 0
    return low + histogram_quantile(kept, 0.5), int(kept.sum())


def metrics(rgb, masks):
    lightness = lab_l8(rgb)
    # Sampling skips the analysis's features as drawn; the correction fades
    # out round their feathered copy.
    usable = (masks["face"] > 8) & (masks["features"] == 0)
    left, left_count = robust_l(lightness, (masks["left_region"] > 0) & usable)
    right, right_count = robust_l(lightness, (masks["right_region"] > 0) & usable)
    return {"left": left, "right": right, "count": min(left_count, right_count)}


def multiply(a, b):
    return (a.astype(np.uint16) * b // 255).astype(np.uint8)


def masked_luma(rgb, mask):
    values = (rgb.astype(np.float64) @ np.array([0.2126, 0.7152, 0.0722]))[mask > 8]
    if values.size == 0:
        return None
    low, high = np.percentile(values, [2, 98])
    kept = values[(values >= low) & (values <= high)]
    return float(np.median(kept if kept.size else values))


def paired_correction(image, masks, sensitivity, strength):
    rgb = image[..., :3]
    unprotected = 255 - masks["protected"]
    face = masks["face"]
    left = masked_luma(rgb, multiply(multiply(masks["left"], face), unprotected))
    right = masked_luma(rgb, multiply(multiply(masks["right"], face), unprotected))
    if left is None or right is None or abs(left - right) <= 10 - 6 * sensitivity:
        return image.copy()
    # The darker side is lifted by 0.65 of the gap, the lit side darkened by the rest.
    dark, lit = min(left, right), max(left, right)
    target = dark + 0.65 * (lit - dark)
    a_left = multiply(multiply(masks["left_face"], face), unprotected).astype(np.float64)
    a_right = multiply(multiply(masks["right_face"], face), unprotected).astype(np.float64)
    shift = (target - left) * strength * a_left / 255 + (target - right) * strength * a_right / 255
    out = image.copy()
    out[..., :3] = np.clip(np.rint(rgb + shift[..., None]), 0, 255).astype(np.uint8)
    return out


def run(job):
    w, h, c = job["width"], job["height"], job["channels"]
    image = read(job["input"], (h, w, c))
    masks = {name: read(path, (h, w)) for name, path in job["masks"].items()}
    measured = metrics(image[..., :3], masks)
    corrected = paired_correction(image, masks, job["sensitivity"], job["strength"])
    return measured, corrected


def main():
    jobs = json.load(open(sys.argv[1]))
    repeat = int(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[2] == "--repeat" else 1
    started = time.perf_counter()
    for _ in range(repeat):
        results = [run(job) for job in jobs]
    elapsed = (time.perf_counter() - started) / repeat / len(jobs)
    for job, (measured, corrected) in zip(jobs, results):
        corrected.tofile(job["output"])
        json.dump(measured, open(job["metrics"], "w"))
    if repeat > 1:
        print(f"{elapsed:.6f}")


if __name__ == "__main__":
    main()
