// Decoding an answer from memory on this thread: the table and series builders against
// simdjson parsing the same bytes (DOM, and on-demand with every cell visited), each timed
// in thread CPU. The answer is copied into the builders' byte source before the clock
// starts, as the DOM parse too starts from bytes already in memory. Thread-compatible.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <string>

namespace tarnvik::bench {

// Thread CPU seconds of simdjson's DOM parse of every chunk; `rows` gets the rows it saw.
double SimdjsonDomCpu(const simdjson::padded_string& body, std::size_t& rows);
// Thread CPU seconds of simdjson's on-demand parse visiting every cell.
double SimdjsonOnDemandCpu(const simdjson::padded_string& body);
// Thread CPU seconds of the reader and the table (or series) builder over `body`.
double DecodeCpu(const std::string& body, bool table);

}  // namespace tarnvik::bench
