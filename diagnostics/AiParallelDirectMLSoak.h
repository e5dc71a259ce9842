#pragma once
// The parallel DirectML soak ("--mode=directml-3" or "tracking-3" of the
// native video soak): three workers, each with its own reader and DirectML
// detector, take turns along one video; memory rows every 50 iterations.
#include <cstdint>
#include <string>
#include <vector>

#include "ai/AiGuardedFrameReader.h"

class TAiNativeSoakWorker {
 public:
  TAiNativeSoakWorker(std::string AFileName, std::string AModelPath, int32_t AWorkerIndex, int32_t AWorkerCount,
                      int32_t AIterations, int32_t AMemoryLogEvery, bool AUseTracking);
  // Never raises; sets Ok, ErrorText, DetectionTotal and Memory.
  void Run();

  bool Ok = false;
  std::string ErrorText;
  int32_t DetectionTotal = 0;
  // One slot per AMemoryLogEvery iterations (the last may be short); zeros
  // where the worker stopped early.
  std::vector<TProcessMemorySnapshot> Memory;

 private:
  void RunIterations();

  std::string FFileName;
  std::string FModelPath;
  int32_t FWorkerIndex;
  int32_t FWorkerCount;
  int32_t FIterations;
  int32_t FMemoryLogEvery;
  bool FUseTracking;
};

bool RunAiParallelDirectMLSoak(const std::string& AVideo, const std::string& AModel, int32_t AIterations,
                               bool ATracking, std::string& AReport);
