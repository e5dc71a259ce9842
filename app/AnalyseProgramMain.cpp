// corvanel-analyse: the analysis command and the merge as a program of
// their own. It links the core folders only, no Qt, X, GL or SDL, so it
// runs on a compute node that has none of them installed.
#include <algorithm>
#include <string>
#include <vector>

#include "command/CommandProgram.h"
#include "platform/ProcessHeap.h"

int main(int argc, char** argv) {
  crn::UseDefaultHeapSettings();
  return crn::RunCommandProgram(std::vector<std::string>(argv + std::min(argc, 1), argv + argc), true);
}
