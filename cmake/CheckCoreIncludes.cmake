# cmake -DSOURCE_DIR=... -P CheckCoreIncludes.cmake: fails when a file of the
# core folders (engine, recognition, projects, kernels, shared media and
# platform helpers) includes a Qt or SDL header. The core runs without a
# window; only the window folders and the player may use the toolkits.
set(core_folders platform media native motion ai project)
set(toolkit_include "^[ \t]*#[ \t]*include[ \t]*[<\"](Q[A-Z][A-Za-z]*|Qt[A-Za-z]*/|qt[a-z]*\\.h|SDL)")
set(offenders "")
foreach(folder ${core_folders})
  file(GLOB_RECURSE files "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.hpp"
    "${SOURCE_DIR}/${folder}/*.c" "${SOURCE_DIR}/${folder}/*.cpp")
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
