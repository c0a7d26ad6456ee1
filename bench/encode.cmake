# Arrow encoding of a large frame against a plain memcpy of the same bytes.
find_package(benchmark REQUIRED)
add_executable(encode_bench ${CMAKE_CURRENT_LIST_DIR}/encode_bench.cc)
target_compile_options(encode_bench PRIVATE ${TARNVIK_WARNINGS})
target_link_libraries(encode_bench PRIVATE tarnvik_frames benchmark::benchmark)
