# The endpoint client reading a large synthetic answer from the sample endpoint.
add_executable(http_bench ${CMAKE_CURRENT_LIST_DIR}/http_bench.cc)
target_compile_options(http_bench PRIVATE ${TARNVIK_WARNINGS})
target_link_libraries(http_bench PRIVATE tarnvik_http sample_endpoint_launcher)
