/*
 * Tests the ONNX Runtime binding against the real library beside the program and against fakes
 * compiled on demand, whose switches remove functions, limit the API version or add the DirectML
 * export. For a fake, BuildFake puts the file into a scratch program folder, a TOnnxRuntimeApi
 * made for that folder loads it, and the test compares path, version and error text. The real
 * library is reached through the process-wide instance and runs sessions on small generated
 * models. ReleasedStatuses reads a counter inside a loaded fake to show that status objects are
 * given back. Building the fakes needs a C compiler callable as cc.
 */
#include "ai/OnnxRuntimeApi.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include "ai/CRNGpuDevices.h"
#include "platform/Folders.h"
#include "tests/common/Fixtures.h"

namespace fs = std::filesystem;
using crn::test::RunCommand;
using crn::test::ScratchDir;

namespace {

// The stand-in runtime compiled with the given switches, built once into the
// fixture folder and copied to `out`.
void BuildFake(const fs::path& out, const std::string& defines, const std::string& linkArgs = "") {
  fs::create_directories(out.parent_path());
  const std::string source = std::string(CORVANEL_SOURCE_DIR) + "/tests/ai/fake_onnxruntime.c";
  // Link arguments can name folders that belong to one test, so such a build goes straight to its
  // target. The cache below is keyed by the switches alone and could not tell two of them apart.
  if (!linkArgs.empty()) {
    // A failed ASSERT leaves only this helper; the calling test carries on and will then fail at
    // its own Load.
    ASSERT_EQ(RunCommand("cc -shared -fPIC -w " + defines + " -o '" + out.string() + "' '" + source + "' " + linkArgs),
              0);
    return;
  }
  // The switches become part of the file name: -DFAKE_MAX_VERSION=7 gives
  // fake-ort-DFAKE_MAX_VERSION_7.so, and no switches give fake-ort.so. A file already there under
  // that name is used as it is.
  std::string stem = "fake-ort" + defines;
  for (char& ch : stem)
    if (ch == ' ' || ch == '=') ch = '_';
  const fs::path cached = crn::test::FixtureDir() / (stem + ".so");
  if (!fs::exists(cached)) {
    fs::create_directories(cached.parent_path());
    // Compiling under a name with the process id and renaming afterwards keeps parallel test
    // processes from copying a half-written library. If two build the same fake, the later rename
    // simply replaces the earlier file.
    const fs::path temp = cached.string() + "." + std::to_string(::getpid()) + ".tmp";
    ASSERT_EQ(RunCommand("cc -shared -fPIC -w " + defines + " -o '" + temp.string() + "' '" + source + "'"), 0);
    fs::rename(temp, cached);
  }
  // Each folder gets its own copy, which the loader treats as a separate library and which a test
  // may alter, as LoaderFailures does, without touching the cached file.
  fs::copy_file(cached, out, fs::copy_options::overwrite_existing);
}

// Handle of an already loaded object (null when it is not loaded).
void* LoadedHandle(const fs::path& file) { return ::dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD); }

// Works only while a TOnnxRuntimeApi still holds the library; otherwise the result is -1. The file
// must be one of the fakes, since the counter is a symbol they export. The dlclose drops just the
// reference taken here, and the count is copied before that.
int ReleasedStatuses(const fs::path& file) {
  void* handle = LoadedHandle(file);
  if (!handle) return -1;
  const int count = *static_cast<int*>(::dlsym(handle, "fake_released_statuses"));
  ::dlclose(handle);
  return count;
}

}  // namespace

TEST(OnnxRuntimeApi, ProviderTexts) {
  EXPECT_EQ(ExecutionProviderToText(oepNone), "None");
  EXPECT_EQ(ExecutionProviderToText(oepCPU), "CPU");
  EXPECT_EQ(ExecutionProviderToText(oepDirectML), "DirectML");
  // A number without a provider of its own reads as None.
  EXPECT_EQ(ExecutionProviderToText(static_cast<TOnnxExecutionProvider>(3)), "None");
}

