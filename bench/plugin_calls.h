// The calls host_bench makes to a plugin over gRPC, as Grafana makes them: QueryData of a
// table or time series query against a sample endpoint URL, alone or many at once, and a
// refused CheckHealth (the cheapest call through the same server and interceptors).
//
// Answers stay as the bytes received: parsing them would add the client's decode to every
// figure; `CheckAnswer` parses one to count (and dump) its frames. Every function exits the
// process on a failed call, as the figures would be void. Thread-safe (channels are).
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "proto/backend.pb.h"

namespace tarnvik::bench {

// The query models of the two forms.
extern const char* const kTableModel;
extern const char* const kSeriesModel;

[[nodiscard]] pluginv2::QueryDataRequest QueryRequest(const std::string& url, const char* model);

grpc::ByteBuffer QueryData(grpc::Channel& channel, const pluginv2::QueryDataRequest& req);

// Expects the instance lookup to pass and the call to be refused as unimplemented.
void CheckHealth(grpc::Channel& channel);

// Frame bytes of the answer. With `dumpStem`, writes <stem>.response (the message bytes) and
// <stem>.frames (each frame as an 8-byte little-endian length and the Arrow file). Exits
// unless every entry is free of errors and has frames.
std::size_t CheckAnswer(const grpc::ByteBuffer& answer, const std::string& dumpStem);

struct CallBatch {
  double wallSeconds = 0;  // first start to last answer
  std::vector<double> callSeconds;
};

// `callers` calls of `req` at once, each from a thread of its own; caller i uses
// channels[i % channels.size()]. Each answer must be `answerBytes` long.
CallBatch ConcurrentQueryData(const std::vector<std::shared_ptr<grpc::Channel>>& channels,
                              int callers, const pluginv2::QueryDataRequest& req,
                              std::size_t answerBytes);

}  // namespace tarnvik::bench
