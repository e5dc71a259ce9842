#pragma once
// --export: the kept events of the files analysed, written into one MP4 by
// the exporter the window uses (packets copied, never re-encoded). One MP4
// holds one stream shape, so files that differ in codec, picture size or
// time base are refused before anything is written.
#include <filesystem>
#include <string>
#include <vector>

class TCRNProject;

namespace crn {

// AFileIds: the project's files to export, in order. True with a line for
// the user in AMessage; false with what went wrong (the misfits named when
// the streams differ), leaving no file at ATarget.
bool ExportAnalysedEvents(TCRNProject& AProject, const std::vector<std::string>& AFileIds,
                          const std::filesystem::path& ATarget, std::string& AMessage);

}  // namespace crn