// The real runtime beside the program, loaded by several threads at once.
TEST(OnnxRuntimeApi, RealRuntimeLoadsOnceAndRunsASession) {
  // This object is shared by the tests that use the real runtime, so whichever runs first does the
  // loading. Tests with fakes create their own object for a scratch folder instead.
  auto& ort = TOnnxRuntimeApi::Instance();
  EXPECT_EQ(&ort, &TOnnxRuntimeApi::Instance());
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed. The results are int because
  // vector<bool> packs neighbours into one word, where such writes would race. A remaining -1
  // means that the thread stored nothing.
  std::vector<int> results(4, -1);
  std::vector<std::string> errors(4);
  // The index is captured by copy because the loop goes on changing it while the threads run.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { results[i] = ort.Load("", errors[i]) ? 1 : 0; });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(results[i], 1) << errors[i];
    EXPECT_EQ(errors[i], "");
  }
  // Everything below calls through the function table, so the test ends here if nothing was
  // loaded.
  ASSERT_TRUE(ort.Loaded());
  EXPECT_EQ(ort.ApiVersion(), 24u);
  // The version text belongs to the library placed beside the program and has to change here when
  // that library is replaced.
  EXPECT_EQ(ort.VersionString(), "1.30.0");
  EXPECT_EQ(ort.LoadedPath(), (crn::ProgramFolder() / "libonnxruntime.so.1").string());
  EXPECT_FALSE(ort.DirectMLAvailable());

  std::string error;
  EXPECT_FALSE(ort.AppendDirectMLProvider(nullptr, error));
  EXPECT_EQ(error, "DirectML C API export OrtSessionOptionsAppendExecutionProvider_DML is absent in \"" +
                       ort.LoadedPath() + "\". Falling back to CPU.");
  EXPECT_FALSE(ort.AppendDirectMLProvider(nullptr, -1, error));
  EXPECT_EQ(error.rfind("DirectML C API export", 0), 0u) << "the missing export is reported before the id";

  const TOrtApi* api = ort.Api();
  // In this C API a null status means success. For any other, CheckStatus copies the message, or a
  // fixed text if the message is empty, and releases the status itself, so the caller must not
  // release it again.
  EXPECT_TRUE(ort.CheckStatus(nullptr, error));
  EXPECT_FALSE(ort.CheckStatus(api->CreateStatus(kOrtFail, "boom"), error));
  EXPECT_EQ(error, "boom");
  EXPECT_FALSE(ort.CheckStatus(api->CreateStatus(kOrtFail, ""), error));
  EXPECT_EQ(error, "ONNX Runtime call failed.");

  // A real session through the declared table: y = x + 1.
  const fs::path model = crn::test::PythonFixture("add_one.onnx", "tests/ai/make_models.py", "add_one");
  ASSERT_FALSE(model.empty());
  OrtEnv* env = nullptr;
  ASSERT_TRUE(ort.CheckStatus(api->CreateEnv(kOrtLoggingWarning, "binding-test", &env), error)) << error;
  OrtSessionOptions* options = nullptr;
  ASSERT_TRUE(ort.CheckStatus(api->CreateSessionOptions(&options), error)) << error;
  // ONNX Runtime requires sequential execution and disabled memory patterns for sessions on
  // DirectML; a CPU session accepts both settings as well.
  ASSERT_TRUE(ort.CheckStatus(api->SetSessionExecutionMode(options, kOrtSequential), error)) << error;
  ASSERT_TRUE(ort.CheckStatus(api->DisableMemPattern(options), error)) << error;
  OrtSession* session = nullptr;
  ASSERT_TRUE(ort.CheckStatus(api->CreateSession(env, model.c_str(), options, &session), error)) << error;

  size_t inputs = 0, outputs = 0;
  ASSERT_TRUE(ort.CheckStatus(api->SessionGetInputCount(session, &inputs), error));
  ASSERT_TRUE(ort.CheckStatus(api->SessionGetOutputCount(session, &outputs), error));
  EXPECT_EQ(inputs, 1u);
  EXPECT_EQ(outputs, 1u);
  OrtAllocator* allocator = nullptr;
  ASSERT_TRUE(ort.CheckStatus(api->GetAllocatorWithDefaultOptions(&allocator), error));
  char* name = nullptr;
  ASSERT_TRUE(ort.CheckStatus(api->SessionGetInputName(session, 0, allocator, &name), error));
  EXPECT_STREQ(name, "x");
  // The runtime allocated the name, so it goes back to the same allocator and not to free or
  // delete. The comparison has to come before this.
  ASSERT_TRUE(ort.CheckStatus(api->AllocatorFree(allocator, name), error));

  OrtTypeInfo* typeInfo = nullptr;
  ASSERT_TRUE(ort.CheckStatus(api->SessionGetOutputTypeInfo(session, 0, &typeInfo), error));
  // The cast gives a view into typeInfo, not an object of its own. It is not released separately
  // and must not be used after ReleaseTypeInfo.
  const OrtTensorTypeAndShapeInfo* tensorInfo = nullptr;
  ASSERT_TRUE(ort.CheckStatus(api->CastTypeInfoToTensorInfo(typeInfo, &tensorInfo), error));
  int32_t elementType = 0;
  size_t rank = 0;
  ASSERT_TRUE(ort.CheckStatus(api->GetTensorElementType(tensorInfo, &elementType), error));
  ASSERT_TRUE(ort.CheckStatus(api->GetDimensionsCount(tensorInfo, &rank), error));
  EXPECT_EQ(elementType, 1);
  ASSERT_EQ(rank, 4u);
  // GetDimensions fills a buffer that the caller has sized, which is why the rank is read first.
  std::vector<int64_t> dims(rank);
  ASSERT_TRUE(ort.CheckStatus(api->GetDimensions(tensorInfo, dims.data(), rank), error));
  EXPECT_EQ(dims, (std::vector<int64_t>{1, 3, 4, 4}));
  api->ReleaseTypeInfo(typeInfo);

  OrtMemoryInfo* memory = nullptr;
  ASSERT_TRUE(ort.CheckStatus(api->CreateCpuMemoryInfo(kOrtArenaAllocator, kOrtMemTypeDefault, &memory), error));
  // The shape 1 x 3 x 4 x 4 holds 48 values. The tensor created below wraps this memory without
  // copying it, so the vector must outlive the tensor and must not be resized meanwhile.
  std::vector<float> data(48);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i);
  const int64_t shape[] = {1, 3, 4, 4};
  OrtValue* input = nullptr;
  // The length is given in bytes, 48 x 4 = 192. After the shape come its rank, 4, and the element
  // type, 1 for float32.
  ASSERT_TRUE(ort.CheckStatus(api->CreateTensorWithDataAsOrtValue(memory, data.data(), data.size() * sizeof(float),
                                                                  shape, 4, 1, &input),
                              error));
  const char* inputNames[] = {"x"};
  const char* outputNames[] = {"y"};
  OrtValue* output = nullptr;
  // Because output is null on entry, the runtime allocates the result tensor, and the test has to
  // release it.
  ASSERT_TRUE(ort.CheckStatus(api->Run(session, nullptr, inputNames, &input, 1, outputNames, 1, &output), error))
      << error;
  // Unlike the cast above, this call hands over a separate object that needs its own release.
  OrtTensorTypeAndShapeInfo* outInfo = nullptr;
  ASSERT_TRUE(ort.CheckStatus(api->GetTensorTypeAndShape(output, &outInfo), error));
  size_t count = 0;
  ASSERT_TRUE(ort.CheckStatus(api->GetTensorShapeElementCount(outInfo, &count), error));
  EXPECT_EQ(count, 48u);
  api->ReleaseTensorTypeAndShapeInfo(outInfo);
  float* result = nullptr;
  // The pointer leads into the output tensor's own memory and is valid only until that tensor is
  // released.
  ASSERT_TRUE(ort.CheckStatus(api->GetTensorMutableData(output, reinterpret_cast<void**>(&result)), error));
  // The first input value is 0 and the last is 47, so adding one gives 1 and 48.
  EXPECT_EQ(result[0], 1.0f);
  EXPECT_EQ(result[47], 48.0f);

  // A wrong input name is a runtime failure with the runtime's own text.
  const char* badNames[] = {"nope"};
  OrtValue* none = nullptr;
  EXPECT_FALSE(ort.CheckStatus(api->Run(session, nullptr, badNames, &input, 1, outputNames, 1, &none), error));
  EXPECT_NE(error.find("nope"), std::string::npos) << error;

  // Objects are released before what they rest on: the tensors while the data vector still exists,
  // the session before the environment.
  api->ReleaseValue(output);
  api->ReleaseValue(input);
  api->ReleaseMemoryInfo(memory);
  api->ReleaseSession(session);
  api->ReleaseSessionOptions(options);
  api->ReleaseEnv(env);
}

