/*
 * Runs adapter enumeration and key lookup against scripted adapters, so the results do not depend
 * on the machine's hardware. FakeSource opens a walk over a list of FakeAdapter records,
 * EnumerateGpuAdapters turns that walk into adapters with keys and names, and the find and resolve
 * functions map a key back to an adapter index. Most checks pass the source or the finished list
 * directly. Resolving goes through the process-wide installed source, so that test swaps it and
 * relies on ScopedSource to put the previous one back.
 */
#include "ai/CRNGpuDevices.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Scripted answers for one adapter. The defaults describe one that passes its query and probe, so
// a test sets just the fields that should differ.
struct FakeAdapter {
  TCRNGpuAdapterQuery query = TCRNGpuAdapterQuery::Ok;
  TCRNGpuAdapterDesc desc;
  bool probe = true;
  bool throwOnProbe = false;
};

TCRNGpuAdapterDesc Desc(const std::string& description, uint32_t vendor, uint32_t device, uint32_t subsys,
                        uint32_t revision, uint32_t flags = 0) {
  TCRNGpuAdapterDesc d;
  d.Description = description;
  d.VendorId = vendor;
  d.DeviceId = device;
  d.SubSysId = subsys;
  d.Revision = revision;
  d.Flags = flags;
  return d;
}

class FakeSource : public TCRNGpuAdapterSource {
 public:
  // With factoryFails set, Open returns null, which stands for a system where no enumeration can
  // be started at all.
  explicit FakeSource(std::vector<FakeAdapter> adapters, bool factoryFails = false)
      : FAdapters(std::move(adapters)), FFactoryFails(factoryFails) {}
  std::unique_ptr<TCRNGpuAdapterEnumeration> Open() override {
    if (FFactoryFails) return nullptr;
    struct Walk : TCRNGpuAdapterEnumeration {
      // Held by reference, so the FakeSource must outlive each walk it opened.
      const std::vector<FakeAdapter>& adapters;
      explicit Walk(const std::vector<FakeAdapter>& a) : adapters(a) {}
      TCRNGpuAdapterQuery QueryAdapter(int32_t index, TCRNGpuAdapterDesc& desc) override {
        // The end of the list is reported through the result. ProbeDirect3D12 has no range check
        // and needs an index that was queried successfully before.
        if (index >= static_cast<int32_t>(adapters.size())) return TCRNGpuAdapterQuery::NoMoreAdapters;
        // Filled in even when the scripted result is a failure, so an unreadable adapter still
        // carries plausible ids that enumeration has to ignore.
        desc = adapters[index].desc;
        return adapters[index].query;
      }
      bool ProbeDirect3D12(int32_t index) override {
        if (adapters[index].throwOnProbe) throw std::runtime_error("d3d12 library missing");
        return adapters[index].probe;
      }
    };
    return std::make_unique<Walk>(FAdapters);
  }

 private:
  std::vector<FakeAdapter> FAdapters;
  bool FFactoryFails;
};

// Installs a source for one test and restores the previous one afterwards.
class ScopedSource {
 public:
  // SetGpuAdapterSource hands back the source it replaces; keeping it here is what makes the
  // restore in the destructor possible.
  explicit ScopedSource(std::shared_ptr<TCRNGpuAdapterSource> source)
      : FPrevious(SetGpuAdapterSource(std::move(source))) {}
  ~ScopedSource() { SetGpuAdapterSource(FPrevious); }

 private:
  std::shared_ptr<TCRNGpuAdapterSource> FPrevious;
};

}  // namespace

TEST(CRNGpuDevices, ProductionSourceListsNoAdapterOnLinux) {
  EXPECT_TRUE(EnumerateGpuAdapters().empty());
  // Starts at a value that no failure reports, which shows that a failed lookup overwrites it with
  // -1.
  int32_t id = 5;
  EXPECT_FALSE(ResolveGpuAdapterKey("", id));
  EXPECT_EQ(id, -1);
  EXPECT_FALSE(ResolveGpuAdapterKey("pci:10DE:2684:889F1043:00A1:0", id));
  EXPECT_EQ(id, -1);
}

