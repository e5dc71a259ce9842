// The Edit Mask command's rules without a window: when a stored mask fits a
// grid, the cell counts of a mask text and the mask the editor starts from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "project/CRNProjectModel.h"
#include "ui/CRNMaskCommand.h"

namespace crn {
namespace {

// A match needs text the scanner accepts, stored columns and rows equal to the grid's, and one
// value per cell. The 4x1 mask on a 2x2 grid has the right four values and still fails, because
// the sides are compared and not their product.
TEST(MaskCommandRules, MaskMatchesGrid) {
  struct Case {
    const char* Mask;
    int32_t MaskCols, MaskRows, GridCols, GridRows;
    bool Matches;
  };
  const std::vector<Case> cases = {
      {"[0,1,2,0]", 2, 2, 2, 2, true},
      {"", 2, 2, 2, 2, false},            // empty
      {"[0,1,2,0]", 4, 1, 2, 2, false},   // drawn for another grid
      {"[0,1,2,0]", 2, 2, 4, 1, false},
      {"[0,1,3,0]", 2, 2, 2, 2, false},   // the scanner refuses 3
      {"[0,1,2]", 2, 2, 2, 2, false},     // too short
      {"0,1,2,0", 2, 2, 2, 2, false},     // not JSON
      {"[0,0,0,0,0,0]", 3, 2, 3, 2, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MaskMatchesGrid(c.Mask, c.MaskCols, c.MaskRows, c.GridCols, c.GridRows), c.Matches) << c.Mask;
}

TEST(MaskCommandRules, CountMaskCells) {
  struct Case {
    const char* Mask;
    int32_t Half, Ignored;
  };
  // State 1 counts as half and state 2 as ignored. In the mixed array the last 1 gives half = 1
  // and the string "2" gives ignored = 1, while 3, -1, "x" and 1.0 add to neither.
  const std::vector<Case> cases = {
      {"[0,1,2,2]", 1, 2},
      {"0,1,2,2", 0, 0},  // not a JSON array
      {"{\"a\":2}", 0, 0},
      {"", 0, 0},
      {"[3,-1,\"2\",\"x\",1.0,1]", 1, 1},  // a string's text counts, a fraction does not
      {"[]", 0, 0},
  };
  for (const Case& c : cases) {
    // Both start at -1, so the zeros expected for unusable text prove that CountMaskCells writes
    // its outputs even then.
    int32_t half = -1, ignored = -1;
    CountMaskCells(c.Mask, half, ignored);
    EXPECT_EQ(half, c.Half) << c.Mask;
    EXPECT_EQ(ignored, c.Ignored) << c.Mask;
  }
}

class StartingMask : public testing::Test {
 protected:
  StartingMask() {
    FFile.DisplayName = "street.mp4";
    FProject.GridCols = 16;
    FProject.GridRows = 9;
  }
  TCRNStartingMask Choose() {
    // The overrides go onto a copy, so FProject keeps the project's own mask for the fallback.
    TCRNProjectSettings effective = FProject;
    FFile.Overrides.ApplyToSettings(&effective);
    return ChooseStartingMask(FFile, FProject, effective);
  }
  static std::string Mask(int n, int state) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(state);
    return s + "]";
  }

  TCRNProjectFile FFile;
  TCRNProjectSettings FProject;
};

TEST_F(StartingMask, TheFileOverrideWhenItFitsTheGrid) {
  // Different states, 1 for the project and 2 for the file, show which source won; 144 is 16 x 9
  // cells.
  FProject.MaskData = Mask(144, 1);
  FFile.Overrides.HasMaskOverride = true;
  FFile.Overrides.MaskData = Mask(144, 2);
  FFile.Overrides.MaskGridCols = 16;
  FFile.Overrides.MaskGridRows = 9;
  const TCRNStartingMask start = Choose();
  EXPECT_EQ(start.MaskData, Mask(144, 2));
  EXPECT_FALSE(start.OverrideMismatch);
  EXPECT_EQ(start.Cols, 16);
  EXPECT_EQ(start.Rows, 9);
}

TEST_F(StartingMask, AnOverrideForAnotherGridFallsBackToTheProjectMaskAndIsNamed) {
  FProject.MaskData = Mask(144, 1);
  FFile.Overrides.HasMaskOverride = true;
  // The 48 values fit the 8x6 grid stored with them, so only the difference from the 16x9 grid
  // rules the override out.
  FFile.Overrides.MaskData = Mask(48, 2);
  FFile.Overrides.MaskGridCols = 8;
  FFile.Overrides.MaskGridRows = 6;
  const TCRNStartingMask start = Choose();
  EXPECT_TRUE(start.OverrideMismatch);
  EXPECT_EQ(start.MaskData, Mask(144, 1));
  EXPECT_EQ(MaskMismatchText(FFile, start.Cols, start.Rows),
            "File mask override for street.mp4 does not match the current 16x9 detector grid. The editor starts "
            "from the project mask.");
  // Without a fitting project mask: an empty start.
  FProject.MaskGridCols = 8;
  FProject.MaskGridRows = 6;
  FProject.MaskData = Mask(48, 1);
  // Choose merges the settings anew on each call, so it sees the changed project mask; now both
  // masks belong to 8x6.
  EXPECT_EQ(Choose().MaskData, "");
}

TEST_F(StartingMask, AProjectMaskWithAValueOfThreeIsNotUsed) {
  std::string mask = Mask(144, 0);
  // Index 0 is the bracket, so this changes the first cell; the length stays right and the value
  // alone is refused.
  mask[1] = '3';
  FProject.MaskData = mask;
  const TCRNStartingMask start = Choose();
  EXPECT_EQ(start.MaskData, "");
  EXPECT_FALSE(start.OverrideMismatch);
}

TEST_F(StartingMask, AGridStoredAsZeroCountsAsOne) {
  // Zero columns become 1, so the 1x2 mask with its two values fits.
  FProject.GridCols = 0;
  FProject.GridRows = 2;
  FProject.MaskGridCols = 1;
  FProject.MaskGridRows = 2;
  FProject.MaskData = "[2,1]";
  const TCRNStartingMask start = Choose();
  EXPECT_EQ(start.Cols, 1);
  EXPECT_EQ(start.Rows, 2);
  EXPECT_EQ(start.MaskData, "[2,1]");
}

}  // namespace
}  // namespace crn