TEST(OnnxRuntimeApi, SymbolicDimensionsOfARealModel) {
  auto& ort = TOnnxRuntimeApi::Instance();
  std::string error;
  // Loading again is harmless when an earlier test has done it, and it lets this test run alone.
  ASSERT_TRUE(ort.Load("", error)) << error;
  const TOrtApi* api = ort.Api();
  const fs::path model = crn::test::PythonFixture("dynamic_sum.onnx", "tests/ai/make_models.py", "dynamic_sum");
  OrtEnv* env = nullptr;
  OrtSessionOptions* options = nullptr;
  OrtSession* session = nullptr;
  ASSERT_TRUE(ort.CheckStatus(api->CreateEnv(kOrtLoggingWarning, "binding-test", &env), error));
  ASSERT_TRUE(ort.CheckStatus(api->CreateSessionOptions(&options), error));
  ASSERT_TRUE(ort.CheckStatus(api->CreateSession(env, model.c_str(), options, &session), error)) << error;
  OrtTypeInfo* typeInfo = nullptr;
  ASSERT_TRUE(ort.CheckStatus(api->SessionGetInputTypeInfo(session, 0, &typeInfo), error));
  const OrtTensorTypeAndShapeInfo* info = nullptr;
  ASSERT_TRUE(ort.CheckStatus(api->CastTypeInfoToTensorInfo(typeInfo, &info), error));
  std::vector<int64_t> dims(4);
  // The runtime fills in pointers to strings owned by the type info, so they are compared before
  // ReleaseTypeInfo.
  std::vector<const char*> names(4);
  ASSERT_TRUE(ort.CheckStatus(api->GetDimensions(info, dims.data(), 4), error));
  ASSERT_TRUE(ort.CheckStatus(api->GetSymbolicDimensions(info, names.data(), 4), error));
  // An open dimension reads -1 and takes its name from the model, while the fixed 3 has an empty
  // name.
  EXPECT_EQ(dims, (std::vector<int64_t>{-1, 3, -1, -1}));
  EXPECT_STREQ(names[0], "batch");
  EXPECT_STREQ(names[1], "");
  EXPECT_STREQ(names[3], "width");
  api->ReleaseTypeInfo(typeInfo);
  api->ReleaseSession(session);
  api->ReleaseSessionOptions(options);
  api->ReleaseEnv(env);
}

