/*
 * Runs real models through the ONNX runner and checks its session, outputs, error texts and log
 * lines. The Runner helper ties a runner to a log, and SquareImage makes pictures whose detection
 * box can be worked out by hand. The first successful run of a session allocates its outputs and
 * prepares reusable buffers, and later runs write into those until a failure, a shape change or a
 * setting stops it, so the order of runs within a test matters. The DirectML tests use a fake
 * adapter, and most of them also load a shim runtime whose errors are set through environment
 * variables.
 */
#include "ai/OnnxModelRunner.h"

#include <gtest/gtest.h>

#include "tests/ai/DetectorTestSupport.h"

namespace {
namespace fs = std::filesystem;
using crn::test::DetectorModel;
using crn::test::DirectMLShimFolder;
using crn::test::FakeGpuAdapter;
using crn::test::LogLines;
using crn::test::ScopedEnv;

// The output has 8400 rows of 85 values, which is 714000 floats, the number the buffer tests look
// for in the profile and the log.
fs::path Yolox640() { return DetectorModel("det-yolox-640-8400.onnx", "yolox --width 640 --height 640 --rows 8400"); }
fs::path RtDetr64() { return DetectorModel("det-rtdetr-64.onnx", "rtdetr --rows 10"); }
// A size of -1 makes a dimension dynamic: the model then accepts a concrete size at each run and
// reports -1 in its signature.
fs::path DynamicYolox() { return DetectorModel("det-yolox-dynamic.onnx", "yolox --width -1 --height -1 --batch -1"); }

// An NCHW picture of value 114 with a 255 square at [x0, x1) x [y0, y1).
TSingleArray SquareImage(int w, int h, int x0, int y0, int x1, int y1) {
  // Channels are stored one after the other, so the value of channel c at (x, y) is at (c * h + y)
  // * w + x. The right and bottom edges are exclusive: a square from 100 to 164 is 64 wide with
  // its centre at 132.
  TSingleArray data(static_cast<size_t>(3 * w * h));
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const bool inside = x >= x0 && x < x1 && y >= y0 && y < y1;
        data[static_cast<size_t>((c * h + y) * w + x)] = inside ? 255.0f : 114.0f;
      }
    }
  }
  return data;
}

// The log is declared before the runner, so it is built first and destroyed last. The runner holds
// a callback made from the log, and swapping the two members would let it outlive its target.
struct Runner {
  Runner() { runner.SetOnLog(log.Proc()); }
  explicit Runner(TOnnxRuntimeApi& runtime) : runner(runtime) { runner.SetOnLog(log.Proc()); }
  LogLines log;
  TOnnxModelRunner runner;
};

}  // namespace

// The session's threads: one inference spreads over the threads asked for
// (the calling thread and a pool of the rest), counted in the process.
TEST(OnnxModelRunner, ASessionRunsOnTheThreadsAskedFor) {
  // Linux lists one directory per thread of the process here, so the count also includes threads
  // that have nothing to do with a session.
  auto threads = [] {
    size_t count = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++count;
    return count;
  };
  Runner two, five;
  two.runner.SetIntraOpThreads(2);
  five.runner.SetIntraOpThreads(5);
  ASSERT_TRUE(two.runner.LoadModel(Yolox640(), false)) << two.runner.LastError();
  // Taken once the first session is open, so whatever the runtime started by then cancels out in
  // the difference. The second session asks for five threads and adds four, because the calling
  // thread is the fifth; the first one must stay open until both counts are taken.
  const size_t withTwo = threads();
  ASSERT_TRUE(five.runner.LoadModel(Yolox640(), false)) << five.runner.LastError();
  EXPECT_EQ(threads() - withTwo, 4u);
  EXPECT_TRUE(two.log.Has("ONNX intra-op threads: 2.")) << two.log.Text();
  EXPECT_TRUE(five.log.Has("ONNX intra-op threads: 5."));
  Runner chosen;
  ASSERT_TRUE(chosen.runner.LoadModel(Yolox640(), false));
  EXPECT_EQ(chosen.log.CountStartingWith("ONNX intra-op threads"), 0) << "the runtime's own choice is not logged";
}

