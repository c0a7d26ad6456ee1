# The launcher that the dist folder ships under Grafana's name for the executable, and the
# step that puts the program, its loader and every shared library it loads into the folder's
# "lib" (see host/serve/bundled_launch.h). Included from this folder's CMakeLists.txt.
#
# Why a carried loader and not one static program: Debian ships no static archives for
# simdjson, prometheus-cpp, nghttp2, libpsl, libssh2 or libzstd, which the program or its
# libcurl need, and static glibc cannot load name-service modules. The glibc loader started
# with --library-path runs the very program the tests exercise, with its own libraries, on
# any Linux kernel; only the launcher has to be static.

# The loader's file name, as ldd reports it and the launcher starts it.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(tarnvik_bundle_loader ld-linux-x86-64.so.2)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(tarnvik_bundle_loader ld-linux-aarch64.so.1)
else()
  message(FATAL_ERROR "no loader name known for ${CMAKE_SYSTEM_PROCESSOR}")
endif()
# The program's name inside "lib".
set(tarnvik_bundle_program tarnvik-plugin)

add_executable(tarnvik-launcher launcher.cc)
target_include_directories(tarnvik-launcher PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(tarnvik-launcher PRIVATE ${TARNVIK_WARNINGS} -Os)
target_compile_definitions(tarnvik-launcher PRIVATE
  TARNVIK_BUNDLE_LOADER="${tarnvik_bundle_loader}"
  TARNVIK_BUNDLE_PROGRAM="${tarnvik_bundle_program}")
# Static: the launcher must start where no C library of ours exists yet. The sanitizer
# builds' runtimes cannot be linked statically, so the launcher goes without them.
target_compile_options(tarnvik-launcher PRIVATE -fno-sanitize=all)
target_link_options(tarnvik-launcher PRIVATE -static -fno-sanitize=all)

# Fills <dir>/lib and writes the launcher as <dir>/<name>; used by the dist target.
set(tarnvik_bundle_command ${CMAKE_COMMAND}
  -DPROGRAM=$<TARGET_FILE:tarnvik-plugin> -DLAUNCHER=$<TARGET_FILE:tarnvik-launcher>
  -DLOADER=${tarnvik_bundle_loader} -DPROGRAM_NAME=${tarnvik_bundle_program}
  -DSTRIP=${CMAKE_STRIP} -DDIR=${TARNVIK_DIST_DIR} -DNAME=${tarnvik_dist_executable}
  -P ${CMAKE_CURRENT_SOURCE_DIR}/bundle_folder.cmake)