TEST(OnnxRuntimeApi, SearchPlaces) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // relative to the program folder
    std::string dllDirectory;        // relative to the program folder, empty for none
    std::string expected;            // relative path loaded, empty: missing
  };
  // Together the rows fix the search order: the given folder, its x64, the program folder,
  // ort/x64, then dll/x64. Within one place .so.1 comes before .so, but place outranks name: a
  // plain .so in the program folder beats a .so.1 in ort/x64.
  const Case cases[] = {
      {"dll/x64 only", {"dll/x64/libonnxruntime.so"}, "", "dll/x64/libonnxruntime.so"},
      {"ort without x64 is not searched", {"ort/libonnxruntime.so.1", "dll/libonnxruntime.so.1"}, "", ""},
      {"ort/x64 before dll/x64", {"dll/x64/libonnxruntime.so.1", "ort/x64/libonnxruntime.so.1"}, "",
       "ort/x64/libonnxruntime.so.1"},
      {"program folder first", {"libonnxruntime.so", "ort/x64/libonnxruntime.so.1"}, "", "libonnxruntime.so"},
      {".so.1 before .so in one place", {"libonnxruntime.so", "libonnxruntime.so.1"}, "", "libonnxruntime.so.1"},
      {"given folder's x64 before the program folder", {"libonnxruntime.so.1", "given/x64/libonnxruntime.so.1"},
       "given", "given/x64/libonnxruntime.so.1"},
      {"given folder itself first", {"given/libonnxruntime.so", "given/x64/libonnxruntime.so.1"}, "given",
       "given/libonnxruntime.so"},
  };
  for (const auto& c : cases) {
    // A new folder for each row keeps the files of one case from satisfying another.
    ScratchDir program;
    for (const auto& file : c.files) BuildFake(program.Path() / file, "");
    TOnnxRuntimeApi ort(program.Path());
    const fs::path dllDirectory = c.dllDirectory.empty() ? fs::path() : program.Path() / c.dllDirectory;
    std::string error;
    const bool loaded = ort.Load(dllDirectory, error);
    if (c.expected.empty()) {
      EXPECT_FALSE(loaded) << c.what;
      // When nothing is found, the message names the .so.1 in the program folder, whatever other
      // places were searched, and a second call reports the same.
      EXPECT_EQ(error, "Missing ONNX Runtime DLL: " + (program.Path() / "libonnxruntime.so.1").string()) << c.what;
      EXPECT_FALSE(ort.Load(dllDirectory, error)) << c.what;
      EXPECT_EQ(error, "Missing ONNX Runtime DLL: " + (program.Path() / "libonnxruntime.so.1").string()) << c.what;
    } else {
      EXPECT_TRUE(loaded) << c.what << ": " << error;
      EXPECT_EQ(ort.LoadedPath(), (program.Path() / c.expected).string()) << c.what;
      // Only the fake gives this version text, so the real runtime was not picked up by mistake.
      EXPECT_EQ(ort.VersionString(), "0.0.fake") << c.what;
    }
  }
}

