#include "app/ProgramEntry.h"

namespace crn {

int RunProgramEntry(const TCRNProgramModes& AModes) {
  int32_t code = 0;
  if (AModes.BeforeToolkit && AModes.BeforeToolkit(code)) return code;
  if (AModes.LocalTimelineTests && AModes.LocalTimelineTests(code)) return code;
  // The modes of this group need no window either, so they run before any
  // toolkit exists and never need a display.
  if (AModes.AfterToolkitSetup && AModes.AfterToolkitSetup(code)) return code;
  const bool windowSoak = AModes.WindowSoakRequested && AModes.WindowSoakRequested();
  if (windowSoak && AModes.WindowSoak && AModes.WindowSoak(code)) return code;
  if (AModes.GdiSoak && AModes.GdiSoak(code)) return code;
  return AModes.RunWindow ? AModes.RunWindow() : 1;
}

}  // namespace crn
