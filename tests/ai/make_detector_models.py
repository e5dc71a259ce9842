#!/usr/bin/python3
"""Tiny detector-shaped ONNX models for the runner and detector tests.

usage: make_detector_models.py OUTPUT KIND [options]

The "square" models follow their input: they find the bright square of the
picture by reductions over the image tensor and report it as one box of the
chosen class, in the output format of their family, so that a frame with a
square at a known place must yield a detection at that place.

  yolox     NCHW image, one output [1, rows, attrs]; row 0 is the square
            (already decoded centre/size in input pixels), the other rows are
            decoded boxes with zero scores.
  yolov8    NHWC image, three heads [1, H/s, W/s, 4*reg_max+80] for s = 8,
            16, 32; the first head places the square's box as exact DFL
            distributions on the cell holding the square's centre, the
            other heads hold nothing.
  rtdetr    images [1,3,H,W] + orig_target_sizes int64 [1,2]; labels, boxes
            (in original-frame pixels) and scores for `rows` queries.
  int64     one float input [1,3,8,8]; outputs Cast(x, int64) then x.
  reduce    input [1,3,-1,-1]; output the channel mean [1,1,H,W], so the
            output shape follows the input shape.
  twoimages two float rank-4 inputs.
"""
import argparse
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13


class Graph:
    """Nodes and initialisers of one graph, with names numbered in order."""

    def __init__(self, const_stem="c"):
        self.nodes = []
        self.inits = []
        self.count = 0
        self.const_stem = const_stem

    def name(self, stem):
        self.count += 1
        return "%s_%d" % (stem, self.count)

    def const(self, value, dtype=np.float32):
        n = self.name(self.const_stem)
        self.inits.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), n))
        return n

    def op(self, op_type, inputs, output=None, **attrs):
        out = output or self.name(op_type.lower())
        self.nodes.append(helper.make_node(op_type, inputs, [out], **attrs))
        return out



def save_model(g, name, inputs, outputs, path, producer="corvanel-tests"):
    """Checks the graph as a model and writes it to path."""
    graph = helper.make_graph(g.nodes, name, inputs, outputs, g.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name=producer)
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def dim(value, symbol):
    return value if value > 0 else symbol


def square_box(g, image, channel_axis, threshold):
    """x1, y1, x2, y2 (input pixels, each [1]) and presence [1] of the pixels
    whose channel mean exceeds the threshold; all zero when there are none."""
    mean = g.op("ReduceMean", [image], axes=[channel_axis], keepdims=0)  # [N,H,W]
    mask = g.op("Cast", [g.op("Greater", [mean, g.const(threshold)])], to=TensorProto.FLOAT)
    shape = g.op("Shape", [mask])
    cols = g.op("ReduceMax", [mask], axes=[0, 1], keepdims=0)  # [W]
    rows = g.op("ReduceMax", [mask], axes=[0, 2], keepdims=0)  # [H]
    present = g.op("ReduceMax", [cols], axes=[0], keepdims=1)  # [1]

    def extent(profile, axis):
        size = g.op("Cast", [g.op("Gather", [shape, g.const(axis, np.int64)], axis=0)], to=TensorProto.FLOAT)
        ramp = g.op("Range", [g.const(0.0), size, g.const(1.0)])
        outside = g.op("Sub", [g.const(1.0), profile])
        lo = g.op("ReduceMin", [g.op("Add", [g.op("Mul", [profile, ramp]),
                                             g.op("Mul", [outside, g.const(1e6)])])], axes=[0], keepdims=1)
        hi = g.op("ReduceMax", [g.op("Mul", [profile, g.op("Add", [ramp, g.const(1.0)])])], axes=[0], keepdims=1)
        return g.op("Mul", [lo, present]), hi

    x1, x2 = extent(cols, 2)
    y1, y2 = extent(rows, 1)
    return x1, y1, x2, y2, present


