# The launcher that the dist folder ships under Grafana's name for the executable of this
# build's architecture, and what bundle_folder.cmake needs to lay out that architecture
# beside it (see host/serve/bundled_launch.h). Included from this folder's CMakeLists.txt.
#
# Why a carried loader and not one static program: Debian ships no static archives for
# simdjson, prometheus-cpp, nghttp2, libpsl, libssh2 or libzstd, which the program or its
# libcurl need, and static glibc cannot load name-service modules. The glibc loader started
# with --library-path runs the very program the tests exercise, with its own libraries, on
# any Linux kernel; only the launcher has to be static.

# Grafana's name for an architecture (GOARCH) -> the loader's file name, as the program's
# interpreter entry names it and the launcher starts it.
set(tarnvik_loader_amd64 ld-linux-x86-64.so.2)
set(tarnvik_loader_arm64 ld-linux-aarch64.so.1)
set(tarnvik_loader_arm ld-linux-armhf.so.3)
# The same architecture as Debian (packages) and GNU (compilers, library folders) name it.
set(tarnvik_debian_amd64 amd64)
set(tarnvik_debian_arm64 arm64)
set(tarnvik_debian_arm armhf)
set(tarnvik_triplet_amd64 x86_64-linux-gnu)
set(tarnvik_triplet_arm64 aarch64-linux-gnu)
set(tarnvik_triplet_arm arm-linux-gnueabihf)

if(NOT DEFINED tarnvik_loader_${tarnvik_arch})
  message(FATAL_ERROR "no loader name known for ${CMAKE_SYSTEM_PROCESSOR} (${tarnvik_arch})")
endif()
# Inside the folder's "lib": the program as tarnvik-plugin_linux_<arch>, its loader and
# libraries in linux_<arch>/. Each launcher starts only its own.
set(tarnvik_bundle_program tarnvik-plugin_linux_${tarnvik_arch})
set(tarnvik_bundle_arch_dir linux_${tarnvik_arch})

add_executable(tarnvik-launcher launcher.cc)
target_include_directories(tarnvik-launcher PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(tarnvik-launcher PRIVATE ${TARNVIK_WARNINGS} -Os)
target_compile_definitions(tarnvik-launcher PRIVATE
  TARNVIK_BUNDLE_LOADER="${tarnvik_loader_${tarnvik_arch}}"
  TARNVIK_BUNDLE_PROGRAM="${tarnvik_bundle_program}"
  TARNVIK_BUNDLE_ARCH_DIR="${tarnvik_bundle_arch_dir}")
# Static: the launcher must start where no C library of ours exists yet. The sanitizer
# builds' runtimes cannot be linked statically, so the launcher goes without them.
target_compile_options(tarnvik-launcher PRIVATE -fno-sanitize=all)
target_link_options(tarnvik-launcher PRIVATE -static -fno-sanitize=all)

# Code of Debian packages compiled into the launcher or the program rather than carried as
# a file: the static C and C++ libraries, libbacktrace, and the header-only libraries. Their
# owners' copyright files go into the notices with those of the carried libraries.
set(tarnvik_compiled_in_headers
  usr/include/httplib.h usr/include/boost/stacktrace.hpp usr/include/flatbuffers/flatbuffers.h)
set(tarnvik_compiled_in_archives libc.a libstdc++.a libgcc.a libgcc_eh.a libbacktrace.a)

# The static files that compiler `cxx` (with `flags`) links, in `out`.
function(tarnvik_compiled_in_archives_of cxx flags out)
  set(files)
  foreach(archive IN LISTS tarnvik_compiled_in_archives)
    execute_process(COMMAND ${cxx} ${flags} -print-file-name=${archive}
                    OUTPUT_VARIABLE file OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    if(NOT IS_ABSOLUTE "${file}")
      message(FATAL_ERROR "${cxx} finds no ${archive}")
    endif()
    list(APPEND files ${file})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()
