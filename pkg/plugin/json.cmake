# JSON reader, number parsing and the endpoint's chunk reader, over simdjson's on-demand API.
find_package(simdjson REQUIRED)
tarnvik_library(tarnvik_json
  json_reader.cc numbers.cc chunked_response.cc
  internal/json_walk.cc internal/chunk_splitter.cc internal/json_sanitize.cc)
target_link_libraries(tarnvik_json PUBLIC tarnvik_records PRIVATE simdjson::simdjson)

tarnvik_test(json_test
  json_reader_test.cc numbers_test.cc chunked_response_test.cc
  internal/chunk_splitter_test.cc internal/json_walk_test.cc internal/json_sanitize_test.cc)
target_link_libraries(json_test PRIVATE tarnvik_json simdjson::simdjson)