def make_yolox(a):
    g = Graph()
    c = a.channels
    shape = [dim(a.batch, "batch"), c, dim(a.height, "height"), dim(a.width, "width")]
    x1, y1, x2, y2, present = square_box(g, "images", 1, a.threshold)
    cx = g.op("Mul", [g.op("Add", [x1, x2]), g.const(0.5)])
    cy = g.op("Mul", [g.op("Add", [y1, y2]), g.const(0.5)])
    w = g.op("Sub", [x2, x1])
    h = g.op("Sub", [y2, y1])
    classes = np.zeros(a.attrs - 5, np.float32)
    classes[a.class_id] = a.score
    first = g.op("Concat", [cx, cy, w, h, present, g.const(classes)], axis=0)
    first = g.op("Reshape", [first, g.const([1, 1, a.attrs], np.int64)])
    if a.rows > 1:
        rest = np.zeros((1, a.rows - 1, a.attrs), np.float32)
        rest[:, :, 0:4] = [40.0, 40.0, 20.0, 20.0]
        out = g.op("Concat", [first, g.const(rest)], "output", axis=1)
    else:
        out = g.op("Identity", [first], "output")
    inputs = [helper.make_tensor_value_info("images", TensorProto.FLOAT, shape)]
    outputs = [helper.make_tensor_value_info(out, TensorProto.FLOAT, [1, a.rows, a.attrs])]
    return g, inputs, outputs


def make_yolov8(a):
    g = Graph()
    W, H, r = a.width, a.height, a.reg_max
    C = 4 * r + 80
    shape = [1, H, W, 3]
    x1, y1, x2, y2, present = square_box(g, "images", 3, a.threshold)
    cxs = g.op("Mul", [g.op("Add", [x1, x2]), g.const(0.5)])
    cys = g.op("Mul", [g.op("Add", [y1, y2]), g.const(0.5)])
    outputs = []
    for head, stride in enumerate((8, 16, 32)):
        gw, gh = W // stride, H // stride
        name = "output%d" % head
        if head > 0:
            empty = np.zeros((1, gh, gw, C), np.float32)
            empty[..., 4 * r:] = -20.0
            g.op("Identity", [g.const(empty)], name)
            outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, gh, gw, C]))
            continue
        cxc = g.const(((np.arange(gw) + 0.5) * stride).reshape(1, 1, gw, 1))
        cyc = g.const(((np.arange(gh) + 0.5) * stride).reshape(1, gh, 1, 1))
        bins = g.const(np.arange(r).reshape(1, 1, 1, r))
        zeros = g.const(np.zeros((1, gh, gw, 1), np.float32))

        def dfl(distance_pixels):
            d = g.op("Div", [distance_pixels, g.const(float(stride))])
            hat = g.op("Relu", [g.op("Sub", [g.const(1.0), g.op("Abs", [g.op("Sub", [bins, d])])])])
            logits = g.op("Log", [g.op("Add", [hat, g.const(1e-12)])])
            return g.op("Add", [logits, zeros])  # broadcast to [1,gh,gw,r]

        left = dfl(g.op("Sub", [cxc, x1]))
        top = dfl(g.op("Sub", [cyc, y1]))
        right = dfl(g.op("Sub", [x2, cxc]))
        bottom = dfl(g.op("Sub", [y2, cyc]))
        half = g.const(stride / 2.0)
        in_x = g.op("Cast", [g.op("LessOrEqual", [g.op("Abs", [g.op("Sub", [cxc, cxs])]), half])],
                    to=TensorProto.FLOAT)
        in_y = g.op("Cast", [g.op("LessOrEqual", [g.op("Abs", [g.op("Sub", [cyc, cys])]), half])],
                    to=TensorProto.FLOAT)
        fire = g.op("Mul", [g.op("Mul", [in_x, in_y]), present])  # [1,gh,gw,1]
        onehot = np.zeros((1, 1, 1, 80), np.float32)
        onehot[..., a.class_id] = a.logit + 20.0
        cls = g.op("Add", [g.op("Mul", [fire, g.const(onehot)]), g.const(-20.0)])
        g.op("Concat", [left, top, right, bottom, cls], name, axis=3)
        outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, gh, gw, C]))
    inputs = [helper.make_tensor_value_info("images", TensorProto.FLOAT, shape)]
    return g, inputs, outputs


