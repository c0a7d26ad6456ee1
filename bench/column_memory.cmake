# Column memory over the tiered allocator against plain malloc.
add_executable(column_memory_bench ${CMAKE_CURRENT_LIST_DIR}/column_memory_bench.cc)
target_compile_options(column_memory_bench PRIVATE ${TARNVIK_WARNINGS})
target_link_libraries(column_memory_bench PRIVATE tarnvik_memory)
