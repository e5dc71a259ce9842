#include "platform/ProcessorCores.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

namespace crn {
namespace {

// The processors that share APU's core, as the kernel lists them ("0,4" or
// "0-1"); empty when the topology cannot be read.
std::string CoreSiblings(int APu) {
  const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(APu) + "/topology/";
  for (const char* name : {"core_cpus_list", "thread_siblings_list"}) {
    std::ifstream in(base + name);
    std::string line;
    if (in && std::getline(in, line) && !line.empty()) return line;
  }
  return {};
}

}  // namespace

TProcessorCores UsableProcessorCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return {};
  TProcessorCores cores;
  cores.Logical = std::max(1, CPU_COUNT(&set));
  std::set<std::string> seen;
  int32_t unknown = 0;
  for (int pu = 0; pu < CPU_SETSIZE; ++pu) {
    if (!CPU_ISSET(pu, &set)) continue;
    const std::string siblings = CoreSiblings(pu);
    if (siblings.empty())
      ++unknown;
    else
      seen.insert(siblings);
  }
  cores.Physical = std::clamp(int32_t(seen.size()) + unknown, 1, cores.Logical);
  return cores;
}

int32_t DefaultAnalyseJobs(int32_t ACores, const char* ASlurmCpusPerTask) {
  if (ASlurmCpusPerTask && *ASlurmCpusPerTask) {
    int32_t slurm = 0;
    const char* end = ASlurmCpusPerTask + std::char_traits<char>::length(ASlurmCpusPerTask);
    const auto [at, error] = std::from_chars(ASlurmCpusPerTask, end, slurm);
    // Slurm's share of the node; its task plugin may leave the affinity wider.
    if (error == std::errc() && at == end && slurm > 0) return slurm;
  }
  return std::max(1, ACores);
}

int32_t AnalysisProcessors() {
  return DefaultAnalyseJobs(UsableProcessorCores().Logical, std::getenv("SLURM_CPUS_PER_TASK"));
}

}  // namespace crn
