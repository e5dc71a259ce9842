#include "command/CommandProgram.h"

#include <cstdio>
#include <exception>

#include "command/AnalyseCommand.h"
#include "command/AnalyseOptions.h"
#include "motion/Blockdelta64.h"
#include "project/CRNAppSettings.h"

namespace crn {

bool IsCommandProgramRequest(const std::vector<std::string>& AArguments) {
  return CommandRequestOf(AArguments) != TCommandRequest::None;
}

int RunCommandProgram(const std::vector<std::string>& AArguments, bool AAnalyseImplied) {
  int32_t code = kAnalyseRefused;
  try {
    // The settings give the default model and the defaults of a new project.
    // They are read, never written: the command changes none of them, and a
    // window open meanwhile keeps what it changed.
    InitializeAppSettings();
    // Without the kernel library the scan runs on its scalar kernels.
    LoadNativeKernels();
    TryRunCommandLine(AArguments, code, AAnalyseImplied);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Corvanel: %s\n", error.what());
    code = kAnalyseSomeFailed;
  } catch (...) {
    std::fprintf(stderr, "Corvanel: unknown error\n");
    code = kAnalyseSomeFailed;
  }
  UnloadNativeKernels();
  ReleaseAppSettings();
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}

}  // namespace crn
