/*
 * Provides what the diagnostic modes share: the stored command line and exit code, option readers,
 * checks that throw, and report writing. SetCommandLineArguments has to run before any option
 * reader, since they all search the same stored list and skip its element 0. A test body calls
 * Check, whose exception RunCatchingFailure turns into a false result and a text; RunLinesReport
 * builds on that and keeps the lines written before the failure. Reports go through an atomic file
 * write into the private temp folder.
 */
#include "platform/TextCase.h"
#include "diagnostics/DiagnosticFrame.h"

#include <cxxabi.h>
#include <langinfo.h>
#include <locale.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "platform/Folders.h"
#include "platform/Json.h"
#include "platform/Numbers.h"
#include "platform/TextFiles.h"

namespace crn {

std::string ErrorClassName(const std::exception& AError) {
  if (const auto* own = dynamic_cast<const DiagnosticException*>(&AError)) return own->ClassName();
  const char* mangled = typeid(AError).name();
  int status = 0;
  // The demangler allocates its result with malloc, so it must be released with free and not
  // delete. If demangling fails, the raw type name is used.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  // "std::filesystem::__cxx11::filesystem_error" reads as "filesystem_error".
  if (const auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

std::string FailureText(const std::exception& AError) {
  const char* what = AError.what();
  // A null or empty message is replaced, so the text always has both parts, as in "runtime_error:
  // disk full" or "runtime_error: Unknown error.".
  return ErrorClassName(AError) + ": " + (what && *what ? what : "Unknown error.");
}

}  // namespace crn

namespace {

std::atomic<int32_t> gExitCode{0};
std::vector<std::string> gArguments;

using crn::SameText;

bool StartsText(std::string_view prefix, std::string_view text) {
  return text.size() >= prefix.size() && SameText(prefix, text.substr(0, prefix.size()));
}

// Arguments 1 to the last.
std::size_t ArgumentCount() { return gArguments.empty() ? 0 : gArguments.size() - 1; }
const std::string& Argument(std::size_t i) { return gArguments[i]; }

// The shared walk of the two-form readers. Returns whether an argument
// matched; AValue then holds what it yields (ADefault for a name that is the
// last argument, when allowed).
bool FindTwoFormOption(std::string_view AName, bool ALastNameCounts, const std::string& ADefault,
                       std::string& AValue) {
  const std::string withEquals = std::string(AName) + "=";
  for (std::size_t i = 1; i <= ArgumentCount(); ++i) {
    const std::string& arg = Argument(i);
    if (SameText(AName, arg)) {
      if (i < ArgumentCount()) {
        // The next argument is taken as it stands, even when it looks like another switch: "--a
        // --b" gives "--b" as the value of "--a".
        AValue = Argument(i + 1);
        return true;
      }
      if (ALastNameCounts) {
        AValue = ADefault;
        return true;
      }
      continue;
    }
    if (StartsText(withEquals, arg)) {
      // Nothing after the equals sign is still a match, with an empty value, so the caller's
      // default does not apply.
      AValue = arg.substr(withEquals.size());
      return true;
    }
  }
  return false;
}

}  // namespace

int32_t ExitCode() { return gExitCode.load(); }
void SetExitCode(int32_t AValue) { gExitCode.store(AValue); }

void SetCommandLineArguments(std::vector<std::string> AArguments) { gArguments = std::move(AArguments); }
const std::vector<std::string>& CommandLineArguments() { return gArguments; }

void Check(bool ACondition, const std::string& AMessage) {
  // The message is built by the caller even when the condition holds, so its arguments have to be
  // valid in both cases.
  if (!ACondition) throw crn::DiagnosticException(AMessage);
}

bool RunCatchingFailure(const std::function<void()>& ABody, std::string& AFailure) {
  try {
    ABody();
    return true;
  } catch (const std::exception& error) {
    AFailure = crn::FailureText(error);
  } catch (...) {
    AFailure = "Exception: unknown error";
  }
  return false;
}

bool RunLinesReport(const std::function<void(std::vector<std::string>&)>& ABody, std::string& AReport) {
  // The list lives outside the guarded body, so lines added before an exception survive and the
  // failure is appended after them.
  std::vector<std::string> lines;
  std::string failure;
  const bool passed = RunCatchingFailure([&] { ABody(lines); }, failure);
  if (!passed) {
    lines.push_back("Status=FAILED");
    lines.push_back(failure);
  }
  AReport.clear();
  for (const std::string& line : lines) AReport += line + "\r\n";
  return passed;
}

bool HasSwitch(std::string_view AName) {
  for (std::size_t i = 1; i <= ArgumentCount(); ++i) {
    // The whole argument has to match, so "--name=value" does not count as the switch "--name".
    if (SameText(AName, Argument(i))) return true;
  }
  return false;
}

std::string GetCommandLineOption(std::string_view AName, const std::string& ADefault) {
  std::string value;
  return FindTwoFormOption(AName, true, ADefault, value) ? value : ADefault;
}

std::string GetParityOption(std::string_view AName) {
  std::string value;
  return FindTwoFormOption(AName, false, std::string(), value) ? value : std::string();
}

std::string GetBenchmarkOption(std::string_view AName, const std::string& ADefault) {
  // Here the name comes without its dashes and only the equals form is read: "samples" finds
  // "--samples=5". HasBenchmarkOption also accepts the bare "--samples".
  const std::string prefix = "--" + std::string(AName) + "=";
  for (std::size_t i = 1; i <= ArgumentCount(); ++i) {
    if (StartsText(prefix, Argument(i))) return Argument(i).substr(prefix.size());
  }
  return ADefault;
}

bool HasBenchmarkOption(std::string_view AName) {
  const std::string bare = "--" + std::string(AName);
  const std::string prefix = bare + "=";
  for (std::size_t i = 1; i <= ArgumentCount(); ++i) {
    if (SameText(bare, Argument(i)) || StartsText(prefix, Argument(i))) return true;
  }
  return false;
}

int32_t GetIntOption(std::string_view AName, int32_t ADefault) {
  const std::string prefix = std::string(AName) + "=";
  for (std::size_t i = 1; i <= ArgumentCount(); ++i) {
    if (!StartsText(prefix, Argument(i))) continue;
    const auto n = crn::json::ParseIntegerText(std::string_view(Argument(i)).substr(prefix.size()));
    // The first argument with this prefix decides. Text that is no integer, or a value such as
    // 3000000000 that does not fit 32 bits, gives the default without looking at later arguments.
    if (!n || *n < INT32_MIN || *n > INT32_MAX) return ADefault;
    return static_cast<int32_t>(*n);
  }
  return ADefault;
}

std::filesystem::path DiagnosticReportPath(const std::string& AModeName) {
  const std::string name = "Corvanel-" + AModeName + ".log";
  // A slash in the mode name would lead into another folder once the name is joined to the path,
  // so it is refused before that.
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    throw crn::DiagnosticException("Illegal characters in path: " + name);
  }
  return crn::PrivateTempFolder() / name;
}

void WriteReportLines(const std::filesystem::path& APath, const std::vector<std::string>& ALines) {
  std::string text;
  for (const std::string& line : ALines) {
    // Each line gets a line end, the last one included, whereas WriteReportMessage writes its text
    // unchanged.
    text += line;
    text += "\r\n";
  }
  crn::WriteTextFileWithBomAtomic(APath, text);
}

void WriteReportMessage(const std::filesystem::path& APath, const std::string& AMessage) {
  crn::WriteTextFileWithBomAtomic(APath, AMessage);
}

std::string UserDecimalSeparator() {
  // Asked of the environment each time, without touching the process locale,
  // which the number formatting elsewhere relies on staying "C".
  locale_t user = ::newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0));
  if (!user) return ".";
  // The text is copied into a string before the locale is freed, because the returned pointer
  // belongs to that locale.
  std::string separator = ::nl_langinfo_l(RADIXCHAR, user);
  ::freelocale(user);
  return separator.empty() ? "." : separator;
}

std::string FormatReportDecimal(const char* AFormat, double AValue) {
  std::string text = crn::Format(AFormat, AValue);
  const std::string separator = UserDecimalSeparator();
  if (separator == ".") return text;
  // Only the first dot is replaced, 3.14 becoming 3,14 under a comma locale, so AFormat must not
  // put a dot in the text ahead of the number.
  if (const auto dot = text.find('.'); dot != std::string::npos) text.replace(dot, 1, separator);
  return text;
}
