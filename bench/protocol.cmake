# The protocol layer's own costs: the response conversion next to the bare frame encoding,
# a whole QueryData call over a unix socket, and the metrics text.
find_package(benchmark REQUIRED)
add_executable(protocol_bench ${CMAKE_CURRENT_LIST_DIR}/protocol_bench.cc)
target_compile_options(protocol_bench PRIVATE ${TARNVIK_WARNINGS})
target_link_libraries(protocol_bench PRIVATE tarnvik_protocol tarnvik_test_support
  benchmark::benchmark)
