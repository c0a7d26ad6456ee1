# QueryData over a large answer from the sample endpoint, against simdjson's floor.
find_package(simdjson REQUIRED)
add_executable(query_bench ${CMAKE_CURRENT_LIST_DIR}/query_bench.cc)
target_compile_options(query_bench PRIVATE ${TARNVIK_WARNINGS})
target_link_libraries(query_bench PRIVATE tarnvik_plugin tarnvik_http sample_endpoint_launcher
  tarnvik_test_support simdjson::simdjson)