TEST(OnnxRuntimeApi, BrokenLibraries) {
  ScratchDir program;
  const fs::path target = program / "libonnxruntime.so.1";
  struct Case {
    const char* what;
    std::string defines;
    std::string expected;  // empty: loads
  };
  // The rows follow the steps of a load: entry symbol, base, version, then the functions
  // themselves. FAKE_NULL_SLOT empties one position of the function table. The message names the
  // version that was chosen, so a limit of 17 turns v24 into v17.
  const Case cases[] = {
      {"no entry", "-DFAKE_NO_ENTRY", "onnxruntime.dll does not export OrtGetApiBase."},
      {"null base", "-DFAKE_NULL_BASE", "OrtGetApiBase returned nil."},
      {"api 7 at most", "-DFAKE_MAX_VERSION=7", "ONNX Runtime C API version 8..24 is not available."},
      {"no GetDimensions", "-DFAKE_NULL_SLOT=62",
       "ONNX Runtime C API v24 is missing one or more functions required by this application."},
      {"no ReleaseSessionOptions, api 17", "-DFAKE_NULL_SLOT=100 -DFAKE_MAX_VERSION=17",
       "ONNX Runtime C API v17 is missing one or more functions required by this application."},
      {"no CreateEnv", "-DFAKE_NULL_SLOT=3",
       "ONNX Runtime C API v24 is missing one or more functions required by this application."},
  };
  for (const auto& c : cases) {
    // Removing the old file first makes the next copy a new one. Overwriting in place would keep
    // the inode, by which the loader recognises a library it already knows.
    fs::remove(target);
    BuildFake(target, c.defines);
    TOnnxRuntimeApi ort(program.Path());
    std::string error;
    EXPECT_FALSE(ort.Load("", error)) << c.what;
    EXPECT_EQ(error, c.expected) << c.what;
    EXPECT_FALSE(ort.Loaded()) << c.what;
    EXPECT_EQ(ort.Api(), nullptr) << c.what;
    EXPECT_EQ(ort.ApiVersion(), 0u) << c.what;
    EXPECT_EQ(ort.LoadedPath(), "") << c.what;
    // The api object is still alive here, so it is the failed Load, not a destructor, that must
    // have closed the library.
    EXPECT_EQ(LoadedHandle(target), nullptr) << c.what << ": the library must be unloaded again";
  }
}

TEST(OnnxRuntimeApi, ApiVersionChoice) {
  // Pairs of the highest version a fake offers and the one expected. The highest common version
  // within 8 to 24 wins, so an offer of 30 is used as 24.
  const std::pair<int, uint32_t> cases[] = {{17, 17}, {8, 8}, {24, 24}, {30, 24}};
  for (const auto& [offered, chosen] : cases) {
    ScratchDir program;
    BuildFake(program / "libonnxruntime.so.1", "-DFAKE_MAX_VERSION=" + std::to_string(offered));
    TOnnxRuntimeApi ort(program.Path());
    std::string error;
    ASSERT_TRUE(ort.Load("", error)) << error;
    EXPECT_EQ(ort.ApiVersion(), chosen) << offered;
    EXPECT_TRUE(ort.Loaded());
  }
}