TEST(OnnxModelRunner, DeviceFailureTexts) {
  // The text is searched for anywhere in the message, ignoring case, and the code is found with or
  // without its 0x prefix. A device reset is not counted as a device failure.
  EXPECT_TRUE(IsDirectMLDeviceFailureText("Run: failed with 0x887a0006 while executing"));
  EXPECT_TRUE(IsDirectMLDeviceFailureText("dxgi_error_device_hung"));
  EXPECT_TRUE(IsDirectMLDeviceFailureText("DXGI_ERROR_DEVICE_REMOVED"));
  EXPECT_TRUE(IsDirectMLDeviceFailureText("hr=887A0005"));
  EXPECT_FALSE(IsDirectMLDeviceFailureText("DXGI_ERROR_DEVICE_RESET"));
  EXPECT_FALSE(IsDirectMLDeviceFailureText(""));
}

TEST(OnnxModelRunner, MissingModelDoesNotLoadTheRuntime) {
  // A runtime object of its own, so that Loaded() cannot be true because of another test's model.
  TOnnxRuntimeApi runtime(CORVANEL_BIN_DIR);
  Runner r(runtime);
  EXPECT_EQ(r.runner.ExecutionProvider(), oepNone);
  EXPECT_TRUE(r.runner.ReuseOutputBuffers());
  const fs::path missing = fs::path(CORVANEL_BIN_DIR) / "no-such-model.onnx";
  // The file is looked for before the runtime is loaded. A wrong path therefore costs no library
  // load and gives an error that names the path.
  EXPECT_FALSE(r.runner.LoadModel(missing, false));
  EXPECT_EQ(r.runner.LastError(), "Model file not found: " + missing.string());
  EXPECT_TRUE(r.log.Has(r.runner.LastError()));
  EXPECT_FALSE(runtime.Loaded());

  std::vector<TOnnxTensorData> outputs;
  // Running without a session is an ordinary failure with an error text, and the runner stays
  // usable.
  EXPECT_FALSE(r.runner.RunFloatTensorAllOutputs(TSingleArray(3), {1, 3}, outputs));
  EXPECT_EQ(r.runner.LastError(), "Model is not loaded.");
}

TEST(OnnxModelRunner, LoadsTheSignatureOnTheCpu) {
  Runner r;
  ASSERT_TRUE(r.runner.LoadModel(Yolox640(), false)) << r.runner.LastError();
  EXPECT_EQ(r.runner.ExecutionProvider(), oepCPU);
  EXPECT_FALSE(r.runner.RequestedDirectML());
  EXPECT_EQ(r.runner.InputName(), "images");
  EXPECT_EQ(r.runner.OutputName(), "output");
  // The signature is known right after loading, before any run, and the image layout is derived
  // from it: 3 channels in second place mean NCHW.
  EXPECT_EQ(r.runner.InputShape(), (std::vector<int64_t>{1, 3, 640, 640}));
  EXPECT_EQ(r.runner.OutputShape(), (std::vector<int64_t>{1, 8400, 85}));
  EXPECT_EQ(r.runner.ModelDescriptor().ImageLayout, otlNCHW);
  EXPECT_EQ(r.runner.ModelDescriptor().Outputs.size(), 1u);
  EXPECT_TRUE(r.log.Has("DirectML disabled. Using CPU provider.")) << r.log.Text();
  EXPECT_TRUE(r.log.Has("Selected ONNX execution provider: CPU."));
  // The version is compared as a whole text, so replacing the runtime library means changing this
  // line too.
  EXPECT_TRUE(r.log.Has("ONNX Runtime version: 1.30.0"));
  EXPECT_TRUE(r.log.Has("DirectML C API export is absent in the loaded ONNX Runtime DLL; DirectML.dll alone does not "
                        "enable GPU inference."));
  EXPECT_TRUE(r.log.Has("Input[0] name=\"images\" type=float32 rank=4 shape=[1, 3, 640, 640] "
                        "symbolic=[1, 3, 640, 640] dynamic=False"));
  EXPECT_TRUE(r.log.Has("Output[0] name=\"output\" type=float32 rank=3 shape=[1, 8400, 85] "
                        "symbolic=[1, 8400, 85] dynamic=False"));
  EXPECT_TRUE(r.log.Has("Image input: index 0, layout NCHW, batch 1, channels 3, size 640x640."));
  EXPECT_EQ(r.log.CountStartingWith("Model loaded: "), 1);

  Runner dynamic;
  // The batch of a dynamic model is taken as 1, but its width and height stay open as -1 until an
  // inference size is configured. The symbolic shape in the log keeps the model's own dimension
  // names.
  ASSERT_TRUE(dynamic.runner.LoadModel(DynamicYolox(), false)) << dynamic.runner.LastError();
  EXPECT_TRUE(dynamic.log.Has("Image input: index 0, layout NCHW, batch 1 (dynamic; using 1), channels 3, size "
                              "-1x-1 (dynamic dimensions require configured inference size)."))
      << dynamic.log.Text();
  EXPECT_TRUE(dynamic.log.Has("Input[0] name=\"images\" type=float32 rank=4 shape=[-1, 3, -1, -1] "
                              "symbolic=[batch, 3, height, width] dynamic=True"))
      << dynamic.log.Text();
}

