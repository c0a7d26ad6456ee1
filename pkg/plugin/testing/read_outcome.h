// What reading one answer to its end came to, as the tests that compare ways of reading it
// check: the frames as Arrow files (or the fault's message), the early end's text, the rows
// read and how many chunks went to the builders row by row. Test-only; not thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "host/frames/frames.h"
#include "host/records/records.h"
#include "pkg/plugin/json/chunked_response.h"
#include "pkg/plugin/worker_fault.h"

namespace tarnvik::plugin {

struct ReadOutcome {
  std::vector<std::string> files;
  std::string fault;
  std::string early;
  std::size_t rows = 0;
  std::size_t streamedChunks = 0;
};

// Runs `build` (which reads `reader` to its end and returns the frames) and collects the
// outcome; a `WorkerFault` becomes its message.
template <class Build>
ReadOutcome ReadToTheEnd(ChunkedResponse& reader, Build&& build) {
  ReadOutcome out;
  try {
    const std::vector<DataFrame> frames = std::forward<Build>(build)();
    auto files = frames::EncodeFrames(frames);
    EXPECT_TRUE(files.has_value());
    if (files) out.files = std::move(*files);
  } catch (const WorkerFault& f) {
    out.fault = f.what();
  }
  if (const auto& early = reader.EarlyEnd()) out.early = early->message;
  out.rows = reader.RowsRead();
  out.streamedChunks = reader.StreamedChunks();
  return out;
}

}  // namespace tarnvik::plugin
