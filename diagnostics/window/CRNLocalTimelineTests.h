#pragma once
// The local timeline self-test ("--local-timeline-tests"): the local seek
// bar's model, the clip window the preview player opens for an event, the
// motion timeline's hit tests of events and moving intervals and its
// programmatic selection, and the seek bar's time texts. Needs no video and
// no model; the motion timeline gets its real size from one hidden form.
//
// The mode runs before the program's application object exists. When no
// toolkit runs yet it sets up one of its own on Qt's offscreen platform for
// the length of the test: the form is never shown, so the test neither needs
// nor touches a display and gives the same answer with or without one.
#include <cstdint>
#include <filesystem>
#include <string>

// The mode entry: false when the switch is absent; otherwise runs the
// checks, sets the exit code (0 passed, 3 failed) and writes the one-line
// report beside the program.
bool RunLocalTimelineTestsCommandLine();

// Runs the checks in their fixed order; the first failure ends the run.
// True with "Local timeline state tests passed."; false with the failure
// text of the first failing check (or of an error on the way).
bool RunLocalTimelineStateTests(std::string& AReport);

// The report file: the program's path with its extension (none for a
// program without one) replaced by ".local-timeline-tests.log".
std::filesystem::path LocalTimelineTestsReportPath(const std::filesystem::path& AProgramPath);
// The report: AText and one line end, no byte-order mark, replacing an
// earlier file. A report that cannot be written is skipped: false, nothing
// thrown.
bool WriteLocalTimelineTestsReport(const std::filesystem::path& APath, const std::string& AText);
int32_t LocalTimelineTestsExitCode(bool APassed);
