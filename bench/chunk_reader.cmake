# The endpoint's chunk reader against simdjson's own on-demand stream parse of the same bytes.
find_package(simdjson REQUIRED)
add_executable(chunk_reader_bench ${CMAKE_CURRENT_LIST_DIR}/chunk_reader_bench.cc)
target_compile_options(chunk_reader_bench PRIVATE ${TARNVIK_WARNINGS})
target_link_libraries(chunk_reader_bench PRIVATE tarnvik_json simdjson::simdjson)
