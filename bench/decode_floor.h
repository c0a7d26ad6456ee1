// Decoding an answer from memory: the table and series builders against simdjson parsing the
// same bytes on one thread (DOM, and on-demand with every cell visited), each timed in the
// CPU of every thread of the process, the decode pool's included. The answer is copied into
// the builders' byte source before the clock starts, as the DOM parse too starts from bytes
// already in memory. Thread-compatible.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <string>

namespace tarnvik::bench {

// CPU seconds of simdjson's DOM parse of every chunk; `rows` gets the rows it saw.
double SimdjsonDomCpu(const simdjson::padded_string& body, std::size_t& rows);
// CPU seconds of simdjson's on-demand parse visiting every cell.
double SimdjsonOnDemandCpu(const simdjson::padded_string& body);
// CPU seconds of the reader and the table (or series) builder over `body`.
double DecodeCpu(const std::string& body, bool table);

}  // namespace tarnvik::bench
