# Dispatch, endpoint exchange and the frame builders.
tarnvik_library(tarnvik_plugin
  datasource.cc exchange.cc exchange_gate.cc prefetch.cc table_builder.cc series_builder.cc worker_fault.cc)
target_compile_definitions(tarnvik_plugin PRIVATE BOOST_STACKTRACE_USE_BACKTRACE)
target_link_libraries(tarnvik_plugin PUBLIC tarnvik_json tarnvik_http tarnvik_records
  PRIVATE backtrace ${CMAKE_DL_LIBS})

tarnvik_test(plugin_test builders_test.cc exchange_test.cc exchange_gate_test.cc datasource_test.cc
  prefetch_test.cc)
target_link_libraries(plugin_test PRIVATE tarnvik_plugin)

tarnvik_test(plugin_integration_test query_integration_test.cc)
target_link_libraries(plugin_integration_test PRIVATE tarnvik_plugin sample_endpoint_launcher)

# Peak memory on hostile answers; RSS bounds are generous, the figures are printed.
tarnvik_test(plugin_memory_test memory_bounds_test.cc)
target_link_libraries(plugin_memory_test PRIVATE tarnvik_plugin sample_endpoint_launcher)
