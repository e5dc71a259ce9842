#pragma once
// Sets the process command line for one scope: a program path, then the
// given arguments; the previous command line comes back at the end.
#include <string>
#include <utility>
#include <vector>

#include "diagnostics/DiagnosticFrame.h"

namespace crn::test {

class CommandLineScope {
 public:
  explicit CommandLineScope(std::vector<std::string> AArguments) : FSaved(CommandLineArguments()) {
    AArguments.insert(AArguments.begin(), "/opt/corvanel/Corvanel");
    SetCommandLineArguments(std::move(AArguments));
  }
  ~CommandLineScope() { SetCommandLineArguments(FSaved); }
  CommandLineScope(const CommandLineScope&) = delete;
  CommandLineScope& operator=(const CommandLineScope&) = delete;

 private:
  std::vector<std::string> FSaved;
};

}  // namespace crn::test
