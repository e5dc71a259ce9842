/*
 * Lists the usable GPU adapters of an exchangeable source and turns a stored key back into a
 * device id. EnumerateGpuAdapters walks the source, filters it and builds the keys;
 * FindGpuAdapterByKey searches such a list, and ResolveGpuAdapterKey joins the two. The installed
 * source is shared by the whole process under a mutex, which is held only to read or swap the
 * pointer, not during a walk.
 */
#include "ai/CRNGpuDevices.h"

#include <map>
#include <mutex>

#include "platform/Numbers.h"

namespace {

// No DXGI here: the factory cannot be created, so no adapter is listed.
class TNoGpuAdapterSource final : public TCRNGpuAdapterSource {
 public:
  std::unique_ptr<TCRNGpuAdapterEnumeration> Open() override { return nullptr; }
};

std::mutex gSourceLock;
// Null means that the production source is in use.
std::shared_ptr<TCRNGpuAdapterSource> gSource;

std::shared_ptr<TCRNGpuAdapterSource> ProductionSource() {
  static const auto source = std::make_shared<TNoGpuAdapterSource>();
  return source;
}

// The casts matter: where char is signed, UTF-8 bytes from 0x80 up would be negative and be
// trimmed as blanks.
std::string TrimBlanks(const std::string& text) {
  size_t first = 0, last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= ' ') ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
  return text.substr(first, last - first);
}

// Folds only a to z, so the result does not depend on the locale.
bool EqualsIgnoringAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<TCRNGpuAdapterSource> GpuAdapterSource() {
  std::lock_guard lock(gSourceLock);
  return gSource ? gSource : ProductionSource();
}

std::shared_ptr<TCRNGpuAdapterSource> SetGpuAdapterSource(std::shared_ptr<TCRNGpuAdapterSource> source) {
  std::lock_guard lock(gSourceLock);
  // Hands back the production source rather than null, so the caller can restore the former state
  // by installing the returned pointer.
  auto previous = gSource ? gSource : ProductionSource();
  gSource = std::move(source);
  return previous;
}

// The temporary shared pointer lives until the call returns, so the source survives even if
// another is installed during the walk.
std::vector<TCRNGpuAdapter> EnumerateGpuAdapters() { return EnumerateGpuAdapters(*GpuAdapterSource()); }

std::vector<TCRNGpuAdapter> EnumerateGpuAdapters(TCRNGpuAdapterSource& source) {
  std::vector<TCRNGpuAdapter> adapters;
  try {
    std::map<std::string, int32_t> occurrences;  // per PCI text, exact
    auto walk = source.Open();
    if (!walk) return adapters;
    for (int32_t index = 0;; ++index) {
      TCRNGpuAdapterDesc desc;
      const auto query = walk->QueryAdapter(index, desc);
      if (query == TCRNGpuAdapterQuery::NoMoreAdapters) break;
      // Skipped adapters still use up their index. The loop ends only on NoMoreAdapters or an
      // exception, so a source must report its end.
      if (query != TCRNGpuAdapterQuery::Ok || (desc.Flags & kGpuAdapterFlagSoftware) != 0) continue;

      const std::string baseKey =
          crn::Format("pci:%04X:%04X:%08X:%04X", desc.VendorId, desc.DeviceId, desc.SubSysId, desc.Revision);
      // Counted before the probe: an adapter that fails it still takes its
      // number, so the keys of the others do not shift when it comes back.
      const int32_t occurrence = occurrences[baseKey]++;
      if (!walk->ProbeDirect3D12(index)) continue;

      TCRNGpuAdapter adapter;
      // The index in the enumeration, not the place in the result: if adapter 0 is a software one,
      // the first entry has id 1 and, without a description, the name "GPU 2".
      adapter.DeviceId = index;
      adapter.Key = baseKey + ":" + std::to_string(occurrence);
      adapter.Name = TrimBlanks(desc.Description);
      if (adapter.Name.empty()) adapter.Name = "GPU " + std::to_string(index + 1);
      adapters.push_back(std::move(adapter));
    }
  } catch (...) {
    // A missing graphics library ends the walk; what was found stays.
  }
  return adapters;
}

bool FindGpuAdapterByKey(const std::string& key, const std::vector<TCRNGpuAdapter>& adapters, int32_t& deviceId) {
  deviceId = -1;
  if (key.empty()) {
    if (!adapters.empty()) deviceId = adapters.front().DeviceId;
  } else {
    for (const auto& adapter : adapters) {
      if (EqualsIgnoringAsciiCase(adapter.Key, key)) {
        deviceId = adapter.DeviceId;
        break;
      }
    }
  }
  return deviceId >= 0;
}

bool ResolveGpuAdapterKey(const std::string& key, int32_t& deviceId) {
  // The list is built afresh on each call, so the id returned belongs to the current enumeration.
  return FindGpuAdapterByKey(key, EnumerateGpuAdapters(), deviceId);
}
