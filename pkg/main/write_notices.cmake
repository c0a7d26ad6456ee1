# cmake "-DPACKAGES=<packages-<arch>.txt;...>" -DOUT=... -P write_notices.cmake
#
# Writes the plugin folder's third-party notices: for each Debian package whose files the
# folder carries or whose code is compiled into it (the "package|copyright file" lines that
# bundle_folder.cmake wrote per architecture), that package's copyright file as Debian ships
# it, once per package, naming the architectures it is carried for.
cmake_minimum_required(VERSION 3.25)
foreach(var PACKAGES OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "write_notices.cmake: ${var} is not set")
  endif()
endforeach()
set(names)
foreach(list_file IN LISTS PACKAGES)
  if(NOT list_file MATCHES "packages-([a-z0-9]+)\\.txt$")
    message(FATAL_ERROR "write_notices.cmake: ${list_file} names no architecture")
  endif()
  set(arch ${CMAKE_MATCH_1})
  file(STRINGS ${list_file} entries)
  foreach(entry IN LISTS entries)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 name)
    list(GET fields 1 copyright)
    list(APPEND names ${name})
    list(APPEND archs_${name} ${arch})
    if(NOT DEFINED copyright_${name})
      set(copyright_${name} ${copyright})
    endif()
  endforeach()
endforeach()
if(NOT names)
  message(FATAL_ERROR "write_notices.cmake: no packages listed in ${PACKAGES}")
endif()
list(REMOVE_DUPLICATES names)
list(SORT names)
list(LENGTH names count)
set(text "Third-party notices

This plugin carries files of, or code compiled from, the ${count} Debian 12 packages below
(shared libraries, the dynamic loader, static libraries and header-only libraries). For each
package follows its copyright file as Debian ships it, with the licences of its parts.
")
foreach(name IN LISTS names)
  list(REMOVE_DUPLICATES archs_${name})
  list(JOIN archs_${name} ", " archs)
  file(READ ${copyright_${name}} body)
  string(APPEND text "\n\n==== ${name} (linux ${archs}) ====\n\n${body}")
endforeach()
file(WRITE ${OUT} "${text}")
