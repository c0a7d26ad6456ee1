# The exchange with the SQL endpoint over libcurl, and the byte sources its readers pull.
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)

tarnvik_library(tarnvik_http byte_source.cc http_client.cc http_headers.cc http_proxy.cc
  http_transfer.cc http_transport.cc http_trust.cc http_url.cc)
target_link_libraries(tarnvik_http PUBLIC tarnvik_records
  PRIVATE PkgConfig::LIBCURL OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)

# Posts with the client in a process of its own, for tests of what it reads from the
# environment once per process.
add_executable(http_probe http_probe.cc)
target_compile_options(http_probe PRIVATE ${TARNVIK_WARNINGS})
target_link_libraries(http_probe PRIVATE tarnvik_http)

find_package(simdjson REQUIRED)
tarnvik_test(http_test http_client_test.cc http_chain_test.cc http_env_test.cc http_pool_test.cc
  http_headers_test.cc http_proxy_test.cc http_trust_test.cc http_url_test.cc)
add_dependencies(http_test http_probe)
target_compile_definitions(http_test PRIVATE
  HTTP_PROBE_PATH="$<TARGET_FILE:http_probe>"
  HTTP_TEST_SERVERS_JS="${CMAKE_CURRENT_SOURCE_DIR}/testdata/http_test_servers.js")
target_link_libraries(http_test PRIVATE tarnvik_http sample_endpoint_launcher simdjson::simdjson
  OpenSSL::Crypto)

if(TARNVIK_BENCH)
  add_executable(http_bench http_bench.cc)
  target_compile_options(http_bench PRIVATE ${TARNVIK_WARNINGS})
  target_link_libraries(http_bench PRIVATE tarnvik_http sample_endpoint_launcher)
endif()
