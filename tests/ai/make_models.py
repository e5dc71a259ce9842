"""Tiny ONNX models for the recognition tests, built with python3-onnx.

Usage: make_models.py <output.onnx> <model-name>

Each model is one function below, registered in MODELS under its name.
Models are saved with an IR version and opset that ONNX Runtime 1.30 reads.
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
IR_VERSION = 8


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    onnx.save(model, path)


def add_one(path):
    """x float32 [1, 3, 4, 4] -> y = x + 1 (same shape)."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 4, 4])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3, 4, 4])
    one = numpy_helper.from_array(np.array([1.0], dtype=np.float32), "one")
    node = helper.make_node("Add", ["x", "one"], ["y"])
    save(helper.make_graph([node], "add_one", [x], [y], [one]), path)


def dynamic_sum(path):
    """images float32 [batch, 3, height, width] -> total float32 [batch, 1]:
    the sum of every value of each image (symbolic dimensions for the
    signature readers)."""
    x = helper.make_tensor_value_info("images", TensorProto.FLOAT, ["batch", 3, "height", "width"])
    y = helper.make_tensor_value_info("total", TensorProto.FLOAT, ["batch", 1])
    axes = numpy_helper.from_array(np.array([1, 2, 3], dtype=np.int64), "axes")
    shape = numpy_helper.from_array(np.array([-1, 1], dtype=np.int64), "shape")
    nodes = [
        helper.make_node("ReduceSum", ["images", "axes"], ["s"], keepdims=1),
        helper.make_node("Reshape", ["s", "shape"], ["total"]),
    ]
    save(helper.make_graph(nodes, "dynamic_sum", [x], [y], [axes, shape]), path)


MODELS = {
    "add_one": add_one,
    "dynamic_sum": dynamic_sum,
}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in MODELS:
        sys.stderr.write("usage: make_models.py <output.onnx> <%s>\n" % "|".join(sorted(MODELS)))
        return 2
    MODELS[sys.argv[2]](sys.argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
