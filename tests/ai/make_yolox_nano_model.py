#!/usr/bin/python3
"""A detector with the layers of the published YOLOX-nano and random weights.

usage: make_yolox_nano_model.py OUTPUT [--size 416] [--seed 61]

What it finds means nothing; what matters is that a session runs the same
work on the same tensor sizes as the real nano model: the Focus stem, the
depthwise CSP-Darknet backbone (widths 16-256, depth 1/3), the SPP block,
the PAN neck and the decoupled heads of width 64 on strides 8, 16 and 32,
batch norm folded into the convolutions, SiLU as Sigmoid * x. The output is
the raw grid form [1, rows, 85] (box offsets and log sizes per cell,
objectness and class scores through a sigmoid), as the export without
in-graph decoding writes it. The prediction layers are biased so that only
a few cells of a picture pass a 0.1 score.
"""
import argparse
import sys

import numpy as np
from onnx import TensorProto, helper

from make_detector_models import Graph, save_model


class Net(Graph):
    def __init__(self, seed):
        super().__init__(const_stem="w")
        self.rng = np.random.default_rng(seed)

    def conv(self, x, cin, cout, k, stride=1, groups=1, act=True, weight_scale=1.0, bias=None):
        fan_in = (cin // groups) * k * k
        # A gain of 2.8 keeps the activations' scale through SiLU (which
        # keeps about 0.36 of a unit normal's second moment), so that the
        # heads still see the picture after sixty layers.
        w = self.rng.normal(0.0, weight_scale * np.sqrt(2.8 / fan_in), (cout, cin // groups, k, k))
        b = self.rng.normal(0.0, 0.05, cout) if bias is None else np.full(cout, bias)
        pad = (k - 1) // 2
        y = self.op("Conv", [x, self.const(w), self.const(b)], kernel_shape=[k, k], strides=[stride, stride],
                    pads=[pad, pad, pad, pad], group=groups)
        return self.op("Mul", [y, self.op("Sigmoid", [y])]) if act else y

    # BaseConv, or the depthwise pair (k x k per channel, then 1 x 1) of DWConv.
    def dwconv(self, x, cin, cout, k, stride=1):
        return self.conv(self.conv(x, cin, cin, k, stride, groups=cin), cin, cout, 1)

    def bottleneck(self, x, c, shortcut):
        y = self.dwconv(self.conv(x, c, c, 1), c, c, 3)
        return self.op("Add", [x, y]) if shortcut else y

    def csp(self, x, cin, cout, n, shortcut=True):
        hidden = cout // 2
        a = self.conv(x, cin, hidden, 1)
        b = self.conv(x, cin, hidden, 1)
        for _ in range(n):
            a = self.bottleneck(a, hidden, shortcut)
        return self.conv(self.op("Concat", [a, b], axis=1), 2 * hidden, cout, 1)

    def spp(self, x, cin, cout):
        hidden = cin // 2
        x = self.conv(x, cin, hidden, 1)
        pools = [self.op("MaxPool", [x], kernel_shape=[k, k], strides=[1, 1], pads=[k // 2] * 4) for k in (5, 9, 13)]
        return self.conv(self.op("Concat", [x] + pools, axis=1), hidden * 4, cout, 1)

    def upsample(self, x):
        return self.op("Resize", [x, "", self.const([1.0, 1.0, 2.0, 2.0])], mode="nearest")


def build(net, size):
    # Focus: the four pixel phases side by side as channels.
    phases = []
    for dy, dx in ((0, 0), (1, 0), (0, 1), (1, 1)):
        phases.append(net.op("Slice", ["images", net.const([dy, dx], np.int64), net.const([size, size], np.int64),
                                       net.const([2, 3], np.int64), net.const([2, 2], np.int64)]))
    # Pixels come in 0-255, as the real model takes them.
    x = net.conv(net.op("Concat", phases, axis=1), 12, 16, 3, weight_scale=1.0 / 128)
    # Backbone.
    x = net.csp(net.dwconv(x, 16, 32, 3, 2), 32, 32, 1)
    c3 = net.csp(net.dwconv(x, 32, 64, 3, 2), 64, 64, 3)
    c4 = net.csp(net.dwconv(c3, 64, 128, 3, 2), 128, 128, 3)
    x = net.spp(net.dwconv(c4, 128, 256, 3, 2), 256, 256)
    c5 = net.csp(x, 256, 256, 1, shortcut=False)
    # Neck.
    f0 = net.conv(c5, 256, 128, 1)
    f1 = net.csp(net.op("Concat", [net.upsample(f0), c4], axis=1), 256, 128, 1, shortcut=False)
    f1r = net.conv(f1, 128, 64, 1)
    p3 = net.csp(net.op("Concat", [net.upsample(f1r), c3], axis=1), 128, 64, 1, shortcut=False)
    p4 = net.csp(net.op("Concat", [net.dwconv(p3, 64, 64, 3, 2), f1r], axis=1), 128, 128, 1, shortcut=False)
    p5 = net.csp(net.op("Concat", [net.dwconv(p4, 128, 128, 3, 2), f0], axis=1), 256, 256, 1, shortcut=False)
    # Decoupled heads.
    levels = []
    for feature, channels in ((p3, 64), (p4, 128), (p5, 256)):
        stem = net.conv(feature, channels, 64, 1)
        cls = net.dwconv(net.dwconv(stem, 64, 64, 3), 64, 64, 3)
        reg = net.dwconv(net.dwconv(stem, 64, 64, 3), 64, 64, 3)
        box = net.conv(reg, 64, 4, 1, act=False, weight_scale=0.05, bias=0.0)
        obj = net.op("Sigmoid", [net.conv(reg, 64, 1, 1, act=False, weight_scale=0.5, bias=-3.0)])
        scores = net.op("Sigmoid", [net.conv(cls, 64, 80, 1, act=False, weight_scale=0.5, bias=-1.0)])
        level = net.op("Concat", [box, obj, scores], axis=1)  # [1, 85, h, w]
        levels.append(net.op("Reshape", [level, net.const([1, 85, -1], np.int64)]))
    out = net.op("Concat", levels, axis=2)
    net.op("Transpose", [out], "output", perm=[0, 2, 1])
    rows = sum((size // s) ** 2 for s in (8, 16, 32))
    inputs = [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, size, size])]
    outputs = [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, rows, 85])]
    return inputs, outputs


def main():
    p = argparse.ArgumentParser()
    p.add_argument("output")
    p.add_argument("--size", type=int, default=416)
    p.add_argument("--seed", type=int, default=61)
    a = p.parse_args()
    if a.size <= 0 or a.size % 32:
        p.error("--size must be a positive multiple of 32")
    net = Net(a.seed)
    inputs, outputs = build(net, a.size)
    save_model(net, "yolox_nano", inputs, outputs, a.output, producer="corvanel-bench")
    return 0


if __name__ == "__main__":
    sys.exit(main())
