#pragma once
// What ZIP readers other than the program make of a file: libzip, Python's
// zipfile (/usr/bin/python3), Info-ZIP's unzip and libarchive's bsdtar. A
// view is the names of the entries a reader listed with the CRC-32 of the
// data it read for each (0 where it reports names only), or none when it
// refused the file or the data of an entry.
#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace crn::test {

using ZipView = std::optional<std::map<std::string, uint32_t>>;

inline uint32_t Crc32Of(const std::string& ABytes) {
  const auto* data = reinterpret_cast<const Bytef*>(ABytes.data());
  return static_cast<uint32_t>(crc32_z(crc32(0, nullptr, 0), data, ABytes.size()));
}

// The view of a reader that reads every entry of AContents (name to bytes);
// with ANamesOnly, of one that reports names.
inline ZipView ExpectedView(const std::map<std::string, std::string>& AContents, bool ANamesOnly = false) {
  std::map<std::string, uint32_t> view;
  for (const auto& [name, bytes] : AContents) view[name] = ANamesOnly ? 0 : Crc32Of(bytes);
  return view;
}

// Runs a shell command; its standard output, and its exit code in AExitCode.
inline std::string RunCommand(const std::string& ACommand, int& AExitCode) {
  std::string out;
  FILE* pipe = ::popen(ACommand.c_str(), "r");
  if (!pipe) {
    AExitCode = -1;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = ::pclose(pipe);
  AExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

inline std::string Quoted(const std::filesystem::path& AFile) { return "'" + AFile.string() + "'"; }

// libzip reading every entry (which checks its CRC).
inline ZipView ViewWithLibzip(const std::filesystem::path& AFile) {
  int code = 0;
  zip_t* z = zip_open(AFile.c_str(), ZIP_RDONLY, &code);
  if (!z) return std::nullopt;
  std::map<std::string, uint32_t> view;
  bool ok = true;
  for (zip_int64_t i = 0; ok && i < zip_get_num_entries(z, 0); ++i) {
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (!f) {
      ok = false;
      break;
    }
    std::string data;
    char buffer[65536];
    zip_int64_t n;
    while ((n = zip_fread(f, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(n));
    ok = n == 0;
    zip_fclose(f);
    view[zip_get_name(z, static_cast<zip_uint64_t>(i), 0)] = Crc32Of(data);
  }
  zip_discard(z);
  if (!ok) return std::nullopt;
  return view;
}

// Python's zipfile on each file, in one run: every entry up to AReadUpTo
// bytes is read (zipfile checks its CRC), larger ones are only listed.
inline std::vector<ZipView> ViewWithPython(const std::vector<std::filesystem::path>& AFiles,
                                           uint64_t AReadUpTo = UINT64_MAX) {
  static const char* kScript = R"PY(
import sys, zipfile, zlib
limit = int(sys.argv[1])
for path in sys.stdin.read().split("\n"):
    if not path:
        continue
    try:
        lines = []
        with zipfile.ZipFile(path) as z:
            for info in z.infolist():
                crc = zlib.crc32(z.read(info)) & 0xFFFFFFFF if info.file_size <= limit else 0
                lines.append("%s\t%d" % (info.filename, crc))
        print("OK")
        for line in lines:
            print(line)
    except Exception as e:
        print("REFUSED")
    print("END")
)PY";
  if (AFiles.empty()) return {};
  // Beside the files: the run leaves nothing elsewhere.
  const std::filesystem::path script = AFiles.front().parent_path() / "zipview.py";
  {
    FILE* f = std::fopen(script.c_str(), "w");
    if (f) {
      std::fputs(kScript, f);
      std::fclose(f);
    }
  }
  std::string list;
  for (const auto& file : AFiles) list += file.string() + "\n";
  const std::filesystem::path listFile = AFiles.front().parent_path() / "zipview.list";
  {
    FILE* f = std::fopen(listFile.c_str(), "w");
    if (f) {
      std::fputs(list.c_str(), f);
      std::fclose(f);
    }
  }
  int exitCode = 0;
  const std::string out = RunCommand("/usr/bin/python3 " + Quoted(script) + " " +
                                         std::to_string(AReadUpTo == UINT64_MAX ? uint64_t{1} << 62 : AReadUpTo) +
                                         " < " + Quoted(listFile),
                                     exitCode);
  EXPECT_EQ(exitCode, 0) << out;
  std::vector<ZipView> views;
  std::istringstream lines(out);
  std::string line;
  ZipView current;
  while (std::getline(lines, line)) {
    if (line == "OK") current = std::map<std::string, uint32_t>();
    else if (line == "REFUSED") current.reset();
    else if (line == "END") views.push_back(current);
    else if (current) {
      const size_t tab = line.rfind('\t');
      (*current)[line.substr(0, tab)] = static_cast<uint32_t>(std::stoul(line.substr(tab + 1)));
    }
  }
  EXPECT_EQ(views.size(), AFiles.size());
  std::error_code ec;
  std::filesystem::remove(script, ec);
  std::filesystem::remove(listFile, ec);
  return views;
}

// The files a command extracted into AFolder, with their CRC-32.
inline std::map<std::string, uint32_t> ExtractedView(const std::filesystem::path& AFolder) {
  std::map<std::string, uint32_t> view;
  for (const auto& e : std::filesystem::recursive_directory_iterator(AFolder)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    view[e.path().lexically_relative(AFolder).generic_string()] = Crc32Of(bytes);
  }
  return view;
}

// A command that extracts the archive into the folder given after it, or
// with AExtract false one that lists its names; none when it fails.
inline ZipView ViewWithTool(const std::filesystem::path& AFile, bool AExtract, const std::string& AExtractCommand,
                            const std::string& AListCommand) {
  int exitCode = 0;
  if (!AExtract) {
    const std::string names = RunCommand(AListCommand + " " + Quoted(AFile) + " 2>/dev/null", exitCode);
    if (exitCode != 0) return std::nullopt;
    std::map<std::string, uint32_t> view;
    std::istringstream lines(names);
    std::string line;
    while (std::getline(lines, line)) view[line] = 0;
    return view;
  }
  const std::filesystem::path folder = AFile.parent_path() / (AFile.filename().string() + ".extracted");
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder);
  RunCommand(AExtractCommand + " " + Quoted(AFile) + " " + Quoted(folder) + " >/dev/null 2>&1", exitCode);
  ZipView view;
  if (exitCode == 0) view = ExtractedView(folder);
  std::filesystem::remove_all(folder, ec);
  return view;
}

// Info-ZIP's unzip: -t tests every entry's data, and the view is what it
// extracts (or, without AExtract, the names zipinfo's -1 lists).
inline ZipView ViewWithUnzip(const std::filesystem::path& AFile, bool AExtract = true) {
  if (AExtract) {
    int exitCode = 0;
    RunCommand("unzip -tqq " + Quoted(AFile) + " >/dev/null 2>&1", exitCode);
    if (exitCode != 0) return std::nullopt;
  }
  return ViewWithTool(AFile, AExtract, "sh -c 'unzip -qq -o \"$0\" -d \"$1\"'", "unzip -Z1");
}

// libarchive's bsdtar, which checks every entry's CRC as it extracts (or,
// without AExtract, lists the names).
inline ZipView ViewWithBsdtar(const std::filesystem::path& AFile, bool AExtract = true) {
  return ViewWithTool(AFile, AExtract, "sh -c 'bsdtar -xf \"$0\" -C \"$1\"'", "bsdtar -tf");
}

}  // namespace crn::test
