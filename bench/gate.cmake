# A healthy data source's latency beside a hung endpoint, and the plugin's thread and
# descriptor peaks over a call of many queries; the plugin launched as Grafana launches it.
add_executable(gate_bench ${CMAKE_CURRENT_LIST_DIR}/gate_bench.cc)
target_compile_options(gate_bench PRIVATE ${TARNVIK_WARNINGS})
add_dependencies(gate_bench tarnvik-plugin)
target_compile_definitions(gate_bench PRIVATE TARNVIK_PLUGIN_PATH="$<TARGET_FILE:tarnvik-plugin>")
target_link_libraries(gate_bench PRIVATE tarnvik_proto_backend tarnvik_proto_control
  sample_endpoint_launcher tarnvik_test_support)
