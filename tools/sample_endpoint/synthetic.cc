/*
 * Builds deterministic JSON table text and caches it by row count. A request takes the lock and
 * looks up its count; a miss runs the generator, whose chunks each repeat the column header and
 * parse alone. Later callers share the same immutable vector, and entries stay until the process
 * ends.
 */
#include "tools/sample_endpoint/synthetic.h"

#include <cstdint>
#include <map>
#include <mutex>

#include "tools/sample_endpoint/json_text.h"

namespace tarnvik::sample {
namespace {

constexpr std::int64_t kStartMillis = 1'704'067'200'000;  // 2024-01-01T00:00:00Z
constexpr const char* kRegions[] = {"eu-north", "eu-west", "us-east", "ap-south"};

std::vector<std::string> generate(std::size_t rows) {
  std::string head =
      R"({"columns":["time","host","region","cpu","mem","ok"],)"
      R"("metadata":["TIMESTAMP","VARCHAR","VARCHAR","DOUBLE","BIGINT","BOOLEAN"],"rows":[)";
  std::vector<std::string> chunks;
  std::size_t row = 0;
  // The body runs before the test, so zero rows still yield one chunk with an empty "rows" array.
  do {
    std::string chunk = head;
    chunk.reserve(head.size() + kSyntheticRowsPerChunk * 80);
    const std::size_t end = std::min(rows, row + kSyntheticRowsPerChunk);
    for (std::size_t first = row; row < end; ++row) {
      if (row > first) chunk += ',';
      // Row 250 gives second 2, host-50 and region 50 % 4 = 2, "us-east"; a host never changes
      // region.
      const std::size_t host = row % 100;
      chunk += '[';
      // One row per host and second.
      AppendJsonInt(chunk, kStartMillis + static_cast<std::int64_t>(row / 100) * 1000);
      chunk += ",\"host-";
      chunk += static_cast<char>('0' + host / 10);
      chunk += static_cast<char>('0' + host % 10);
      chunk += "\",";
      AppendJsonString(chunk, kRegions[host % 4]);
      chunk += ',';
      // Stays within 0.125 to 100.124; row 1 gives 8.044.
      AppendJsonDouble(chunk, static_cast<double>((row * 7919) % 100'000) / 1000 + 0.125);
      chunk += ',';
      AppendJsonInt(chunk,
                    1'000'000'000 + static_cast<std::int64_t>((row * 104'729) % 9'000'000'000));
      chunk += (row % 7 != 0) ? ",true]" : ",false]";
    }
    chunk += "]}";
    chunks.push_back(std::move(chunk));
  } while (row < rows);
  return chunks;
}

}  // namespace

std::shared_ptr<const std::vector<std::string>> SyntheticChunks(std::size_t rows) {
  static std::mutex mu;
  static std::map<std::size_t, std::shared_ptr<const std::vector<std::string>>> cache;
  std::lock_guard lock(mu);
  auto& entry = cache[rows];
  // Testing the pointer lets a later call retry if generation threw and left a null entry.
  if (!entry) entry = std::make_shared<const std::vector<std::string>>(generate(rows));
  return entry;
}

}  // namespace tarnvik::sample