TEST(CRNGpuDevices, KeysOccurrencesAndNames) {
  FakeAdapter software{TCRNGpuAdapterQuery::Ok, Desc("Basic Render Driver", 0x1414, 0x8C, 0, 0, kGpuAdapterFlagSoftware)};
  FakeAdapter gpuA{TCRNGpuAdapterQuery::Ok, Desc("  NVIDIA GeForce RTX 4090 \t", 0x10DE, 0x2684, 0x889F1043, 0xA1)};
  // Same ids as gpuA. It is left out of the list but still uses up occurrence 0, so the two good
  // copies end in 1 and 2.
  FakeAdapter failedProbe = gpuA;
  failedProbe.probe = false;
  // Also has gpuA's ids, but a failed query takes no occurrence; otherwise the last key would end
  // in 3.
  FakeAdapter unreadable{TCRNGpuAdapterQuery::DescriptionFailed, Desc("x", 0x10DE, 0x2684, 0x889F1043, 0xA1)};
  FakeAdapter blank{TCRNGpuAdapterQuery::Ok, Desc(" \t ", 0x8086, 0x56A0, 0x1, 0x8)};

  // Index: 0 software, 1 failed probe (takes occurrence 0), 2 unreadable,
  // 3 blank name, 4 and 5 two identical GPUs.
  FakeSource source({software, failedProbe, unreadable, blank, gpuA, gpuA});
  const auto adapters = EnumerateGpuAdapters(source);
  ASSERT_EQ(adapters.size(), 3u);
  EXPECT_EQ(adapters[0].DeviceId, 3);
  EXPECT_EQ(adapters[0].Key, "pci:8086:56A0:00000001:0008:0");
  // DeviceId is the position in the walk, gaps included. A name that is empty after trimming
  // becomes "GPU " plus that position counted from one: index 3 gives "GPU 4".
  EXPECT_EQ(adapters[0].Name, "GPU 4");
  EXPECT_EQ(adapters[1].DeviceId, 4);
  EXPECT_EQ(adapters[1].Key, "pci:10DE:2684:889F1043:00A1:1");
  EXPECT_EQ(adapters[1].Name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(adapters[2].DeviceId, 5);
  EXPECT_EQ(adapters[2].Key, "pci:10DE:2684:889F1043:00A1:2");

  // Values wider than the minimum digits are written in full.
  FakeSource wide({{TCRNGpuAdapterQuery::Ok, Desc("wide", 0x12345, 0xFFFFFFFF, 0, 0x10000)}});
  EXPECT_EQ(EnumerateGpuAdapters(wide).at(0).Key, "pci:12345:FFFFFFFF:00000000:10000:0");
}

TEST(CRNGpuDevices, SoftwareFirstHardwareSecond) {
  FakeSource source({{TCRNGpuAdapterQuery::Ok, Desc("Microsoft Basic Render Driver", 0x1414, 0x8C, 0, 0, 3)},
                     {TCRNGpuAdapterQuery::Ok, Desc("Radeon", 0x1002, 0x744C, 0x0E3B1DA2, 0xC8)}});
  const auto adapters = EnumerateGpuAdapters(source);
  ASSERT_EQ(adapters.size(), 1u);
  // The skipped software adapter still occupies index 0.
  EXPECT_EQ(adapters[0].DeviceId, 1);
  EXPECT_EQ(adapters[0].Key, "pci:1002:744C:0E3B1DA2:00C8:0");
}

TEST(CRNGpuDevices, FailuresGiveShorterLists) {
  FakeAdapter ok{TCRNGpuAdapterQuery::Ok, Desc("First", 1, 2, 3, 4)};
  FakeAdapter throwing = ok;
  throwing.throwOnProbe = true;
  FakeSource source({ok, throwing, ok});
  const auto adapters = EnumerateGpuAdapters(source);
  // A throwing probe ends the walk and keeps what was found so far. Skipping just that adapter
  // would also list the third one and give a size of 2.
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_EQ(adapters[0].Key, "pci:0001:0002:00000003:0004:0");

  FakeSource noFactory({ok}, true);
  EXPECT_TRUE(EnumerateGpuAdapters(noFactory).empty());
}

TEST(CRNGpuDevices, FindAndResolveKeys) {
  const std::vector<TCRNGpuAdapter> adapters = {{1, "pci:10DE:2684:889F1043:00A1:0", "A"},
                                                {2, "pci:10DE:2684:889F1043:00A1:1", "B"}};
  struct Case {
    std::string key;
    bool found;
    int32_t id;
  };
  // An empty key picks the first adapter, and letter case is ignored. An unknown occurrence or a
  // key without its last field matches nothing and yields -1.
  const Case cases[] = {
      {"", true, 1},
      {"pci:10DE:2684:889F1043:00A1:1", true, 2},
      {"pci:10de:2684:889f1043:00a1:1", true, 2},
      {"PCI:10DE:2684:889F1043:00A1:0", true, 1},
      {"pci:10DE:2684:889F1043:00A1:2", false, -1},
      {"pci:10DE:2684:889F1043:00A1", false, -1},
  };
  for (const auto& c : cases) {
    int32_t id = 77;
    EXPECT_EQ(FindGpuAdapterByKey(c.key, adapters, id), c.found) << c.key;
    EXPECT_EQ(id, c.id) << c.key;
  }
  int32_t id = 77;
  // Without adapters there is no first one for the empty key to pick.
  EXPECT_FALSE(FindGpuAdapterByKey("", {}, id));
  EXPECT_EQ(id, -1);

  // Resolving enumerates the installed source each time.
  auto source = std::make_shared<FakeSource>(std::vector<FakeAdapter>{
      {TCRNGpuAdapterQuery::Ok, Desc("Soft", 1, 1, 1, 1, kGpuAdapterFlagSoftware)},
      {TCRNGpuAdapterQuery::Ok, Desc("Card", 0x10DE, 0x2684, 0x889F1043, 0xA1)}});
  ScopedSource scoped(source);
  EXPECT_TRUE(ResolveGpuAdapterKey("pci:10de:2684:889f1043:00a1:0", id));
  EXPECT_EQ(id, 1);
  EXPECT_TRUE(ResolveGpuAdapterKey("", id));
  EXPECT_EQ(id, 1);
}