// A session allocates its tensors afresh at every run: the heap keeps what
// a run frees while a session is open, and only then; once the last one
// closes, what the heaps hold free goes back to the system.
TEST(OnnxModelRunner, TheHeapKeepsFreedMemoryOnlyWhileASessionIsOpen) {
  // The heap settings belong to the whole process, so the test starts from the defaults whatever
  // ran before it. The counter lives outside the block because the runner's end, at the closing
  // brace, is what is being measured.
  crn::UseDefaultHeapSettings();
  uint64_t asked = 0;
  {
    Runner r;
    // A failed load must not take a hold, since no session would exist that could give it back.
    EXPECT_FALSE(r.runner.LoadModel(fs::path(::testing::TempDir()) / "no-such-model.onnx", false));
    EXPECT_EQ(crn::HeapHolders(), 0);
    EXPECT_EQ(crn::CurrentHeapSettings(), crn::DefaultHeapSettings());
    ASSERT_TRUE(r.runner.LoadModel(Yolox640(), false)) << r.runner.LastError();
    EXPECT_EQ(crn::HeapHolders(), 1);
    EXPECT_EQ(crn::CurrentHeapSettings(), crn::RepeatedRunHeapSettings());
    // A second model replaces the first session: still one hold.
    ASSERT_TRUE(r.runner.LoadModel(RtDetr64(), false)) << r.runner.LastError();
    EXPECT_EQ(crn::HeapHolders(), 1);
    // Read after the second load, so a trim request made while the first session was being
    // replaced is not mistaken for the one at the end.
    asked = crn::HeapTrimRequests();
  }
  EXPECT_EQ(crn::HeapHolders(), 0);
  EXPECT_EQ(crn::CurrentHeapSettings(), crn::DefaultHeapSettings());
  EXPECT_GT(crn::HeapTrimRequests(), asked);
}

