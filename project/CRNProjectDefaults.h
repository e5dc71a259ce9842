#pragma once
// The application's defaults carried into a project: what a new project
// starts from, and what Options and the analysis wizard copy into the open
// one.
class TCRNAppSettings;
struct TCRNProjectSettings;

// Copies the detection, recognition and tracking defaults of AApp into
// ASettings; everything else of ASettings (mask, model path, rates) stays.
void CopyApplicationDefaults(const TCRNAppSettings& AApp, TCRNProjectSettings& ASettings);
