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
# program, each test labelled with the folder name (ctest -L <folder>).
function(corvanel_tests folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  string(REPLACE "/" "_" target "${folder}_tests")
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} corvanel_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${folder} TIMEOUT 600
    WORKING_DIRECTORY ${Corvanel_BINARY_DIR})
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
endfunction()
