// The synthetic large answer for benchmarks: `rows` rows of time TIMESTAMP, host VARCHAR
// (100 hosts), region VARCHAR (4 regions), cpu DOUBLE, mem BIGINT and ok BOOLEAN, in chunks of
// 10,000 rows. Generated once per row count and kept, so serving it costs only the writes.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tarnvik::sample {

inline constexpr std::size_t kSyntheticRowsPerChunk = 10'000;
// Larger answers are refused, so a mistyped count cannot exhaust memory.
inline constexpr std::size_t kMaxSyntheticRows = 20'000'000;

// The chunk texts of an answer with `rows` rows (one chunk when `rows` is 0). REQUIRES:
// rows <= kMaxSyntheticRows.
[[nodiscard]] std::shared_ptr<const std::vector<std::string>> SyntheticChunks(std::size_t rows);

}  // namespace tarnvik::sample
