#!/usr/bin/env python3
"""The face detector and mesh in numpy, independent of the program's code, for
its tests and benchmark: the same models run by tflite_reference.py, the
anchor decoding of either detector (short range: 128 x 128 input, 896 anchors;
full range: 192 x 192, 2304 anchors on a 48 x 48 grid) on the whole image,
weighted non-maximum suppression and the two mesh crops.

  face_mesh_reference.py IMAGE.rgb WIDTH HEIGHT MODEL_DIR [RUNS [DETECTOR]]
      IMAGE.rgb holds 8-bit RGB pixels, rows top to bottom; DETECTOR is the
      detector's file in MODEL_DIR (the full-range one by default). Prints JSON:
      {"faces": [{"box": [x0, y0, x1, y1], "score": s, "keypoints": [[x, y] x 6]}],
       "mesh": [[x, y] x 468], "presence": p, "median_ms": t}
      with coordinates normalised to the image, widest face first; the mesh is
      that of the widest face. With RUNS, median_ms is the median time of RUNS detector + mesh runs.
"""
import json
import math
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tflite_reference import Model  # noqa: E402


def bilinear(image, x, y):
    h, w, _ = image.shape
    outside = (x < 0) | (y < 0) | (x >= w) | (y >= h)
    fx = np.maximum(0.0, x - 0.5)
    fy = np.maximum(0.0, y - 0.5)
    x0 = np.minimum(fx.astype(np.int64), w - 1)
    y0 = np.minimum(fy.astype(np.int64), h - 1)
    x1 = np.minimum(x0 + 1, w - 1)
    y1 = np.minimum(y0 + 1, h - 1)
    wx = np.minimum(1.0, fx - x0)[..., None]
    wy = np.minimum(1.0, fy - y0)[..., None]
    img = image.astype(np.float64)
    value = (img[y0, x0] * (1 - wx) + img[y0, x1] * wx) * (1 - wy) + (img[y1, x0] * (1 - wx) + img[y1, x1] * wx) * wy
    value[outside] = 0
    return value


def sample_square(image, origin, u_step, v_step, size, low, high, max_reads=4):
    """Output pixel (u, v) reads image at origin + u * u_step + v * v_step, averaging n x n reads
    (at most 1 pixel apart on an upright square, 2 on a turned one)."""
    step = max(math.hypot(*u_step), math.hypot(*v_step))
    upright = u_step[1] == 0 and v_step[0] == 0
    n = min(max(int(math.ceil(step if upright else step / 2)), 1), max_reads)
    total = np.zeros((size, size, 3))
    grid = np.arange(size, dtype=np.float64)
    for sy in range(n):
        for sx in range(n):
            u = grid[None, :] + (sx + 0.5) / n
            v = grid[:, None] + (sy + 0.5) / n
            x = origin[0] + u * u_step[0] + v * v_step[0]
            y = origin[1] + u * u_step[1] + v * v_step[1]
            total += bilinear(image, x, y)
    return (low + total * ((high - low) / 255.0 / (n * n))).astype(np.float32)


def anchors(size):
    out = []
    for grid, per_cell in ((16, 2), (8, 6)) if size == 128 else ((size // 4, 1),):
        for y in range(grid):
            for x in range(grid):
                out += [((x + 0.5) / grid, (y + 0.5) / grid)] * per_cell
    return np.array(out)


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-np.clip(x, -100, 100)))


def iou(a, b):
    w = min(a[2], b[2]) - max(a[0], b[0])
    h = min(a[3], b[3]) - max(a[1], b[1])
    if w <= 0 or h <= 0:
        return 0.0
    inter = w * h
    union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / union if union > 0 else 0.0