TEST(OnnxModelRunner, OutputBuffersAreReusedAfterTheFirstRun) {
  Runner r;
  ASSERT_TRUE(r.runner.LoadModel(Yolox640(), false)) << r.runner.LastError();
  const std::vector<int64_t> shape{1, 3, 640, 640};
  std::vector<TOnnxTensorData> first, second, third;

  // The first run lets the runtime allocate its outputs, and their shapes then tell the runner how
  // large the reusable buffers must be. That is why reuse is active only after this call.
  ASSERT_TRUE(r.runner.RunFloatTensorAllOutputs(SquareImage(640, 640, 100, 100, 164, 164), shape, first))
      << r.runner.LastError();
  EXPECT_EQ(r.runner.InferenceCount(), 1);
  EXPECT_TRUE(r.runner.OutputBufferReuseActive());
  EXPECT_TRUE(r.log.Has("First inference input[0] \"images\" float32 runtime shape: [1, 3, 640, 640]."));
  EXPECT_TRUE(r.log.Has("First inference output[0] \"output\" runtime shape: [1, 8400, 85]."));
  EXPECT_EQ(r.log.CountStartingWith("First inference timing: total "), 1);
  // 714000 floats of four bytes are 2856000 bytes, about 2.7 MiB, which the log rounds to 3.
  EXPECT_TRUE(r.log.Has("Reusable ONNX output buffers prepared: 1 tensors, 714000 values (3 MiB).")) << r.log.Text();
  EXPECT_EQ(r.runner.LastInferenceProfile().InputElementCount, 3u * 640 * 640);
  EXPECT_EQ(r.runner.LastInferenceProfile().OutputElementCount, 714000u);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Shape, (std::vector<int64_t>{1, 8400, 85}));
  EXPECT_FLOAT_EQ(first[0].Data[0], 132.0f);  // centre x of the square
  EXPECT_FLOAT_EQ(first[0].Data[2], 64.0f);   // its width

  ASSERT_TRUE(r.runner.RunFloatTensorAllOutputs(SquareImage(640, 640, 300, 200, 340, 260), shape, second));
  // The runtime now writes straight into the prepared buffers, so there is nothing left to copy.
  EXPECT_EQ(r.runner.LastInferenceProfile().CopyOutputMs, 0);
  EXPECT_EQ(r.runner.InferenceCount(), 2);
  EXPECT_FLOAT_EQ(second[0].Data[0], 320.0f);
  EXPECT_FLOAT_EQ(first[0].Data[0], 132.0f);  // a private copy of the first run

  // The square from 0 to 10 has its centre at 5. This run overwrites what the second one returned,
  // so a caller who needs a result beyond the next run must copy it.
  ASSERT_TRUE(r.runner.RunFloatTensorAllOutputs(SquareImage(640, 640, 0, 0, 10, 10), shape, third));
  EXPECT_FLOAT_EQ(third[0].Data[0], 5.0f);
  EXPECT_FLOAT_EQ(second[0].Data[0], 5.0f);  // shares the buffer the third run wrote
  EXPECT_TRUE(third[0].Data.SharesWith(second[0].Data));
  // The three lines are input, output and timing. They belong to the first run of a session, so
  // two more runs add none, and the run after the reload brings the count to six.
  EXPECT_EQ(r.log.CountStartingWith("First inference"), 3);

  // A new session starts over: count 0, first-run lines again, reuse pending.
  ASSERT_TRUE(r.runner.LoadModel(Yolox640(), false));
  EXPECT_EQ(r.runner.InferenceCount(), 0);
  EXPECT_FALSE(r.runner.OutputBufferReuseActive());
  std::vector<TOnnxTensorData> again;
  ASSERT_TRUE(r.runner.RunFloatTensorAllOutputs(SquareImage(640, 640, 0, 0, 10, 10), shape, again));
  EXPECT_EQ(r.log.CountStartingWith("First inference"), 6);
  EXPECT_TRUE(r.runner.OutputBufferReuseActive());
  // The new session prepares buffers of its own, so arrays kept from the old session are not
  // written to any more.
  EXPECT_FALSE(again[0].Data.SharesWith(third[0].Data));

  // Reuse off: every run is an allocated run with private outputs.
  r.runner.SetReuseOutputBuffers(false);
  EXPECT_FALSE(r.runner.OutputBufferReuseActive());
  std::vector<TOnnxTensorData> a, b;
  ASSERT_TRUE(r.runner.RunFloatTensorAllOutputs(SquareImage(640, 640, 0, 0, 10, 10), shape, a));
  // Two different squares are run, and the first result must still show its own centre of 5 after
  // the second run.
  ASSERT_TRUE(r.runner.RunFloatTensorAllOutputs(SquareImage(640, 640, 0, 0, 20, 20), shape, b));
  EXPECT_FALSE(a[0].Data.SharesWith(b[0].Data));
  EXPECT_FLOAT_EQ(a[0].Data[0], 5.0f);
}

TEST(OnnxModelRunner, ChangingOutputShapeFallsBackToAllocatedRuns) {
  Runner r;
  // This model's output follows the input's height and width, with the three channels reduced to
  // one. Its shape can therefore change between two runs of one session.
  ASSERT_TRUE(r.runner.LoadModel(DetectorModel("det-reduce.onnx", "reduce"), false)) << r.runner.LastError();
  std::vector<TOnnxTensorData> out;
  ASSERT_TRUE(r.runner.RunFloatTensorAllOutputs(TSingleArray(std::vector<float>(3 * 8 * 8, 3.0f)), {1, 3, 8, 8}, out));
  ASSERT_TRUE(r.runner.OutputBufferReuseActive());
  // The buffers were prepared for 8 x 8 and do not fit a 4 x 4 output. The runner repeats the run
  // with allocated outputs inside the same call, so the caller sees a success with an empty error
  // text and finds the reason in the log.
  ASSERT_TRUE(r.runner.RunFloatTensorAllOutputs(TSingleArray(std::vector<float>(3 * 4 * 4, 6.0f)), {1, 3, 4, 4}, out))
      << r.runner.LastError();
  EXPECT_TRUE(r.runner.LastError().empty());
  EXPECT_EQ(out[0].Shape, (std::vector<int64_t>{1, 1, 4, 4}));
  // Index 15 is the last of the 4 x 4 values, so the whole smaller output was filled.
  EXPECT_FLOAT_EQ(out[0].Data[15], 6.0f);
  EXPECT_EQ(r.log.CountStartingWith("Reusable ONNX output buffers disabled for this session: "), 1) << r.log.Text();
  EXPECT_TRUE(r.log.Has("Legacy ONNX output allocation fallback succeeded."));
  EXPECT_FALSE(r.runner.OutputBufferReuseActive());
  EXPECT_FALSE(r.runner.OutputBufferFallbackReason().empty());

  // Disabled for the session: further runs are allocated, nothing is prepared.
  ASSERT_TRUE(r.runner.RunFloatTensorAllOutputs(TSingleArray(std::vector<float>(3 * 8 * 8, 3.0f)), {1, 3, 8, 8}, out));
  EXPECT_FALSE(r.runner.OutputBufferReuseActive());
  // The one line comes from the first run. Without the session-wide stop, this 8 x 8 run would
  // have prepared buffers again.
  EXPECT_EQ(r.log.CountStartingWith("Reusable ONNX output buffers prepared"), 1);

  // Asking for reuse again makes it pending; the next run prepares buffers.
  r.runner.SetReuseOutputBuffers(true);
  EXPECT_TRUE(r.runner.OutputBufferFallbackReason().empty());
  ASSERT_TRUE(r.runner.RunFloatTensorAllOutputs(TSingleArray(std::vector<float>(3 * 8 * 8, 3.0f)), {1, 3, 8, 8}, out));
  EXPECT_TRUE(r.runner.OutputBufferReuseActive());
  // Four calls were made, and the one that needed two attempts counts once.
  EXPECT_EQ(r.runner.InferenceCount(), 4);
}

