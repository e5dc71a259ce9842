#!/usr/bin/env python3
"""Writes the ctest labels a test program's tests carry in their sources.

A comment line "// ctest-labels: threaded" in the comment block right above a
test gives that test the labels; "// ctest-file-labels: asan" anywhere in a
file gives them to every test defined in it. Usage:
  test_labels.py LISTING.json BASE_LABEL OUTPUT.cmake BUILD_DIR
where LISTING.json is the program's --gtest_list_tests --gtest_output=json
listing, BASE_LABEL the label every test of the program has and BUILD_DIR
the folder the compiler ran in (source names in the listing may be relative
to it).
"""
import json
import os
import re
import sys

TEST_LABELS = re.compile(r"^\s*//\s*ctest-labels:\s*(.+?)\s*$")
FILE_LABELS = re.compile(r"^\s*//\s*ctest-file-labels:\s*(.+?)\s*$")


def read_lines(path, cache):
    if path not in cache:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                cache[path] = f.read().split("\n")
        except OSError:
            cache[path] = []
    return cache[path]


def labels_of(lines, line_number):
    found = []
    for line in lines:
        m = FILE_LABELS.match(line)
        if m:
            found += m.group(1).split()
    i = line_number - 2  # the line above the test, 0-based
    while 0 <= i < len(lines) and lines[i].lstrip().startswith("//"):
        m = TEST_LABELS.match(lines[i])
        if m:
            found += m.group(1).split()
        i -= 1
    return found


def cmake_quote(text, keep_lists=False):
    text = text.replace("\\", "\\\\").replace('"', '\\"')
    return '"' + (text if keep_lists else text.replace(";", "\\;")) + '"'


def main():
    listing, base, output, build_dir = sys.argv[1:5]
    with open(listing, encoding="utf-8") as f:
        doc = json.load(f)
    cache = {}
    out = []
    for suite in doc.get("testsuites", []):
        for test in suite.get("testsuite", []):
            source = os.path.join(build_dir, test.get("file", ""))
            labels = labels_of(read_lines(source, cache), int(test.get("line", 0)))
            if not labels:
                continue
            name = suite["name"] + "." + test["name"]
            all_labels = ";".join([base] + sorted(set(labels)))
            out.append("set_tests_properties(%s PROPERTIES LABELS %s)"
                       % (cmake_quote(name), cmake_quote(all_labels, keep_lists=True)))
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
