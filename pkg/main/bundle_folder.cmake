# cmake -DPROGRAM=... -DLAUNCHER=... -DLOADER=... -DPROGRAM_NAME=... -DARCH_DIR=...
#       -DTRIPLET=... -DDIR=... -DNAME=... -DOBJCOPY=... [-DROOT=<sysroot>] [-DRUN=<emulator>]
#       [-DSTATIC=<files>] -DPACKAGES_OUT=... -P bundle_folder.cmake
#
# Lays out one architecture of the plugin folder DIR: the launcher as DIR/NAME, the program
# as DIR/lib/PROGRAM_NAME, its loader as DIR/lib/LOADER (each architecture's loader has a
# name of its own; the program finds its folder from the loader's, see startup.h) and, in
# DIR/lib/ARCH_DIR, every shared library it needs, found the way the loader finds them (the
# NEEDED entries of each file, in ROOT's /lib/TRIPLET, /usr/lib/TRIPLET, /lib and /usr/lib;
# ROOT is empty for this machine's own architecture), each under the name asked for (symbolic links resolved: the
# folder must survive archives that drop them). Then asks the carried loader (through RUN,
# the emulator, for another architecture) which files it would load, and fails unless every
# one of them is in that folder.
#
# Writes PACKAGES_OUT: for each bundled file and each file of STATIC (archives and headers
# compiled into the launcher or the program), the Debian package it came from and that
# package's copyright file, one "package|copyright" line each. Fails for a file that no
# package owns.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/slim_program.cmake)
foreach(var PROGRAM LAUNCHER LOADER PROGRAM_NAME ARCH_DIR TRIPLET DIR NAME OBJCOPY PACKAGES_OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "bundle_folder.cmake: ${var} is not set")
  endif()
endforeach()
set(bundle ${DIR}/lib)
set(lib ${bundle}/${ARCH_DIR})
set(loader ${bundle}/${LOADER})
file(REMOVE_RECURSE ${lib})
file(MAKE_DIRECTORY ${lib})
set(search ${ROOT}/lib/${TRIPLET} ${ROOT}/usr/lib/${TRIPLET} ${ROOT}/lib ${ROOT}/usr/lib)

# The NEEDED names of an ELF file.
function(needed_of file out)
  execute_process(COMMAND readelf -d --wide ${file} OUTPUT_VARIABLE dynamic
                  COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[([^]\n]+)\\]" entries "${dynamic}")
  set(names)
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE ".*\\[([^]]+)\\]$" "\\1" name "${entry}")
    list(APPEND names ${name})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

execute_process(COMMAND readelf -l --wide ${PROGRAM} OUTPUT_VARIABLE headers
                COMMAND_ERROR_IS_FATAL ANY)
if(NOT headers MATCHES "program interpreter: ([^]\n]+)\\]")
  message(FATAL_ERROR "${PROGRAM} names no program interpreter")
endif()
set(interpreter ${CMAKE_MATCH_1})
get_filename_component(interpreter_name ${interpreter} NAME)
if(NOT interpreter_name STREQUAL LOADER)
  message(FATAL_ERROR "${PROGRAM} asks for ${interpreter}, the launcher starts ${LOADER}")
endif()

# Breadth first over the NEEDED names, from the program on; `sources` keeps where each file
# was found, for the package lookup below.
set(sources ${ROOT}${interpreter})
file(REAL_PATH ${ROOT}${interpreter} real)
file(COPY_FILE ${real} ${loader})
file(CHMOD ${loader} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
set(done ${LOADER})
needed_of(${PROGRAM} queue)
while(queue)
  list(POP_FRONT queue name)
  if(name IN_LIST done)
    continue()
  endif()
  list(APPEND done ${name})
  set(found)
  foreach(dir IN LISTS search)
    if(EXISTS ${dir}/${name})
      set(found ${dir}/${name})
      break()
    endif()
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "${PROGRAM} needs ${name}, which is in none of: ${search}")
  endif()
  list(APPEND sources ${found})
  file(REAL_PATH ${found} real)
  file(COPY_FILE ${real} ${lib}/${name})
  needed_of(${real} more)
  list(APPEND queue ${more})