TEST(OnnxModelRunner, InputsAreCheckedBeforeTheRun) {
  Runner r;
  ASSERT_TRUE(r.runner.LoadModel(RtDetr64(), false)) << r.runner.LastError();
  std::vector<TOnnxTensorData> outputs;
  // The number of tensors is checked first, before their names or shapes.
  EXPECT_FALSE(r.runner.RunFloatTensorAllOutputs(TSingleArray(3 * 64 * 64), {1, 3, 64, 64}, outputs));
  EXPECT_EQ(r.runner.LastError(), "Wrong input tensor count: model expects 2, got 1.");

  const TSingleArray image(3 * 64 * 64);
  const TInt64Array sizes{640, 480};
  struct Case {
    const char* name;
    std::vector<TOnnxTensorData> inputs;
    std::string error;
  };
  // Each case spoils one property of an otherwise correct pair of inputs. The shape is compared
  // before the values are counted: in the wrong size case the image holds 12288 values where its
  // shape needs 6144, yet the shape is what is reported.
  const Case cases[] = {
      {"name",
       {TOnnxTensorData::FromFloat32("image", {1, 3, 64, 64}, image),
        TOnnxTensorData::FromInt64("orig_target_sizes", {1, 2}, sizes)},
       "Input[0] name mismatch: model expects \"images\", got \"image\"."},
      {"type",
       {TOnnxTensorData::FromFloat32("images", {1, 3, 64, 64}, image),
        TOnnxTensorData::FromFloat32("orig_target_sizes", {1, 2}, TSingleArray{640.0f, 480.0f})},
       "Input[1] \"orig_target_sizes\" type mismatch: model expects int64, got float32."},
      {"zero dimension",
       {TOnnxTensorData::FromFloat32("images", {0, 3, 64, 64}, image),
        TOnnxTensorData::FromInt64("orig_target_sizes", {1, 2}, sizes)},
       "Input[0] \"images\" runtime shape [0, 3, 64, 64] is incompatible with model shape [1, 3, 64, 64]."},
      {"wrong size",
       {TOnnxTensorData::FromFloat32("images", {1, 3, 64, 32}, image),
        TOnnxTensorData::FromInt64("orig_target_sizes", {1, 2}, sizes)},
       "Input[0] \"images\" runtime shape [1, 3, 64, 32] is incompatible with model shape [1, 3, 64, 64]."},
      {"one value short",
       {TOnnxTensorData::FromFloat32("images", {1, 3, 64, 64}, TSingleArray(3 * 64 * 64 - 1)),
        TOnnxTensorData::FromInt64("orig_target_sizes", {1, 2}, sizes)},
       "Input[0] \"images\" shape [1, 3, 64, 64] expects 12288 values, got 12287."},
  };
  // All cases share one loaded session, so a refused input must not harm it; the correct run
  // further down depends on that.
  for (const Case& c : cases) {
    EXPECT_FALSE(r.runner.RunTensorsAllOutputs(c.inputs, outputs)) << c.name;
    EXPECT_EQ(r.runner.LastError(), c.error) << c.name;
    EXPECT_TRUE(r.log.Has(c.error)) << c.name;
    EXPECT_TRUE(outputs.empty()) << c.name;
  }
  // Refused inputs never reach the session, so they do not count as inferences.
  EXPECT_EQ(r.runner.InferenceCount(), 0);

  // Correct inputs: the outputs come back in model order with their types.
  ASSERT_TRUE(r.runner.RunTensorsAllOutputs({TOnnxTensorData::FromFloat32("images", {1, 3, 64, 64}, image),
                                             TOnnxTensorData::FromInt64("orig_target_sizes", {1, 2}, sizes)},
                                            outputs))
      << r.runner.LastError();
  // The outputs mix element types, so a caller has to look at ElementType before choosing the
  // array to read: here the labels are in Int64Data and hold one value for each of the 10 rows.
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_EQ(outputs[0].Name, "labels");
  EXPECT_EQ(outputs[0].ElementType, kOnnxElementInt64);
  EXPECT_EQ(outputs[0].Int64Data.size(), 10u);
  EXPECT_EQ(outputs[1].Shape, (std::vector<int64_t>{1, 10, 4}));

  // A dynamic model takes a concrete shape.
  Runner dynamic;
  ASSERT_TRUE(dynamic.runner.LoadModel(DynamicYolox(), false));
  // SquareImage takes width before height, while the shape has height first: 96 x 80 pixels become
  // {1, 3, 80, 96}.
  EXPECT_TRUE(dynamic.runner.RunFloatTensorAllOutputs(SquareImage(96, 80, 10, 10, 20, 20), {1, 3, 80, 96}, outputs))
      << dynamic.runner.LastError();
  // A dynamic batch accepts a concrete size but not zero, even though the empty array matches the
  // shape's value count of 0.
  EXPECT_FALSE(dynamic.runner.RunFloatTensorAllOutputs(TSingleArray(0), {0, 3, 80, 96}, outputs));
}

