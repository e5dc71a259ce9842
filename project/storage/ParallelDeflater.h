#pragma once
// The compression of a save's changed entries, on threads of its own.
#include <zip.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace crn {

// Files deflated ahead of the archive's writing, in 1 MiB blocks on a few
// threads of their own, so a large changed entry is compressed while libzip
// copies the unchanged ones. Each source hands libzip the deflated bytes
// with their checksum, which libzip copies as they are.
class ParallelDeflater {
 public:
  explicit ParallelDeflater(int ALevel);
  ~ParallelDeflater();  // waits for the threads
  ParallelDeflater(const ParallelDeflater&) = delete;
  ParallelDeflater& operator=(const ParallelDeflater&) = delete;

  // Queues AFile; its source (owned by the caller until added to an archive)
  // waits for the compression when libzip first asks for it.
  // ASize is the file's size when listed; a file that differs by then is
  // deflated whole on one thread.
  zip_source_t* Add(const std::filesystem::path& AFile, uint64_t ASize, zip_error_t* AError);
  // Starts the threads over everything added so far.
  void Start();

  struct Item;

 private:
  void Run();

  int FLevel;
  std::vector<std::shared_ptr<Item>> FItems;
  std::vector<std::pair<Item*, size_t>> FTasks;  // every block of every item, in order
  std::vector<std::thread> FThreads;
  std::atomic<size_t> FNext{0};
};

}  // namespace crn