def make_rtdetr(a):
    g = Graph()
    W, H, Q = a.width, a.height, a.rows
    x1, y1, x2, y2, present = square_box(g, "images", 1, a.threshold)
    sizes = g.op("Cast", [a.size_input], to=TensorProto.FLOAT)  # [1,2]
    ow = g.op("Gather", [sizes, g.const([0], np.int64)], axis=1)  # [1,1]
    oh = g.op("Gather", [sizes, g.const([1], np.int64)], axis=1)
    sx = g.op("Div", [ow, g.const(float(W))])
    sy = g.op("Div", [oh, g.const(float(H))])
    box = g.op("Concat", [g.op("Mul", [x1, sx]), g.op("Mul", [y1, sy]),
                          g.op("Mul", [x2, sx]), g.op("Mul", [y2, sy])], axis=1)  # [1,4]
    box = g.op("Reshape", [box, g.const([1, 1, 4], np.int64)])
    score = g.op("Reshape", [g.op("Mul", [present, g.const(a.score)]), g.const([1, 1], np.int64)])
    if Q > 1:
        g.op("Concat", [box, g.const(np.zeros((1, Q - 1, 4), np.float32))], "boxes", axis=1)
        g.op("Concat", [score, g.const(np.zeros((1, Q - 1), np.float32))], "scores", axis=1)
    else:
        g.op("Identity", [box], "boxes")
        g.op("Identity", [score], "scores")
    g.op("Identity", [g.const(np.full((1, Q), a.class_id, np.int64), np.int64)], "labels")
    inputs = [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, H, W]),
              helper.make_tensor_value_info(a.size_input, TensorProto.INT64, [1, 2])]
    outputs = [helper.make_tensor_value_info("labels", TensorProto.INT64, [1, Q]),
               helper.make_tensor_value_info("boxes", TensorProto.FLOAT, [1, Q, a.box_dim]),
               helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, Q])]
    return g, inputs, outputs


def make_int64(a):
    g = Graph()
    g.op("Cast", ["x"], "ints", to=TensorProto.INT64)
    g.op("Identity", ["x"], "floats")
    inputs = [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])]
    outputs = [helper.make_tensor_value_info("ints", TensorProto.INT64, [1, 3, 8, 8]),
               helper.make_tensor_value_info("floats", TensorProto.FLOAT, [1, 3, 8, 8])]
    return g, inputs, outputs


def make_reduce(a):
    g = Graph()
    g.op("ReduceMean", ["x"], "mean", axes=[1], keepdims=1)
    inputs = [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, "height", "width"])]
    outputs = [helper.make_tensor_value_info("mean", TensorProto.FLOAT, [1, 1, "height", "width"])]
    return g, inputs, outputs


def make_twoimages(a):
    g = Graph()
    g.op("Add", ["a", "b"], "sum")
    shape = [1, 3, 8, 8]
    inputs = [helper.make_tensor_value_info("a", TensorProto.FLOAT, shape),
              helper.make_tensor_value_info("b", TensorProto.FLOAT, shape)]
    outputs = [helper.make_tensor_value_info("sum", TensorProto.FLOAT, shape)]
    return g, inputs, outputs


def main():
    p = argparse.ArgumentParser()
    p.add_argument("output")
    p.add_argument("kind", choices=["yolox", "yolov8", "rtdetr", "int64", "reduce", "twoimages"])
    p.add_argument("--width", type=int, default=64)
    p.add_argument("--height", type=int, default=64)
    p.add_argument("--batch", type=int, default=1)
    p.add_argument("--channels", type=int, default=3)
    p.add_argument("--rows", type=int, default=1)
    p.add_argument("--attrs", type=int, default=85)
    p.add_argument("--reg-max", type=int, default=16)
    p.add_argument("--box-dim", type=int, default=4)
    p.add_argument("--size-input", default="orig_target_sizes")
    p.add_argument("--class-id", type=int, default=0)
    p.add_argument("--score", type=float, default=0.9)
    p.add_argument("--logit", type=float, default=4.0)
    p.add_argument("--threshold", type=float, default=None)
    a = p.parse_args()
    if a.threshold is None:
        a.threshold = 200.0 if a.kind == "yolox" else 0.8
    g, inputs, outputs = globals()["make_" + a.kind](a)
    save_model(g, a.kind, inputs, outputs, a.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