TEST(OnnxModelRunner, FirstOutputAsPlainArrays) {
  Runner r;
  ASSERT_TRUE(r.runner.LoadModel(DetectorModel("det-int64-8.onnx", "int64"), false)) << r.runner.LastError();
  // Holds a value beforehand, so that finding it empty shows the call cleared it.
  std::vector<float> data{1.0f};
  std::vector<int64_t> shape;
  // The call succeeds although the first output has no float values. The shape is still filled in,
  // so a caller must check the data's size before indexing by the shape.
  ASSERT_TRUE(r.runner.RunFloatTensor(TSingleArray(std::vector<float>(192, 2.0f)), {1, 3, 8, 8}, data, shape));
  EXPECT_TRUE(data.empty());  // the first output is int64
  EXPECT_EQ(shape, (std::vector<int64_t>{1, 3, 8, 8}));

  Runner y;
  ASSERT_TRUE(y.runner.LoadModel(DetectorModel("det-yolox-64.onnx", "yolox"), false));
  // The square runs from 8 to 24 across and from 16 to 48 down. Its centre is therefore (16, 32)
  // and its size 16 x 32, which are the first four values of the row.
  ASSERT_TRUE(y.runner.RunFloatTensor(SquareImage(64, 64, 8, 16, 24, 48), {1, 3, 64, 64}, data, shape));
  EXPECT_EQ(shape, (std::vector<int64_t>{1, 1, 85}));
  ASSERT_EQ(data.size(), 85u);
  EXPECT_FLOAT_EQ(data[0], 16.0f);
  EXPECT_FLOAT_EQ(data[1], 32.0f);
  EXPECT_FLOAT_EQ(data[3], 32.0f);
}

TEST(OnnxModelRunner, DirectMLRequestWithoutAnAdapterRunsOnTheCpu) {
  for (const std::string key : {"", "pci:10DE:2684:889F1043:00A1:0"}) {
    Runner r;
    r.runner.SetDirectMLAdapterKey(key);
    // The load itself must succeed: a missing adapter changes the provider and does not make the
    // model unusable.
    ASSERT_TRUE(r.runner.LoadModel(Yolox640(), true)) << r.runner.LastError();
    // A caller who named an adapter is told that this choice is unavailable and where to make
    // another one, while the other text speaks of compatible GPUs in general.
    const std::string reason = key.empty() ? "No compatible GPU is available. Using CPU."
                                           : "The selected GPU is unavailable. Using CPU. Choose an available GPU "
                                             "in Options > AI Analysis.";
    EXPECT_EQ(r.runner.ExecutionProvider(), oepCPU);
    // This records what was asked for and not what was obtained, so code that wants to know where
    // the model runs must look at ExecutionProvider.
    EXPECT_TRUE(r.runner.RequestedDirectML());
    EXPECT_EQ(r.runner.DirectMLDeviceId(), -1);
    EXPECT_EQ(r.runner.FallbackReason(), reason);
    EXPECT_TRUE(r.log.Has("CPU fallback reason: " + reason)) << r.log.Text();
  }
}

