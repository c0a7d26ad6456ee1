# cmake -DPROGRAM=... -DLAUNCHER=... -DLOADER=... -DPROGRAM_NAME=... -DSTRIP=... -DDIR=...
#       -DNAME=... -P bundle_folder.cmake
#
# Lays out the launcher as DIR/NAME and, in DIR/lib (emptied first), the program as
# PROGRAM_NAME, the loader LOADER and every shared library that ldd finds for the program,
# each under the name the program asks for (symbolic links resolved: the folder must survive
# archives that drop them). Then asks the carried loader which files it would load and fails
# unless every one of them is in DIR/lib.
foreach(var PROGRAM LAUNCHER LOADER PROGRAM_NAME STRIP DIR NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "bundle_folder.cmake: ${var} is not set")
  endif()
endforeach()
set(lib ${DIR}/lib)
file(REMOVE_RECURSE ${lib})
file(MAKE_DIRECTORY ${lib})

execute_process(COMMAND ldd ${PROGRAM} OUTPUT_VARIABLE found RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ldd ${PROGRAM} failed:\n${found}")
endif()
string(REPLACE "\n" ";" lines "${found}")
set(have_loader FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*([^ \t]+) => not found")
    message(FATAL_ERROR "${PROGRAM} needs ${CMAKE_MATCH_1}, which ldd cannot find")
  elseif(line MATCHES "^[ \t]*([^ \t]+) => (/[^ \t]+) \\(")
    set(name ${CMAKE_MATCH_1})
    set(path ${CMAKE_MATCH_2})
  elseif(line MATCHES "^[ \t]*(/[^ \t]+) \\(")
    set(path ${CMAKE_MATCH_1})
    get_filename_component(name ${path} NAME)
  else()
    continue()  # the kernel's vDSO: no file
  endif()
  if(name STREQUAL LOADER)
    set(have_loader TRUE)
  endif()
  file(REAL_PATH ${path} real)
  file(COPY_FILE ${real} ${lib}/${name})
  if(name STREQUAL LOADER)
    set(mode OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
  else()
    set(mode)
  endif()
  file(CHMOD ${lib}/${name} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ ${mode})
endforeach()
if(NOT have_loader)
  message(FATAL_ERROR "ldd ${PROGRAM} names no ${LOADER}:\n${found}")
endif()

# Debug sections triple the program's size; the build tree keeps the unstripped program.
file(COPY_FILE ${PROGRAM} ${lib}/${PROGRAM_NAME})
execute_process(COMMAND ${STRIP} --strip-debug ${lib}/${PROGRAM_NAME} COMMAND_ERROR_IS_FATAL ANY)
file(COPY_FILE ${LAUNCHER} ${DIR}/${NAME})
execute_process(COMMAND ${STRIP} --strip-all ${DIR}/${NAME} COMMAND_ERROR_IS_FATAL ANY)

# What the carried loader resolves, the way the launcher starts it: all of it from lib.
execute_process(
  COMMAND ${lib}/${LOADER} --list --inhibit-cache --library-path ${lib} ${lib}/${PROGRAM_NAME}
  OUTPUT_VARIABLE listed RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${LOADER} --list failed:\n${listed}")
endif()
string(REPLACE "\n" ";" lines "${listed}")
foreach(line IN LISTS lines)
  set(inside 0)
  if(line MATCHES "(/[^ \t]+) \\(")
    string(FIND "${CMAKE_MATCH_1}" "${lib}/" inside)
  endif()
  if(line MATCHES "=> not found" OR NOT inside EQUAL 0)
    message(FATAL_ERROR "the program would load a file from outside ${lib}:\n${listed}")
  endif()
endforeach()
