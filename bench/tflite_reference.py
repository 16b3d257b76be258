#!/usr/bin/env python3
"""An independent numpy interpreter for the float TFLite models the face tools
run (the operators the program's runtime supports), for its tests and benchmark.

  tflite_reference.py run MODEL INPUT.f32 OUTPUT_PREFIX
      runs the model on the raw float32 input; writes OUTPUT_PREFIX<k>.f32 for
      each model output k
  tflite_reference.py time MODEL INPUT.f32 RUNS
      prints the median wall time of RUNS runs in milliseconds
  tflite_reference.py ops MODEL
      prints the model's operator names, one a line

The flatbuffer is read with struct alone, independently of the program's reader.
"""
import struct
import sys
import time

import numpy as np

OPS = {0: "ADD", 1: "AVERAGE_POOL_2D", 2: "CONCATENATION", 3: "CONV_2D", 4: "DEPTHWISE_CONV_2D", 6: "DEQUANTIZE",
       14: "LOGISTIC", 17: "MAX_POOL_2D", 18: "MUL", 19: "RELU", 21: "RELU6", 22: "RESHAPE", 23: "RESIZE_BILINEAR",
       34: "PAD", 54: "PRELU", 117: "HARD_SWISH"}
CUSTOM = 32
DTYPES = {0: np.float32, 1: np.float16, 2: np.int32}


class Table:
    def __init__(self, buf, pos):
        self.buf, self.pos = buf, pos
        self.vtable = pos - struct.unpack_from("<i", buf, pos)[0]
        self.vt_size = struct.unpack_from("<H", buf, self.vtable)[0]

    def _field(self, index):
        slot = 4 + 2 * index
        if slot >= self.vt_size:
            return 0
        return struct.unpack_from("<H", self.buf, self.vtable + slot)[0]

    def scalar(self, index, fmt, default=0):
        off = self._field(index)
        return struct.unpack_from("<" + fmt, self.buf, self.pos + off)[0] if off else default

    def _target(self, index):
        off = self._field(index)
        if not off:
            return None
        at = self.pos + off
        return at + struct.unpack_from("<I", self.buf, at)[0]

    def table(self, index):
        at = self._target(index)
        return Table(self.buf, at) if at is not None else None

    def vector(self, index, fmt):
        at = self._target(index)
        if at is None:
            return []
        n = struct.unpack_from("<I", self.buf, at)[0]
        return list(struct.unpack_from("<%d%s" % (n, fmt), self.buf, at + 4))

    def bytes(self, index):
        at = self._target(index)
        if at is None:
            return b""
        n = struct.unpack_from("<I", self.buf, at)[0]
        return self.buf[at + 4:at + 4 + n]

    def tables(self, index):
        at = self._target(index)
        if at is None:
            return []
        n = struct.unpack_from("<I", self.buf, at)[0]
        out = []
        for k in range(n):
            e = at + 4 + 4 * k
            out.append(Table(self.buf, e + struct.unpack_from("<I", self.buf, e)[0]))
        return out


def activation(x, code):
    if code == 0:
        return x
    if code == 1:
        return np.maximum(x, 0)
    if code == 2:
        return np.clip(x, -1, 1)
    if code == 3:
        return np.clip(x, 0, 6)
    raise ValueError("activation %d" % code)