TEST(OnnxModelRunner, DirectMLExportMissingFromTheRuntimeFallsBackToCpu) {
  // With the fake adapter in place the load gets past the adapter search and reaches the next
  // obstacle, a runtime without the DirectML export.
  FakeGpuAdapter gpu;
  Runner r;
  ASSERT_TRUE(r.runner.LoadModel(Yolox640(), true)) << r.runner.LastError();
  // The chosen device stays recorded although the session ends up on the CPU.
  EXPECT_EQ(r.runner.DirectMLDeviceId(), 0);
  EXPECT_EQ(r.runner.ExecutionProvider(), oepCPU);
  // Searching with rfind at position 0 tests for a prefix. The message goes on after the opening
  // quote with text this test does not fix.
  EXPECT_EQ(r.runner.FallbackReason().rfind("DirectML C API export OrtSessionOptionsAppendExecutionProvider_DML is "
                                            "absent in \"",
                                            0),
            0u)
      << r.runner.FallbackReason();
  EXPECT_TRUE(r.log.Has("CPU fallback reason: " + r.runner.FallbackReason()));
}

TEST(OnnxModelRunner, DirectMLSessionThroughTheProviderExport) {
  // The order of these declarations matters: the runtime is loaded from the shim's folder and the
  // runners use the runtime, so each must be destroyed before the one it depends on.
  FakeGpuAdapter gpu("Test GPU 4090");
  DirectMLShimFolder shim;
  TOnnxRuntimeApi runtime(shim.Path());
  {
    Runner r(runtime);
    ASSERT_TRUE(r.runner.LoadModel(Yolox640(), true)) << r.runner.LastError();
    EXPECT_TRUE(runtime.DirectMLAvailable());
    EXPECT_EQ(r.runner.ExecutionProvider(), oepDirectML);
    EXPECT_TRUE(r.runner.FallbackReason().empty());
    EXPECT_EQ(r.runner.DirectMLAdapterName(), "Test GPU 4090");
    EXPECT_TRUE(r.log.Has("DirectML provider enabled.")) << r.log.Text();
    EXPECT_TRUE(r.log.Has("DirectML device 0: Test GPU 4090."));
    EXPECT_TRUE(r.log.Has("Selected ONNX execution provider: DirectML."));
    std::vector<TOnnxTensorData> out;
    EXPECT_TRUE(r.runner.RunFloatTensorAllOutputs(SquareImage(640, 640, 0, 0, 8, 8), {1, 3, 640, 640}, out));
  }
  {
    // The shim refuses the provider while this variable is set. The same loaded runtime served the
    // block above, so the refusal takes effect at each session and not when the library is loaded.
    ScopedEnv refuse("CRN_SHIM_DML_APPEND_ERROR", "no DirectML device");
    Runner r(runtime);
    ASSERT_TRUE(r.runner.LoadModel(Yolox640(), true)) << r.runner.LastError();
    EXPECT_EQ(r.runner.ExecutionProvider(), oepCPU);
    EXPECT_EQ(r.runner.FallbackReason(),
              "DirectML provider is not available. Falling back to CPU. Details: no DirectML device");
  }
}

TEST(OnnxModelRunner, DirectMLSessionCreationFailureFallsBackToCpu) {
  FakeGpuAdapter gpu;
  DirectMLShimFolder shim;
  TOnnxRuntimeApi runtime(shim.Path());
  // Stays set for the whole test, so the three blocks below differ in whether DirectML is asked
  // for and whether the CPU session fails too.
  ScopedEnv failDirectML("CRN_SHIM_DML_CREATE_ERROR", "D3D12 device lost");
  {
    Runner r(runtime);
    ASSERT_TRUE(r.runner.LoadModel(Yolox640(), true)) << r.runner.LastError();
    EXPECT_EQ(r.runner.ExecutionProvider(), oepCPU);
    // Here the provider was accepted and creating the session failed, so the reason has another
    // wording than a refused provider. The details come from the runtime's own message.
    EXPECT_EQ(r.runner.FallbackReason(), "CreateSession with DirectML failed: D3D12 device lost");
    EXPECT_TRUE(r.log.Has("CreateSession with DirectML failed: D3D12 device lost"));
    EXPECT_TRUE(r.log.Has("DirectML provider is not available. Falling back to CPU."));
    EXPECT_TRUE(r.log.Has("Selected ONNX execution provider: CPU."));
    EXPECT_TRUE(r.log.Has("CPU fallback reason: CreateSession with DirectML failed: D3D12 device lost"));
  }
  {
    ScopedEnv failCpu("CRN_SHIM_CPU_CREATE_ERROR", "out of memory");
    Runner r(runtime);
    // When the CPU session fails as well, the load fails. The error names the fallback step, and
    // the provider goes back to none.
    EXPECT_FALSE(r.runner.LoadModel(Yolox640(), true));
    EXPECT_EQ(r.runner.LastError(), "CreateSession CPU fallback: out of memory");
    EXPECT_EQ(r.runner.ExecutionProvider(), oepNone);
  }
  {
    ScopedEnv failCpu("CRN_SHIM_CPU_CREATE_ERROR", "out of memory");
    Runner r(runtime);
    // DirectML is not asked for, so its error plays no part, and the plain prefix tells this
    // failure apart from one during the fallback.
    EXPECT_FALSE(r.runner.LoadModel(Yolox640(), false));
    EXPECT_EQ(r.runner.LastError(), "CreateSession: out of memory");
  }
}

