# corvanel_library(NAME folder DEPS ...): one static library per subsystem
# folder, from every source file in it.
function(corvanel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    # A folder that has no sources yet still gives its dependents a target.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${Corvanel_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${Corvanel_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# corvanel_tests(folder DEPS ...): every tests/<folder>/*.cpp into one GoogleTest
# program, each test labelled with the folder name (ctest -L <folder>); a
# subfolder's tests ("project/storage") carry their subsystem's label.
function(corvanel_tests folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  string(REPLACE "/" "_" target "${folder}_tests")
  string(REGEX REPLACE "/.*" "" label "${folder}")
  add_executable(${target} ${sources} ${CMAKE_CURRENT_SOURCE_DIR}/common/TestMain.cpp)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} corvanel_test_support GTest::gtest GTest::gmock)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${label} TIMEOUT 600
    WORKING_DIRECTORY ${Corvanel_BINARY_DIR})
  corvanel_label_tests(${target} ${label} "${sources}")
endfunction()

# corvanel_label_tests(target folder sources): besides the folder label, a
# test carries the labels its source names: "// ctest-labels: threaded" in
# the comment block right above it, or "// ctest-file-labels: asan" for every
# test of a file. The sanitizer scripts run their label ("ctest -L threaded")
# and build only the programs with such tests: tests_<label> builds them.
function(corvanel_label_tests target folder sources)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels_include.cmake CONTENT
"set(LABELS_PROGRAM \"$<TARGET_FILE:${target}>\")
set(LABELS_BASE \"${folder}\")
set(LABELS_OUTPUT \"${output}\")
set(LABELS_SCRIPT \"${Corvanel_SOURCE_DIR}/cmake/test_labels.py\")
set(LABELS_BUILD_DIR \"${CMAKE_BINARY_DIR}\")
include(\"${Corvanel_SOURCE_DIR}/cmake/TestLabels.cmake\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
    ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels_include.cmake)
  foreach(source ${sources})
    file(STRINGS ${source} markers REGEX "^[ \t]*//[ \t]*ctest-(file-)?labels:")
    foreach(marker ${markers})
      string(REGEX REPLACE "^[ \t]*//[ \t]*ctest-(file-)?labels:[ \t]*" "" labels "${marker}")
      string(REGEX MATCHALL "[A-Za-z0-9_]+" labels "${labels}")
      foreach(label ${labels})
        if(NOT TARGET tests_${label})
          add_custom_target(tests_${label})
        endif()
        add_dependencies(tests_${label} ${target})
      endforeach()
    endforeach()
  endforeach()
endfunction()

# corvanel_qt_library(NAME DEPS ... RESOURCES ...): a window-side library, like
# corvanel_library but with moc on its headers and, when given, files compiled
# in through Qt's resource system (paths relative to the folder, under ":/").
# Only window folders use it, so nothing below them ever links Qt.
function(corvanel_qt_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;RESOURCES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  if(NOT sources AND NOT ARG_RESOURCES)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${Corvanel_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Qt6::Widgets Qt6::Svg)
    return()
  endif()
  add_library(${name} STATIC ${sources})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  # Ninja reruns moc only for files it already read, so a header added to an
  # existing build folder would never be seen: a changed header list drops
  # the moc time stamp, and moc looks at every header again.
  list(FILTER sources INCLUDE REGEX "\\.h$")
  string(JOIN "\n" header_list ${sources})
  set(header_list_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_headers.txt)
  set(previous_list "")
  if(EXISTS ${header_list_file})
    file(READ ${header_list_file} previous_list)
  endif()
  if(NOT previous_list STREQUAL header_list)
    file(WRITE ${header_list_file} "${header_list}")
    file(REMOVE ${CMAKE_CURRENT_BINARY_DIR}/${name}_autogen/timestamp)
  endif()
  target_include_directories(${name} PUBLIC ${Corvanel_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Qt6::Widgets Qt6::Svg)
  if(ARG_RESOURCES)
    # qt_add_resources on a static library adds an object library that its
    # users link, so the resources register themselves without Q_INIT_RESOURCE.
    qt_add_resources(${name} "${name}_resources" PREFIX "/" FILES ${ARG_RESOURCES})
  endif()
endfunction()

# corvanel_qt_tests(folder DEPS ...): like corvanel_tests for a window folder.
# The folder brings its own main, which creates the one QApplication (offscreen)
# before the tests run, so gtest_main is not linked.
function(corvanel_qt_tests folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.h)
  string(REPLACE "/" "_" target "${folder}_tests")
  add_executable(${target} ${sources} ${CMAKE_CURRENT_SOURCE_DIR}/common/QtTestMain.cpp)
  set_target_properties(${target} PROPERTIES AUTOMOC ON)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} corvanel_test_support
    Qt6::Widgets Qt6::Svg Qt6::Test GTest::gtest GTest::gmock)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${folder} TIMEOUT 600
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
    WORKING_DIRECTORY ${Corvanel_BINARY_DIR})
  corvanel_label_tests(${target} ${folder} "${sources}")
endfunction()