def same_padding(size, kernel, stride):
    out = -(-size // stride)
    total = max((out - 1) * stride + kernel - size, 0)
    return out, total // 2, total - total // 2


def window_padding(x, kh, kw, sh, sw, padding, fill):
    """Pads NHWC x for a kernel window; returns the padded input and the output size."""
    _, h, w, _ = x.shape
    if padding == 0:
        oh, top, bottom = same_padding(h, kh, sh)
        ow, left, right = same_padding(w, kw, sw)
        x = np.pad(x, ((0, 0), (top, bottom), (left, right), (0, 0)), constant_values=fill)
    else:
        oh, ow = (h - kh) // sh + 1, (w - kw) // sw + 1
    return x, oh, ow


def conv2d(x, weights, bias, opts, depthwise):
    padding = opts.scalar(0, "b")
    sw, sh = opts.scalar(1, "i"), opts.scalar(2, "i")
    fused = opts.scalar(4 if depthwise else 3, "b")
    kh, kw = weights.shape[1], weights.shape[2]
    x, oh, ow = window_padding(x.astype(np.float64), kh, kw, sh, sw, padding, 0.0)
    n = x.shape[0]
    out = np.zeros((n, oh, ow, weights.shape[0] if not depthwise else weights.shape[3]))
    for dy in range(kh):
        for dx in range(kw):
            patch = x[:, dy:dy + sh * (oh - 1) + 1:sh, dx:dx + sw * (ow - 1) + 1:sw, :]
            if depthwise:
                out += patch * weights[0, dy, dx, :]
            else:
                out += patch @ weights[:, dy, dx, :].T.astype(np.float64)
    if bias is not None:
        out += bias
    return activation(out, fused).astype(np.float32)


def max_pool(x, opts):
    padding = opts.scalar(0, "b")
    sw, sh, fw, fh = opts.scalar(1, "i"), opts.scalar(2, "i"), opts.scalar(3, "i"), opts.scalar(4, "i")
    x, oh, ow = window_padding(x, fh, fw, sh, sw, padding, -np.inf)
    out = np.full((x.shape[0], oh, ow, x.shape[3]), -np.inf, dtype=np.float32)
    for dy in range(fh):
        for dx in range(fw):
            out = np.maximum(out, x[:, dy:dy + sh * (oh - 1) + 1:sh, dx:dx + sw * (ow - 1) + 1:sw, :])
    return activation(out, opts.scalar(5, "b"))


def average_pool(x, opts):
    """Mean over each window's cells inside the input (padding cells are not counted)."""
    padding = opts.scalar(0, "b")
    sw, sh, fw, fh = opts.scalar(1, "i"), opts.scalar(2, "i"), opts.scalar(3, "i"), opts.scalar(4, "i")
    ones = np.ones(x.shape[:3] + (1,), dtype=np.float64)
    x, oh, ow = window_padding(x.astype(np.float64), fh, fw, sh, sw, padding, 0.0)
    ones, _, _ = window_padding(ones, fh, fw, sh, sw, padding, 0.0)
    total = np.zeros((x.shape[0], oh, ow, x.shape[3]))
    cells = np.zeros((x.shape[0], oh, ow, 1))
    for dy in range(fh):
        for dx in range(fw):
            total += x[:, dy:dy + sh * (oh - 1) + 1:sh, dx:dx + sw * (ow - 1) + 1:sw, :]
            cells += ones[:, dy:dy + sh * (oh - 1) + 1:sh, dx:dx + sw * (ow - 1) + 1:sw, :]
    return activation(total / cells, opts.scalar(5, "b"))


def transpose_conv_bias(x, weights, bias, options):
    """Convolution2DTransposeBias: options are int32 padding (1 SAME, 2 VALID), stride w, stride h;
    weights [out][kh][kw][in]. Built as a scatter of each input pixel's products."""
    padding, sw, sh = struct.unpack("<3i", options)
    n, h, w, _ = x.shape
    oc, kh, kw, _ = weights.shape
    if padding == 1:
        oh, ow = h * sh, w * sw
        top, left = max((h - 1) * sh + kh - oh, 0) // 2, max((w - 1) * sw + kw - ow, 0) // 2
    else:
        oh, ow, top, left = (h - 1) * sh + kh, (w - 1) * sw + kw, 0, 0
    full = np.zeros((n, (h - 1) * sh + kh, (w - 1) * sw + kw, oc))
    x = x.astype(np.float64)
    for dy in range(kh):
        for dx in range(kw):
            full[:, dy:dy + sh * (h - 1) + 1:sh, dx:dx + sw * (w - 1) + 1:sw, :] += x @ weights[:, dy, dx, :].T
    return full[:, top:top + oh, left:left + ow, :] + bias


def resize_bilinear(x, size, opts):
    """TFLite's reference RESIZE_BILINEAR: options fields 2 (align_corners), 3 (half_pixel_centers)."""
    align = bool(opts.scalar(2, "B")) if opts else False
    half = bool(opts.scalar(3, "B")) if opts else False
    _, h, w, _ = x.shape
    oh, ow = int(size[0]), int(size[1])

    def axis(n_in, n_out):
        scale = np.float32((n_in - 1) / (n_out - 1) if align and n_out > 1 else n_in / n_out)
        index = np.arange(n_out, dtype=np.float32)
        src = (index + np.float32(0.5)) * scale - np.float32(0.5) if half else index * scale
        low = np.maximum(np.floor(src), 0).astype(int)
        high = np.minimum(np.ceil(src), n_in - 1).astype(int)
        return low, high, (src - low).astype(np.float64)

    y0, y1, wy = axis(h, oh)
    x0, x1, wx = axis(w, ow)
    x = x.astype(np.float64)
    wy, wx = wy[None, :, None, None], wx[None, None, :, None]
    top = x[:, y0][:, :, x0] * (1 - wx) + x[:, y0][:, :, x1] * wx
    bottom = x[:, y1][:, :, x0] * (1 - wx) + x[:, y1][:, :, x1] * wx
    return top * (1 - wy) + bottom * wy


class Model:
    def __init__(self, data):
        root = Table(data, struct.unpack_from("<I", data, 0)[0])
        codes = []
        for code in root.tables(1):
            builtin = max(code.scalar(0, "b"), code.scalar(3, "i"))
            codes.append(code.bytes(1).decode() if builtin == CUSTOM else builtin)
        buffers = [b.bytes(0) for b in root.tables(4)]
        graph = root.tables(2)[0]
        self.tensors = []
        for t in graph.tables(0):
            shape = t.vector(0, "i")
            dtype = DTYPES[t.scalar(1, "b")]
            raw = buffers[t.scalar(2, "I")]
            value = np.frombuffer(raw, dtype=dtype).reshape(shape) if raw else None
            self.tensors.append((shape, value))
        self.inputs, self.outputs = graph.vector(1, "i"), graph.vector(2, "i")
        self.ops = []
        for op in graph.tables(3):
            code = codes[op.scalar(0, "I")]
            name = code if isinstance(code, str) else OPS.get(code, "code %d" % code)
            self.ops.append((name, op.vector(1, "i"), op.vector(2, "i"), op.table(4) or op.bytes(5)))

    def run(self, x):
        values = {i: v for i, (_, v) in enumerate(self.tensors) if v is not None}
        values[self.inputs[0]] = x.reshape(self.tensors[self.inputs[0]][0]).astype(np.float32)
        for name, ins, outs, opts in self.ops:
            a = [values[i] if i >= 0 else None for i in ins]
            out_shape = self.tensors[outs[0]][0]
            if name == "DEQUANTIZE":
                r = a[0].astype(np.float32)
            elif name in ("CONV_2D", "DEPTHWISE_CONV_2D"):
                r = conv2d(a[0], a[1].astype(np.float32), a[2] if len(a) > 2 else None, opts,
                           name == "DEPTHWISE_CONV_2D")
            elif name == "MAX_POOL_2D":
                r = max_pool(a[0], opts)
            elif name == "AVERAGE_POOL_2D":
                r = average_pool(a[0], opts)
            elif name == "MUL":
                r = activation(a[0].astype(np.float64) * a[1], opts.scalar(0, "b") if opts else 0)
            elif name == "LOGISTIC":
                with np.errstate(over="ignore"):  # exp of large negatives: the logistic is 0 there
                    r = 1.0 / (1.0 + np.exp(-a[0].astype(np.float64)))
            elif name == "HARD_SWISH":
                r = a[0] * np.clip(a[0] + 3.0, 0.0, 6.0) / 6.0
            elif name == "Convolution2DTransposeBias":
                r = transpose_conv_bias(a[0], a[1].astype(np.float64), a[2], opts)
            elif name == "ADD":
                r = activation(a[0] + a[1], opts.scalar(0, "b") if opts else 0)
            elif name == "PRELU":
                r = np.where(a[0] >= 0, a[0], a[0] * a[1])
            elif name == "RELU":
                r = np.maximum(a[0], 0)
            elif name == "RELU6":
                r = np.clip(a[0], 0, 6)
            elif name == "PAD":
                r = np.pad(a[0], a[1].tolist())
            elif name == "RESIZE_BILINEAR":
                r = resize_bilinear(a[0], a[1], opts)
            elif name == "RESHAPE":
                r = a[0].reshape(out_shape)
            elif name == "CONCATENATION":
                axis = opts.scalar(0, "i")
                r = activation(np.concatenate(a, axis=axis), opts.scalar(1, "b"))
            else:
                raise ValueError("unsupported operator " + name)
            values[outs[0]] = np.asarray(r, dtype=np.float32).reshape(out_shape)
        return [values[i] for i in self.outputs]


def main():
    command, model_path = sys.argv[1], sys.argv[2]
    with open(model_path, "rb") as f:
        model = Model(f.read())
    if command == "ops":
        for name, _, _, _ in model.ops:
            print(name)
        return
    x = np.fromfile(sys.argv[3], dtype=np.float32)
    if command == "run":
        for k, out in enumerate(model.run(x)):
            out.astype(np.float32).tofile("%s%d.f32" % (sys.argv[4], k))
    elif command == "time":
        times = []
        for _ in range(int(sys.argv[4])):
            start = time.perf_counter()
            model.run(x)
            times.append((time.perf_counter() - start) * 1000)
        print("%.2f" % float(np.median(times)))


if __name__ == "__main__":
    main()
