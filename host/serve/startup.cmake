# The start-up step and the development modes: command line, profiler, standalone and
# locator modes. Included from this folder's CMakeLists.txt.
pkg_check_modules(TARNVIK_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(simdjson REQUIRED)

# tcmalloc replaces the process's allocator, which the sanitizers need for themselves; their
# builds offer the CPU profile only.
if(TARNVIK_SANITIZE OR TARNVIK_TSAN)
  set(tarnvik_profiler_libs profiler)
  set(tarnvik_heap_profile 0)
else()
  set(tarnvik_profiler_libs tcmalloc_and_profiler)
  set(tarnvik_heap_profile 1)
endif()

tarnvik_library(tarnvik_startup flags.cc startup.cc profiler.cc standalone.cc locator.cc)
target_compile_definitions(tarnvik_startup PRIVATE TARNVIK_HEAP_PROFILE=${tarnvik_heap_profile})
target_link_libraries(tarnvik_startup
  PUBLIC tarnvik_serve tarnvik_protocol tarnvik_records
  PRIVATE PkgConfig::TARNVIK_HTTPLIB simdjson::simdjson backtrace ${tarnvik_profiler_libs})

tarnvik_test(startup_test flags_test.cc startup_test.cc profiler_test.cc standalone_test.cc
  locator_test.cc)
target_compile_definitions(startup_test PRIVATE TARNVIK_HEAP_PROFILE=${tarnvik_heap_profile})
target_link_libraries(startup_test PRIVATE tarnvik_startup tarnvik_proto_backend
  tarnvik_test_support PkgConfig::TARNVIK_HTTPLIB)

# `debug_bin`: the plugin where a debugging session runs it, <source>/pkg/__debug_bin. Started
# from there with -standalone it serves for the Grafana that loads <source>/dist (the `dist`
# target's default directory); see startup.h.
add_custom_target(debug_bin
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:tarnvik-plugin> ${PROJECT_SOURCE_DIR}/pkg/__debug_bin
  COMMENT "Copying the plugin to pkg/__debug_bin"
  VERBATIM)
add_dependencies(debug_bin tarnvik-plugin)
