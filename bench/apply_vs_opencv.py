#!/usr/bin/python3
"""The editor's apply of a 24 MP PNG against OpenCV doing the same work.

Build first (this script builds nothing):
    ninja -C build apply_cli
Then run with Debian's python3 (python3-opencv, python3-numpy), on two cores:
    taskset -c 12,13 /usr/bin/python3 bench/apply_vs_opencv.py [build/bench/apply_cli]

Both get the same 6000 x 4000 PNG (the astronaut portrait enlarged) and do, in
one run, best of REPEATS: decode, exposure +0.3 EV, contrast +0.2 about mid
grey, saturation +0.1, and a PNG at OpenCV's fastest level (1). OpenCV's
adjustments are the plain formulas on float32 (and its saturation through HSV),
so it does no more work than ours. Prints both times, the ratio and whether
the goal (ours faster) holds.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
PORTRAIT = os.path.join(HERE, "..", "tests", "fixtures", "astronaut.png")
ADJUSTMENTS = {"exposure": 0.3, "contrast": 0.2, "saturation": 0.1}
REPEATS = 3


def opencv_apply(source, target):
    image = cv2.imread(source, cv2.IMREAD_COLOR).astype(np.float32) * (1 / 255)
    image *= 2 ** ADJUSTMENTS["exposure"]
    image = (image - 0.5) * (1 + ADJUSTMENTS["contrast"]) + 0.5
    np.clip(image, 0, 1, out=image)
    hsv = cv2.cvtColor(image, cv2.COLOR_BGR2HSV)
    hsv[..., 1] = np.clip(hsv[..., 1] * (1 + ADJUSTMENTS["saturation"]), 0, 1)
    image = cv2.cvtColor(hsv, cv2.COLOR_HSV2BGR)
    out = (image * 255 + 0.5).astype(np.uint8)
    cv2.imwrite(target, out, [cv2.IMWRITE_PNG_COMPRESSION, 1])


def best_of(work):
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        work()
        best = min(best, time.perf_counter() - start)
    return best * 1000


def main():
    cli = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "bench", "apply_cli")
    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, "large.png")
        portrait = cv2.imread(PORTRAIT, cv2.IMREAD_COLOR)
        cv2.imwrite(source, cv2.resize(portrait, (6000, 4000), interpolation=cv2.INTER_CUBIC))
        answer = subprocess.run([cli, source, os.path.join(folder, "ours.png"), json.dumps(ADJUSTMENTS),
                                 str(REPEATS)], check=True, capture_output=True, text=True).stdout
        ours = float(answer.split()[1])
        theirs = best_of(lambda: opencv_apply(source, os.path.join(folder, "opencv.png")))
        sizes = [os.path.getsize(os.path.join(folder, name)) >> 20 for name in ("ours.png", "opencv.png")]
    ratio = theirs / ours
    print(f"apply 6000x4000 PNG: ours {ours:.0f} ms ({sizes[0]} MiB), OpenCV {theirs:.0f} ms ({sizes[1]} MiB), "
          f"{ratio:.2f}x (goal: faster than OpenCV: {'goal holds' if ratio > 1 else 'GOAL MISSED'})")


if __name__ == "__main__":
    main()
