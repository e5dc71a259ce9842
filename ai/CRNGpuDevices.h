#pragma once
// Graphics adapters usable for GPU inference, each with a key that stays the
// same from run to run so that a user's choice can be stored in the settings.
//
// Adapters come from an adapter source. Linux has no DXGI/Direct3D 12 and no
// DirectML, so the production source lists no adapter and every GPU request
// ends on the CPU path; the key, occurrence and naming rules run over any
// source, which tests and other platforms can install.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One usable adapter.
struct TCRNGpuAdapter {
  int32_t DeviceId = -1;  // index in the adapter enumeration (the DirectML device id)
  std::string Key;        // "pci:VVVV:DDDD:SSSSSSSS:RRRR:<occurrence>"
  std::string Name;
};

// The adapter description fields that the enumeration reads.
struct TCRNGpuAdapterDesc {
  std::string Description;  // UTF-8
  uint32_t VendorId = 0;
  uint32_t DeviceId = 0;
  uint32_t SubSysId = 0;
  uint32_t Revision = 0;
  uint32_t Flags = 0;
};

// Flag of a software rasterizer, which is never listed.
inline constexpr uint32_t kGpuAdapterFlagSoftware = 2;

enum class TCRNGpuAdapterQuery {
  Ok,
  DescriptionFailed,  // the adapter exists but its description could not be read
  NoMoreAdapters,     // the index is past the last adapter
};

// One walk over the adapters (the factory's lifetime).
class TCRNGpuAdapterEnumeration {
 public:
  virtual ~TCRNGpuAdapterEnumeration() = default;
  virtual TCRNGpuAdapterQuery QueryAdapter(int32_t index, TCRNGpuAdapterDesc& desc) = 0;
  // Whether a Direct3D 12 device of feature level 11.0 could be made on it.
  virtual bool ProbeDirect3D12(int32_t index) = 0;
};

class TCRNGpuAdapterSource {
 public:
  virtual ~TCRNGpuAdapterSource() = default;
  // A new walk, or null when the adapter factory cannot be created.
  virtual std::unique_ptr<TCRNGpuAdapterEnumeration> Open() = 0;
};

// The source every enumeration uses; the production source lists none.
std::shared_ptr<TCRNGpuAdapterSource> GpuAdapterSource();
// Installs a source (null restores the production source); returns the previous one.
std::shared_ptr<TCRNGpuAdapterSource> SetGpuAdapterSource(std::shared_ptr<TCRNGpuAdapterSource> source);

// Usable adapters in enumeration order; never throws.
std::vector<TCRNGpuAdapter> EnumerateGpuAdapters();
std::vector<TCRNGpuAdapter> EnumerateGpuAdapters(TCRNGpuAdapterSource& source);

// Device id of the adapter with that key (letter case ignored), or of the
// first adapter for an empty key; -1 and false when none matches.
bool FindGpuAdapterByKey(const std::string& key, const std::vector<TCRNGpuAdapter>& adapters, int32_t& deviceId);

// Enumerates anew and looks the key up.
bool ResolveGpuAdapterKey(const std::string& key, int32_t& deviceId);
