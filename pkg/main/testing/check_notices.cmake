# cmake -DCXX=... -DOBJCOPY=... -DWORK=... -P check_notices.cmake
#
# The package lookup of bundle_folder.cmake, on a small program that needs zlib, laid out from
# a sysroot-like folder (copies of this machine's loader and libraries) whose package lists
# own every file but zlib's: the step must fail and name zlib. Once a package owns it, the
# step lays the folder out and lists that package with its copyright file.
cmake_minimum_required(VERSION 3.25)
foreach(var CXX OBJCOPY WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_notices.cmake: ${var} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
set(root ${WORK}/root)
file(MAKE_DIRECTORY ${root}/lib/triplet ${root}/.packages ${root}/usr/share/doc/base
     ${root}/usr/share/doc/zlib)
file(WRITE ${WORK}/probe.c "#include <zlib.h>\nint main(void) { return zlibVersion()[0] == 0; }\n")
execute_process(COMMAND ${CXX} -x c ${WORK}/probe.c -o ${WORK}/probe -lz COMMAND_ERROR_IS_FATAL ANY)

# The probe's loader and libraries, copied into the root where the probe asks for them.
execute_process(COMMAND ldd ${WORK}/probe OUTPUT_VARIABLE found COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND readelf -l --wide ${WORK}/probe OUTPUT_VARIABLE headers
                COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCH "program interpreter: ([^]\n]+)\\]" _ "${headers}")
set(interpreter ${CMAKE_MATCH_1})
get_filename_component(loader ${interpreter} NAME)
get_filename_component(interpreter_dir ${interpreter} DIRECTORY)
file(MAKE_DIRECTORY ${root}${interpreter_dir})
file(REAL_PATH ${interpreter} real_interpreter)
file(COPY_FILE ${real_interpreter} ${root}${interpreter})
set(base_files ${interpreter})
string(REGEX MATCHALL "[^ \t\n]+ => /[^ \t\n]+" pairs "${found}")
foreach(pair IN LISTS pairs)
  string(REGEX REPLACE " => .*" "" name "${pair}")
  string(REGEX REPLACE ".* => " "" path "${pair}")
  file(REAL_PATH ${path} real)
  file(COPY_FILE ${real} ${root}/lib/triplet/${name})
  if(name MATCHES "^libz\\.")
    set(zlib /lib/triplet/${name})
  else()
    list(APPEND base_files /lib/triplet/${name})
  endif()
endforeach()
if(NOT zlib)
  message(FATAL_ERROR "the probe does not load zlib:\n${found}")
endif()
list(JOIN base_files "\n" listing)
file(WRITE ${root}/.packages/base "${listing}\n")
file(WRITE ${root}/usr/share/doc/base/copyright "base licence\n")
file(WRITE ${root}/usr/share/doc/zlib/copyright "zlib licence\n")

set(bundle ${CMAKE_COMMAND} -DPROGRAM=${WORK}/probe -DLAUNCHER=${WORK}/probe -DLOADER=${loader}
    -DPROGRAM_NAME=probe_linux_test -DARCH_DIR=linux_test -DTRIPLET=triplet -DROOT=${root}
    -DOBJCOPY=${OBJCOPY} -DDIR=${WORK}/dist -DNAME=probe_launcher
    -DPACKAGES_OUT=${WORK}/packages-test.txt -P ${CMAKE_CURRENT_LIST_DIR}/../bundle_folder.cmake)

execute_process(COMMAND ${bundle} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
if(status EQUAL 0)
  message(FATAL_ERROR "bundling succeeded although no package owns ${zlib}")
endif()
if(NOT err MATCHES "no Debian package owns[ \n]+[^ \n]*libz\\.")
  message(FATAL_ERROR "the failure does not name zlib:\n${err}")
endif()

file(WRITE ${root}/.packages/zlib "${zlib}\n")
execute_process(COMMAND ${bundle} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "bundling failed with every file owned:\n${err}")
endif()
file(READ ${WORK}/packages-test.txt listed)
foreach(package base zlib)
  if(NOT listed MATCHES "(^|\n)${package}\\|${root}/usr/share/doc/${package}/copyright\n")
    message(FATAL_ERROR "${package} is not listed with its copyright file:\n${listed}")
  endif()
endforeach()
foreach(file lib/${loader} lib/probe_linux_test lib/linux_test/${loader} probe_launcher)
  if(file STREQUAL "lib/linux_test/${loader}")
    if(EXISTS ${WORK}/dist/${file})
      message(FATAL_ERROR "the loader is also in the library folder")
    endif()
  elseif(NOT EXISTS ${WORK}/dist/${file})
    message(FATAL_ERROR "${file} was not laid out")
  endif()
endforeach()