TEST(OnnxRuntimeApi, LoaderFailures) {
  {
    // A 32-bit library in the first place stops the search there.
    ScratchDir program;
    BuildFake(program / "libonnxruntime.so.1", "");
    // This second fake is intact and would load if the search went on past a file that exists but
    // cannot be used.
    BuildFake(program / "dll/x64/libonnxruntime.so.1", "");
    {
      // Opening for both reading and writing keeps the content, where writing alone would truncate
      // it. The inner block closes the stream, so the changed byte is in the file before Load
      // reads it.
      std::fstream elf(program / "libonnxruntime.so.1", std::ios::in | std::ios::out | std::ios::binary);
      // Byte 4 of an ELF header holds the class, 1 for 32-bit and 2 for 64-bit. Nothing else is
      // altered, so the class alone causes the refusal.
      elf.seekp(4);
      elf.put(1);  // ELFCLASS32
    }
    TOnnxRuntimeApi ort(program.Path());
    std::string error;
    EXPECT_FALSE(ort.Load("", error));
    EXPECT_EQ(error, "Cannot load \"" + (program / "libonnxruntime.so.1").string() +
                         "\": wrong DLL architecture. Win64/x64 process requires x64 onnxruntime.dll.");
  }
  {
    // A library whose own dependency is gone.
    ScratchDir program;
    const fs::path dep = program / "dep";
    fs::create_directories(dep);
    {
      std::ofstream(dep / "dep.c") << "int crn_fake_dependency(void) { return 1; }\n";
    }
    ASSERT_EQ(RunCommand("cc -shared -fPIC -o '" + (dep / "libcrnfakedep.so").string() + "' '" +
                         (dep / "dep.c").string() + "'"),
              0);
    // The flag --no-as-needed makes the linker record the dependency even if no symbol of it is
    // used. Without that record the library could load although the folder is gone.
    BuildFake(program / "libonnxruntime.so.1", "", "-Wl,--no-as-needed -L'" + dep.string() + "' -lcrnfakedep");
    // The folder can go only after linking, which needs the library; from then on the loader
    // cannot resolve it.
    fs::remove_all(dep);
    TOnnxRuntimeApi ort(program.Path());
    std::string error;
    EXPECT_FALSE(ort.Load("", error));
    EXPECT_EQ(error, "Cannot load \"" + (program / "libonnxruntime.so.1").string() +
                         "\": DLL or one of its dependencies was not found.");
  }
  {
    // Not a library at all: the loader's own text.
    ScratchDir program;
    std::ofstream(program / "libonnxruntime.so.1") << "this is not a shared object\n";
    TOnnxRuntimeApi ort(program.Path());
    std::string error;
    EXPECT_FALSE(ort.Load("", error));
    const std::string prefix = "Cannot load \"" + (program / "libonnxruntime.so.1").string() + "\": ";
    // The rest of the message comes from the system's loader and may vary, so only the prefix is
    // compared and some text must follow it.
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
    EXPECT_GT(error.size(), prefix.size()) << error;
  }
}

