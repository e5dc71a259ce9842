#pragma once
// Figures gathered over a benchmark's repeats, reported as three counters:
// <name>Min, <name>Median and <name>Max (nothing when there are none).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

namespace crn::bench {

struct Figures {
  std::vector<double> Values;
  void Add(double AValue) { Values.push_back(AValue); }
  void Report(benchmark::State& AState, const std::string& AName) const {
    std::vector<double> v = Values;
    std::sort(v.begin(), v.end());
    if (v.empty()) return;
    AState.counters[AName + "Min"] = v.front();
    AState.counters[AName + "Median"] = v[v.size() / 2];
    AState.counters[AName + "Max"] = v.back();
  }
};

}  // namespace crn::bench
