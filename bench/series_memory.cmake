# Peak memory of the plugin answering time series of many series, against its answer's bytes.
add_executable(series_memory_bench ${CMAKE_CURRENT_LIST_DIR}/series_memory_bench.cc
  ${CMAKE_CURRENT_LIST_DIR}/plugin_calls.cc
  ${PROJECT_SOURCE_DIR}/tools/sample_endpoint/http_server.cc)
target_compile_options(series_memory_bench PRIVATE ${TARNVIK_WARNINGS})
add_dependencies(series_memory_bench tarnvik-plugin)
target_compile_definitions(series_memory_bench PRIVATE
  TARNVIK_PLUGIN_PATH="$<TARGET_FILE:tarnvik-plugin>")
target_include_directories(series_memory_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(series_memory_bench PRIVATE tarnvik_proto_backend tarnvik_proto_control
  tarnvik_test_support tarnvik_records Threads::Threads)