TEST(OnnxRuntimeApi, StatusesAndDirectMLProvider) {
  ScratchDir program;
  const fs::path file = program / "libonnxruntime.so.1";
  {
    TOnnxRuntimeApi ort(program.Path());
    std::string error;
    // An object that has loaded nothing says so first, even though the device id is invalid too.
    EXPECT_FALSE(ort.AppendDirectMLProvider(nullptr, -1, error));
    EXPECT_EQ(error, "ONNX Runtime is not loaded.");
  }
  BuildFake(file, "-DFAKE_WITH_DML -DFAKE_NO_VERSION");
  TOnnxRuntimeApi ort(program.Path());
  std::string error;
  ASSERT_TRUE(ort.Load("", error)) << error;
  // A runtime without a version text still loads; the version is then simply empty.
  EXPECT_EQ(ort.VersionString(), "");
  EXPECT_TRUE(ort.DirectMLAvailable());
  EXPECT_TRUE(ort.AppendDirectMLProvider(nullptr, error));
  EXPECT_EQ(error, "");
  // A negative id is refused by the binding itself. For ids 1 and 2 the fake returns a failure,
  // first with a message and then without one, where the general text takes its place.
  EXPECT_FALSE(ort.AppendDirectMLProvider(nullptr, -1, error));
  EXPECT_EQ(error, "Invalid DirectML device id: -1.");
  EXPECT_FALSE(ort.AppendDirectMLProvider(nullptr, 1, error));
  EXPECT_EQ(error, "DirectML provider is not available. Falling back to CPU. Details: adapter lost");
  EXPECT_FALSE(ort.AppendDirectMLProvider(nullptr, 2, error));
  EXPECT_EQ(error, "DirectML provider is not available. Falling back to CPU. Details: ONNX Runtime call failed.");
  // The two releases belong to ids 1 and 2. The successful call and the refused -1 left no status
  // to give back.
  EXPECT_EQ(ReleasedStatuses(file), 2);
}

TEST(OnnxRuntimeApi, StatusWithoutMessageFunction) {
  ScratchDir program;
  const fs::path file = program / "libonnxruntime.so.1";
  // Slot 2 is the function that reads a status message. Load does not insist on it, unlike the
  // slots in BrokenLibraries, so the text "hidden" cannot be fetched and the general one appears.
  BuildFake(file, "-DFAKE_NULL_SLOT=2");
  TOnnxRuntimeApi ort(program.Path());
  std::string error;
  ASSERT_TRUE(ort.Load("", error)) << error;
  EXPECT_FALSE(ort.DirectMLAvailable());
  EXPECT_FALSE(ort.CheckStatus(ort.Api()->CreateStatus(kOrtFail, "hidden"), error));
  EXPECT_EQ(error, "ONNX Runtime call failed.");
  // The status must be released even though its message could not be read.
  EXPECT_EQ(ReleasedStatuses(file), 1);
}

namespace {

// Offers adapter 0 with a name and adapter 1 with an empty one, and ends the list from index 2 on,
// so one source leads to each of the three description texts. The walk keeps no state, and each
// Open returns a new one.
class TwoAdapterSource : public TCRNGpuAdapterSource {
 public:
  std::unique_ptr<TCRNGpuAdapterEnumeration> Open() override {
    struct Walk : TCRNGpuAdapterEnumeration {
      TCRNGpuAdapterQuery QueryAdapter(int32_t index, TCRNGpuAdapterDesc& desc) override {
        if (index > 1) return TCRNGpuAdapterQuery::NoMoreAdapters;
        desc.Description = index == 0 ? "Test GPU" : "";
        return TCRNGpuAdapterQuery::Ok;
      }
      bool ProbeDirect3D12(int32_t) override { return true; }
    };
    return std::make_unique<Walk>();
  }
};

}  // namespace

TEST(OnnxRuntimeApi, DirectMLDeviceDescription) {
  auto& ort = TOnnxRuntimeApi::Instance();
  EXPECT_EQ(ort.DirectMLDeviceDescription(0), "DXGI adapter 0 (description unavailable)");
  EXPECT_EQ(ort.DirectMLDeviceDescription(9), "DXGI adapter 9 (description unavailable)");
  // The adapter source is global, and the call returns the one it replaces so that it can be put
  // back at the end. The checks between are EXPECT, which do not leave the test before that
  // happens.
  auto previous = SetGpuAdapterSource(std::make_shared<TwoAdapterSource>());
  EXPECT_EQ(ort.DirectMLDeviceDescription(0), "Test GPU");
  EXPECT_EQ(ort.DirectMLDeviceDescription(1), "DXGI adapter 1 (empty description)");
  EXPECT_EQ(ort.DirectMLDeviceDescription(9), "DXGI adapter 9 (description unavailable)");
  // The source above would answer index -1 with Ok and an empty name. The "unavailable" text
  // therefore shows that a negative id is not described from such an answer.
  EXPECT_EQ(ort.DirectMLDeviceDescription(-1), "DXGI adapter -1 (description unavailable)");
  SetGpuAdapterSource(previous);
}
