# Included by ctest after a test program's tests are discovered (see
# corvanel_label_tests): gives each test the labels its source names, from a
# listing made again whenever the program is newer than it.
# In: LABELS_PROGRAM, LABELS_BASE, LABELS_OUTPUT, LABELS_SCRIPT, LABELS_BUILD_DIR.
if(NOT EXISTS "${LABELS_PROGRAM}")
  return()
endif()
if(NOT EXISTS "${LABELS_OUTPUT}" OR "${LABELS_PROGRAM}" IS_NEWER_THAN "${LABELS_OUTPUT}")
  set(listing "${LABELS_OUTPUT}.json")
  execute_process(COMMAND "${LABELS_PROGRAM}" --gtest_list_tests "--gtest_output=json:${listing}"
    OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE listed)
  if(NOT listed EQUAL 0)
    message(WARNING "Could not list the tests of ${LABELS_PROGRAM} for their labels")
    return()
  endif()
  execute_process(COMMAND python3 "${LABELS_SCRIPT}" "${listing}" "${LABELS_BASE}" "${LABELS_OUTPUT}"
    "${LABELS_BUILD_DIR}" RESULT_VARIABLE labelled)
  if(NOT labelled EQUAL 0)
    message(WARNING "Could not read the test labels of ${LABELS_PROGRAM}")
    return()
  endif()
endif()
include("${LABELS_OUTPUT}")
