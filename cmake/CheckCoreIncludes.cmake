# cmake -DSOURCE_DIR=... -P CheckCoreIncludes.cmake: fails when a file of the
# core folders (engine, recognition, projects, kernels, shared media and
# platform helpers, the analysis command, and the diagnostic modes that run
# without a window)
# includes a Qt or SDL header. The core runs without a window; only the
# window folders, the player and the window-bound modes in
# diagnostics/window may use the toolkits.
set(core_folders platform media native motion ai project command diagnostics)
set(toolkit_include "^[ \t]*#[ \t]*include[ \t]*[<\"](Q[A-Z][A-Za-z]*|Qt[A-Za-z]*/|qt[a-z]*\\.h|SDL)")
set(offenders "")
foreach(folder ${core_folders})
  file(GLOB_RECURSE files "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.hpp"
    "${SOURCE_DIR}/${folder}/*.c" "${SOURCE_DIR}/${folder}/*.cpp")
  list(FILTER files EXCLUDE REGEX "/diagnostics/window/")
  foreach(file ${files})
    file(STRINGS "${file}" hits REGEX "${toolkit_include}")
    foreach(hit ${hits})
      file(RELATIVE_PATH name "${SOURCE_DIR}" "${file}")
      string(STRIP "${hit}" hit)
      list(APPEND offenders "${name}: ${hit}")
    endforeach()
  endforeach()
endforeach()
if(offenders)
  list(JOIN offenders "\n  " text)
  message(FATAL_ERROR "Core files include the window toolkit:\n  ${text}")
endif()
message(STATUS "No core file includes Qt or SDL.")
