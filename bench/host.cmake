# The plugin launched as Grafana launches it, measured against libcurl and simdjson.
find_package(simdjson REQUIRED)
pkg_check_modules(HOST_BENCH_CURL REQUIRED IMPORTED_TARGET libcurl)
add_executable(host_bench
  ${CMAKE_CURRENT_LIST_DIR}/host_bench.cc
  ${CMAKE_CURRENT_LIST_DIR}/host_bench_run.cc
  ${CMAKE_CURRENT_LIST_DIR}/host_bench_report.cc
  ${CMAKE_CURRENT_LIST_DIR}/cpu_mask.cc
  ${CMAKE_CURRENT_LIST_DIR}/curl_floor.cc
  ${CMAKE_CURRENT_LIST_DIR}/decode_floor.cc
  ${CMAKE_CURRENT_LIST_DIR}/perf_share.cc
  ${CMAKE_CURRENT_LIST_DIR}/plugin_calls.cc)
target_compile_options(host_bench PRIVATE ${TARNVIK_WARNINGS})
add_dependencies(host_bench tarnvik-plugin)
target_compile_definitions(host_bench PRIVATE TARNVIK_PLUGIN_PATH="$<TARGET_FILE:tarnvik-plugin>")
target_link_libraries(host_bench PRIVATE tarnvik_plugin tarnvik_proto_backend tarnvik_proto_control
  sample_endpoint_launcher tarnvik_test_support simdjson::simdjson PkgConfig::HOST_BENCH_CURL)
