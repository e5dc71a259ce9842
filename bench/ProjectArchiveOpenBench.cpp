// Opening an archive that claims far more than it holds: a small file whose
// one entry of zeros declares gigabytes. Extraction must refuse it before it
// writes anything, whatever the disk's free space; the counters show what was
// written (nothing) and the size of the archive that made the claim.
#include <benchmark/benchmark.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench/GeneratedZipSource.h"
#include "platform/Folders.h"
#include "platform/Guid.h"
#include "project/CRNProjectArchive.h"

namespace fs = std::filesystem;

namespace {

void MakeZerosArchive(const fs::path& AFile, uint64_t ASize) {
  int code = 0;
  zip_t* z = zip_open(AFile.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!z) throw std::runtime_error("cannot create " + AFile.string());
  static const std::string index = R"({"projectName":"Zeros"})";
  zip_file_add(z, "index.json", zip_source_buffer(z, index.data(), index.size(), 0), ZIP_FL_ENC_UTF_8);
  const zip_int64_t at = zip_file_add(z, "Reports/zeros.bin",
                                      crn::bench::GeneratedZipSource(z, ASize, [](uint64_t, char* AOut, size_t ALength) {
                                        std::memset(AOut, 0, ALength);
                                      }),
                                      ZIP_FL_ENC_UTF_8);
  zip_set_file_compression(z, static_cast<zip_uint64_t>(at), ZIP_CM_DEFLATE, 9);
  if (zip_close(z) != 0) throw std::runtime_error(zip_strerror(z));
}

uint64_t BytesIn(const fs::path& AFolder) {
  uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(AFolder))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

// Arg: the declared size in GiB. The refusal reads only the central
// directory, so its cost does not grow with the claim; making a larger
// archive only takes longer.
void BM_RefuseArchiveOfZeros(benchmark::State& state) {
  const fs::path folder = crn::PrivateTempFolder() / ("bench-open-" + crn::NewGuidText());
  fs::create_directories(folder / "target");
  const fs::path archive = folder / "zeros.crnproj";
  MakeZerosArchive(archive, static_cast<uint64_t>(state.range(0)) << 30);
  uint64_t written = 0;
  for (auto _ : state) {
    crn::ProjectArchiveRecord record;
    try {
      crn::ExtractProjectArchive(archive, folder / "target", record);
      state.SkipWithError("the archive was extracted");
    } catch (const std::exception&) {
    }
    written += BytesIn(folder / "target");
  }
  state.counters["archive_MiB"] = static_cast<double>(fs::file_size(archive)) / (1024.0 * 1024.0);
  state.counters["written_bytes"] = static_cast<double>(written);
  std::error_code ec;
  fs::remove_all(folder, ec);
}
BENCHMARK(BM_RefuseArchiveOfZeros)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
