#pragma once
// What every diagnostic mode shares: the process exit code, the command line
// and its readers, Check, the failure text and the report files.
//
// A mode entry returns false and touches nothing when its switch is absent;
// otherwise it reads its options, runs, sets the exit code, writes its report
// and returns true. Errors that escape an entry (a report that cannot be
// written) reach the program entry, which ends the process with exit code 1.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace crn {

// Failures the diagnostic code raises itself; reports print the class name
// "Exception" before the message.
class DiagnosticException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual const char* ClassName() const noexcept { return "Exception"; }
};

// A file a mode needs does not exist.
class FileNotFoundException : public DiagnosticException {
 public:
  using DiagnosticException::DiagnosticException;
  const char* ClassName() const noexcept override { return "EFileNotFoundException"; }
};

// The class name of an error as reports print it: "Exception" and
// "EFileNotFoundException" for the two above, else the error type's own name
// without its namespaces.
std::string ErrorClassName(const std::exception& AError);
// Class name, ": " and the message.
std::string FailureText(const std::exception& AError);

}  // namespace crn

// The process-wide exit code: 0 at start, set by the mode that ran.
int32_t ExitCode();
void SetExitCode(int32_t AValue);

// The command line as the program received it; argument 0 is the program's
// own path. The readers below see arguments 1 to the last.
void SetCommandLineArguments(std::vector<std::string> AArguments);
const std::vector<std::string>& CommandLineArguments();

// Raises crn::DiagnosticException with AMessage when ACondition is false.
void Check(bool ACondition, const std::string& AMessage);

// Runs one self-test body. An error it raises becomes AFailure (the failure
// text: class name, ": " and message) and the result false.
bool RunCatchingFailure(const std::function<void()>& ABody, std::string& AFailure);
// Runs a test that reports in lines. A failure appends "Status=FAILED" and
// the failure text after the lines already added. AReport is every line
// followed by CR LF.
bool RunLinesReport(const std::function<void(std::vector<std::string>&)>& ABody, std::string& AReport);

// Some argument equals AName, ignoring the case of A to Z only.
bool HasSwitch(std::string_view AName);
// "--name value" (the next argument, whatever it holds; ADefault when the name
// is the last argument) or "--name=value"; the first matching argument wins.
std::string GetCommandLineOption(std::string_view AName, const std::string& ADefault);
// As GetCommandLineOption with an empty default; a name that is the last
// argument does not count.
std::string GetParityOption(std::string_view AName);
// Only "--" AName "=" value (AName without dashes); the first such argument.
std::string GetBenchmarkOption(std::string_view AName, const std::string& ADefault);
// "--" AName alone, or "--" AName "=" anything.
bool HasBenchmarkOption(std::string_view AName);
// The first "AName=" argument (AName with its dashes) as a decimal integer;
// ADefault when absent or not an integer.
int32_t GetIntOption(std::string_view AName, int32_t ADefault);

// Reports go to the private per-user temporary folder as "Corvanel-" AModeName
// ".log". A name holding a character that cannot be part of a file name
// raises crn::DiagnosticException.
std::filesystem::path DiagnosticReportPath(const std::string& AModeName);
// A report of lines: UTF-8 with a byte-order mark, every line (the last one
// too) ending with CR LF, written atomically over any earlier file. Throws
// std::system_error when it cannot be written.
void WriteReportLines(const std::filesystem::path& APath, const std::vector<std::string>& ALines);
// A report of one message: the message alone, without a line end.
void WriteReportMessage(const std::filesystem::path& APath, const std::string& AMessage);

// The decimal separator of the user's locale (LC_ALL, LC_NUMERIC, LANG), "."
// when that locale is unknown; reports print their decimals with it.
std::string UserDecimalSeparator();
// printf-style formatting of one report value with the user's separator.
std::string FormatReportDecimal(const char* AFormat, double AValue);
