#pragma once
// Results that the project file holds damaged, as the analysis command
// meets them: each is named, and the project no longer names it, so the
// video it belonged to is analysed again and no save writes it back.
#include <filesystem>
#include <string>
#include <vector>

class TCRNProject;

namespace crn {

// What is said of a part of AProjectFile that was left out because its
// data is damaged: ACause as the reader words it ("it is damaged (CRC
// mismatch)"), and the video whose result it was, when one was.
std::string DamagedResultNotice(const TCRNProject& AProject, const std::string& APart,
                                const std::filesystem::path& AProjectFile, const std::string& ACause);

// Reads each result the project names where it lies (its checksum is
// checked; nothing is parsed) and sets aside those whose data is damaged
// (TCRNProject::ForgetEntriesLeftOut). Gives one notice for each.
std::vector<std::string> SetAsideDamagedResults(TCRNProject& AProject);

}  // namespace crn
