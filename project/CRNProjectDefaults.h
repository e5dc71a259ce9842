#pragma once
// The application's defaults carried into a project: what a new project
// starts from, and what Options and the analysis wizard copy into the open
// one; and the rules an open project's settings keep.
#include <cstdint>
#include <string>

#include "project/CRNSettingRanges.h"

class TCRNAppSettings;
class TCRNProject;
struct TCRNProjectSettings;

// Copies the detection, recognition and tracking defaults of AApp into
// ASettings; everything else of ASettings (mask, model path, rates) stays.
void CopyApplicationDefaults(const TCRNAppSettings& AApp, TCRNProjectSettings& ASettings);

// What a project takes from the window rather than from its own file: the
// two tracking values of the main window, and the application's model for
// a project that names none.
struct TCRNProjectWindowValues {
  int32_t AITrackTravelPercent = kSettingRanges.AITrackTravelPercent.Default;
  int32_t AITrackObjectTravelPercent = kSettingRanges.AITrackObjectTravelPercent.Default;
  std::string ApplicationModelPath;
};

// Brings the settings to what an open project keeps: rates and event times
// in their ranges, the mask grid following the analysis grid while there is
// no mask, recognition on with one frame budget, the given tracking values,
// and a blank model replaced by the application's (or the default) model.
// Returns whether a runtime setting changed.
bool ApplyProjectDefaults(TCRNProjectSettings& ASettings, const TCRNProjectWindowValues& AValues);