TEST(OnnxModelRunner, DirectMLDeviceFailureIsNotRetriedWithOtherBuffers) {
  FakeGpuAdapter gpu;
  DirectMLShimFolder shim;
  TOnnxRuntimeApi runtime(shim.Path());
  Runner r(runtime);
  ASSERT_TRUE(r.runner.LoadModel(Yolox640(), true)) << r.runner.LastError();
  ASSERT_EQ(r.runner.ExecutionProvider(), oepDirectML);
  const std::vector<int64_t> shape{1, 3, 640, 640};
  const TSingleArray image = SquareImage(640, 640, 0, 0, 8, 8);
  std::vector<TOnnxTensorData> out;
  // This run prepares the reusable buffers, so the failure below happens in a run that uses them.
  // That is the case in which a fallback to allocated outputs would normally be tried.
  ASSERT_TRUE(r.runner.RunFloatTensorAllOutputs(image, shape, out));
  ASSERT_TRUE(r.runner.OutputBufferReuseActive());
  {
    ScopedEnv fail("CRN_SHIM_DML_RUN_ERROR", "DML device removed (0x887A0005)");
    // The error text contains a device failure code, which marks the session as unusable; a second
    // attempt with other buffers would run on the same lost device.
    EXPECT_FALSE(r.runner.RunFloatTensorAllOutputs(image, shape, out));
    EXPECT_TRUE(r.runner.DirectMLDeviceFailure());
    EXPECT_EQ(r.runner.LastError(), "Run with reusable outputs: DML device removed (0x887A0005)");
    EXPECT_TRUE(r.log.Has("DirectML device failure detected; the unusable session will not be retried with "
                          "different output buffers."));
    EXPECT_FALSE(r.log.Has("Legacy ONNX output allocation fallback succeeded."));
    // The results of the good run are cleared, so a caller cannot take them for the failed
    // picture's. The count stays at 1 because a failed run is not counted.
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(r.runner.InferenceCount(), 1);
  }
  // The next run clears the flag; the session itself is kept.
  ASSERT_TRUE(r.runner.RunFloatTensorAllOutputs(image, shape, out)) << r.runner.LastError();
  EXPECT_FALSE(r.runner.DirectMLDeviceFailure());
  EXPECT_FALSE(r.runner.OutputBufferReuseActive());  // disabled for this session
}

TEST(OnnxModelRunner, RuntimeWithoutTheArenaSwitchStillLoads) {
  DirectMLShimFolder shim;
  // Set before the runtime is created, because the shim has to hide the function by the time its
  // table is read.
  ScopedEnv noArena("CRN_SHIM_NO_MEM_ARENA", "1");
  TOnnxRuntimeApi runtime(shim.Path());
  Runner r(runtime);
  ASSERT_TRUE(r.runner.LoadModel(DetectorModel("det-yolox-64.onnx", "yolox"), false)) << r.runner.LastError();
  ASSERT_TRUE(runtime.Loaded());
  // The runtime's function table may lack this entry, so code must test the pointer before calling
  // it. Loading and running have to work without it.
  EXPECT_EQ(runtime.Api()->DisableCpuMemArena, nullptr);
  std::vector<float> data;
  std::vector<int64_t> shape;
  EXPECT_TRUE(r.runner.RunFloatTensor(SquareImage(64, 64, 8, 8, 16, 16), {1, 3, 64, 64}, data, shape));
}
