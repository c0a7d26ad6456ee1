// Answers of the endpoint's shape for tests of the client and of the data source over it:
// chunks of numbered rows, and their gzip forms as a server that flushes every chunk would
// send them. Header-only; link zlib and gtest. Nothing here holds state.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstddef>
#include <string>
#include <vector>

namespace tarnvik::plugin::testing {

// `rows` rows of the endpoint's shape, numbered from `first`.
inline std::string chunkOf(int first, int rows) {
  std::string out =
      R"({"columns":["time","host","v"],"metadata":["BIGINT","VARCHAR","DOUBLE"],"rows":[)";
  for (int i = first; i < first + rows; ++i) {
    if (i > first) out += ',';
    out += "[" + std::to_string(1'700'000'000'000LL + i) + ",\"web-" + std::to_string(i % 7) +
           "\"," + std::to_string(i % 1000) + ".5]";
  }
  return out + "]}\n";
}

// The chunks of an answer of `chunks` chunks of `rows` rows each.
inline std::vector<std::string> chunksOf(int chunks, int rows) {
  std::vector<std::string> out;
  for (int c = 0; c < chunks; ++c) out.push_back(chunkOf(c * rows, rows));
  return out;
}

inline std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += p;
  return out;
}

// One gzip member holding `parts`, flushed after each as a server that sends every chunk at
// once would; also where each part's compressed bytes end. `windowBits` 15 makes zlib's own
// wrapper instead (the "deflate" coding).
struct Member {
  std::string bytes;
  std::vector<std::size_t> partEnds;
};
inline Member gzipMember(const std::vector<std::string>& parts, int windowBits = 15 + 16) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Member m;
  char buf[16384];
  for (std::size_t i = 0; i < parts.size(); ++i) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(parts[i].data()));
    z.avail_in = static_cast<uInt>(parts[i].size());
    const int flush = i + 1 == parts.size() ? Z_FINISH : Z_SYNC_FLUSH;
    int rc = Z_OK;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = deflate(&z, flush);
      m.bytes.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    m.partEnds.push_back(m.bytes.size());
  }
  deflateEnd(&z);
  return m;
}

inline std::string gzipOf(const std::string& text) { return gzipMember({text}).bytes; }

}  // namespace tarnvik::plugin::testing