endwhile()
foreach(name IN LISTS done)
  if(NOT name STREQUAL LOADER)
    file(CHMOD ${lib}/${name} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endforeach()

# The program keeps what a worker fault's stack text reads; the launcher needs no symbols.
file(COPY_FILE ${PROGRAM} ${bundle}/${PROGRAM_NAME})
tarnvik_slim_program(${OBJCOPY} ${bundle}/${PROGRAM_NAME})
file(COPY_FILE ${LAUNCHER} ${DIR}/${NAME})
execute_process(COMMAND ${OBJCOPY} --strip-all ${DIR}/${NAME} COMMAND_ERROR_IS_FATAL ANY)

# What the carried loader resolves, the way the launcher starts it: all of it from lib.
execute_process(
  COMMAND ${RUN} ${loader} --list --inhibit-cache --library-path ${lib} ${bundle}/${PROGRAM_NAME}
  OUTPUT_VARIABLE listed RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${LOADER} --list failed:\n${listed}")
endif()
string(REPLACE "\n" ";" lines "${listed}")
foreach(line IN LISTS lines)
  set(inside 0)
  if(line MATCHES "(/[^ \t]+) \\(")
    set(path ${CMAKE_MATCH_1})
    string(FIND "${path}" "${lib}/" inside)
    if(path STREQUAL loader)
      set(inside 0)
    endif()
  endif()
  if(line MATCHES "=> not found" OR NOT inside EQUAL 0)
    message(FATAL_ERROR "the program would load a file from outside ${lib}:\n${listed}")
  endif()
endforeach()

# ---- which Debian package each bundled or compiled-in file comes from ----
# Files under ROOT are looked up in the lists sysroot.sh wrote, the others with dpkg -S
# (under its own path, the resolved one and the other side of the merged /usr). Either way
# the answers are read once into owner_<path> variables.

# `path` without the ROOT prefix in `out`, or nothing when it is not under ROOT.
function(inside_root path out)
  set(${out} "" PARENT_SCOPE)
  if(ROOT)
    string(LENGTH "${ROOT}" n)
    string(SUBSTRING "${path}" 0 ${n} head)
    if(head STREQUAL ROOT)
      string(SUBSTRING "${path}" ${n} -1 rest)
      set(${out} "${rest}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

set(host_candidates)
foreach(file IN LISTS sources STATIC)
  file(REAL_PATH ${file} real)
  inside_root(${real} rel)
  if(NOT rel)
    foreach(path ${file} ${real})
      list(APPEND host_candidates ${path})
      if(path MATCHES "^/usr(/.*)$")
        list(APPEND host_candidates ${CMAKE_MATCH_1})
      else()
        list(APPEND host_candidates /usr${path})
      endif()
    endforeach()
  endif()
endforeach()
if(host_candidates)
  list(REMOVE_DUPLICATES host_candidates)
  execute_process(COMMAND dpkg -S ${host_candidates} OUTPUT_VARIABLE said ERROR_QUIET)
  string(REPLACE "\n" ";" said "${said}")
  foreach(line IN LISTS said)
    if(line MATCHES "^([^:, ]+)[^ ]*: (/.*)$")
      set("owner_${CMAKE_MATCH_2}" ${CMAKE_MATCH_1})
    endif()
  endforeach()
endif()
if(ROOT)
  file(GLOB lists ${ROOT}/.packages/*)
  foreach(list_file IN LISTS lists)
    get_filename_component(package ${list_file} NAME)
    file(STRINGS ${list_file} owned)
    foreach(path IN LISTS owned)
      set("rootowner_${path}" ${package})
    endforeach()
  endforeach()
endif()

set(lines)
foreach(file IN LISTS sources STATIC)
  file(REAL_PATH ${file} real)
  set(owner)
  inside_root(${real} rel)
  if(rel)
    inside_root(${file} as_named)
    foreach(path ${rel} ${as_named})
      if(NOT owner AND DEFINED "rootowner_${path}")
        set(owner ${rootowner_${path}})
      endif()
    endforeach()
    set(doc ${ROOT}/usr/share/doc/${owner}/copyright)
  else()
    foreach(path ${file} ${real} /usr${file} /usr${real})
      if(NOT owner AND DEFINED "owner_${path}")
        set(owner ${owner_${path}})
      endif()
    endforeach()
    foreach(path ${file} ${real})
      if(NOT owner AND path MATCHES "^/usr(/.*)$" AND DEFINED "owner_${CMAKE_MATCH_1}")
        set(owner ${owner_${CMAKE_MATCH_1}})
      endif()
    endforeach()
    set(doc /usr/share/doc/${owner}/copyright)
  endif()
  if(NOT owner)
    message(FATAL_ERROR "no Debian package owns ${file}: its licence is unknown")
  endif()
  if(NOT EXISTS ${doc})
    message(FATAL_ERROR "${owner} (for ${file}) has no copyright file at ${doc}")
  endif()
  file(REAL_PATH ${doc} doc)
  list(APPEND lines "${owner}|${doc}")
endforeach()
list(REMOVE_DUPLICATES lines)
list(JOIN lines "\n" text)
file(WRITE ${PACKAGES_OUT} "${text}\n")