def detect(detector, image):
    h, w, _ = image.shape
    side = float(max(w, h))
    origin = ((w - side) / 2, (h - side) / 2)
    size = detector.tensors[detector.inputs[0]][0][1]
    tensor = sample_square(image, origin, (side / size, 0.0), (0.0, side / size), size, -1.0, 1.0)
    regressors, logits = detector.run(tensor)
    a = anchors(size)
    regressors = regressors.reshape(len(a), 16).astype(np.float64)
    scores = sigmoid(logits.reshape(len(a)).astype(np.float64))
    candidates = []
    for i in np.nonzero(scores >= 0.5)[0]:
        r = regressors[i] / size
        cx, cy = r[0] + a[i, 0], r[1] + a[i, 1]
        box = np.array([cx - r[2] / 2, cy - r[3] / 2, cx + r[2] / 2, cy + r[3] / 2])
        keypoints = r[4:16].reshape(6, 2) + a[i]
        candidates.append((scores[i], box, keypoints))
    candidates.sort(key=lambda c: -c[0])
    faces = []
    while candidates:
        top = candidates[0]
        group = [c for c in candidates if iou(top[1], c[1]) > 0.3]
        candidates = [c for c in candidates if iou(top[1], c[1]) <= 0.3]
        weights = np.array([c[0] for c in group])
        box = sum(c[0] * c[1] for c in group) / weights.sum()
        keypoints = sum(c[0] * c[2] for c in group) / weights.sum()
        to_x = lambda t: (origin[0] + t * side) / w  # noqa: E731
        to_y = lambda t: (origin[1] + t * side) / h  # noqa: E731
        faces.append({"box": [to_x(box[0]), to_y(box[1]), to_x(box[2]), to_y(box[3])], "score": float(top[0]),
                      "keypoints": [[to_x(k[0]), to_y(k[1])] for k in keypoints]})
    faces.sort(key=lambda f: -(f["box"][2] - f["box"][0]))
    return faces


def square(centre, side, d):
    """Origin and steps of the side-pixel square centred at centre with its rows along d."""
    d = d / np.linalg.norm(d) if np.linalg.norm(d) > 0 else np.array([1.0, 0.0])
    n = np.array([-d[1], d[0]])
    step = side / 192
    return centre - side / 2 * d - side / 2 * n, d * step, n * step


def run_mesh(model, image, origin, u, v, max_reads):
    points, score = model.run(sample_square(image, origin, u, v, 192, 0.0, 1.0, max_reads))
    points = points.reshape(468, 3).astype(np.float64)
    xy = origin[None, :] + points[:, 0:1] * u[None, :] + points[:, 1:2] * v[None, :]
    return points[:, :2], xy, float(sigmoid(float(score.reshape(-1)[0])))


def mesh(model, image, face):
    """The mesh on the square around the box, then on the square that first mesh spans."""
    h, w, _ = image.shape
    x0, y0, x1, y1 = face["box"]
    (rx, ry), (lx, ly) = face["keypoints"][0], face["keypoints"][1]
    centre = np.array([(x0 + x1) / 2 * w, (y0 + y1) / 2 * h])
    origin, u, v = square(centre, max((x1 - x0) * w, (y1 - y0) * h) * 1.5, np.array([(lx - rx) * w, (ly - ry) * h]))
    local, xy, _ = run_mesh(model, image, origin, u, v, 1)  # only places the second square
    low, high = local.min(axis=0), local.max(axis=0)
    middle = (low + high) / 2
    centre = origin + middle[0] * u + middle[1] * v
    side = (high - low).max() * np.linalg.norm(u) * 1.5
    origin, u, v = square(centre, side, xy[263] - xy[33])
    _, xy, presence = run_mesh(model, image, origin, u, v, 4)
    return [[p[0] / w, p[1] / h] for p in xy], presence


def main():
    path, width, height, model_dir = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    runs = int(sys.argv[5]) if len(sys.argv) > 5 else 0
    detector_file = sys.argv[6] if len(sys.argv) > 6 else "face_detection_full_range.tflite"
    image = np.fromfile(path, dtype=np.uint8).reshape(height, width, 3)
    with open(os.path.join(model_dir, detector_file), "rb") as f:
        detector = Model(f.read())
    with open(os.path.join(model_dir, "face_landmark.tflite"), "rb") as f:
        landmarker = Model(f.read())
    faces = detect(detector, image)
    result = {"faces": faces, "mesh": [], "presence": 0.0, "median_ms": 0.0}
    if faces:
        result["mesh"], result["presence"] = mesh(landmarker, image, faces[0])
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        found = detect(detector, image)
        if found:
            mesh(landmarker, image, found[0])
        times.append((time.perf_counter() - start) * 1000)
    if times:
        result["median_ms"] = float(np.median(times))
    print(json.dumps(result))


if __name__ == "__main__":
    main()
