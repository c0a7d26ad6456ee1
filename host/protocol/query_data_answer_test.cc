#include "host/protocol/query_data_answer.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "host/frames/frames.h"
#include "host/protocol/convert.h"
#include "host/protocol/test_server.h"

namespace tarnvik::protocol {
namespace {

using testing::CountingFactory;
using testing::TestServer;

// Protobuf's own bytes for the message `ResponseToWire` makes, map entries sorted by key.
std::string protobufBytes(QueryDataResponse response) {
  // `response` was passed by value, so whatever the conversion does to it, the caller's response
  // stays as it was for the answer under test.
  auto wire = ResponseToWire(response);
  EXPECT_TRUE(wire.has_value()) << wire.error().message;
  std::string out;
  {
    // The inner scope matters: the coded stream hands back its unused buffer space when destroyed,
    // and until then `out` may be longer than the message.
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    // Without this, protobuf promises no order for map entries and the byte comparison could fail
    // at random.
    coded.SetSerializationDeterministic(true);
    EXPECT_TRUE(wire->SerializeToCodedStream(&coded));
  }
  return out;
}

// Joins the slices in order, so the comparisons do not depend on where one slice ends and the next
// begins.
std::string bytesOf(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(buffer.Dump(&slices).ok());
  std::string out;
  for (const grpc::Slice& s : slices)
    out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// One column for each of five value types, all `rows` long. Zero rows still leaves five typed,
// empty columns, which is a different case from a frame without fields.
DataFrame frameOf(std::string name, std::size_t rows, std::string refId = "") {
  FieldValues time(FieldValueType::kTime), value(FieldValueType::kFloat64),
      host(FieldValueType::kString), ok(FieldValueType::kBool), n(FieldValueType::kInt64);
  for (std::size_t i = 0; i < rows; ++i) {
    time.AppendTime(Instant(Duration(static_cast<std::int64_t>(i) * 1'000'000'000)));
    value.AppendFloat64(static_cast<double>(i) / 8);
    host.AppendString("host-" + std::to_string(i % 7));
    ok.AppendBool(i % 3 == 0);
    n.AppendInt64(-static_cast<std::int64_t>(i));
  }
  DataFrame f;
  f.name = std::move(name);
  f.refId = std::move(refId);
  f.meta = FrameMetaInfo{"graph"};
  f.fields.push_back(NewDataField("time", FieldLabels{{"host", "a"}}, std::move(time)));
  f.fields.push_back(NewDataField("value", FieldLabels{{"host", "a"}}, std::move(value)));
  // back() is the "value" field only at this point; another push_back in between would move the
  // config to a different column.
  f.fields.back().config = FieldDisplayConfig{"cpu <a>"};
  f.fields.push_back(NewDataField("host", std::nullopt, std::move(host)));
  f.fields.push_back(NewDataField("ok", std::nullopt, std::move(ok)));
  f.fields.push_back(NewDataField("n", std::nullopt, std::move(n)));
  return f;
}

struct Case {
  const char* name;
  QueryDataResponse response;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"no entries", {}});
  {
    QueryDataResponse r;
    r.Responses["A"].Frames.push_back(frameOf("one", 3));
    out.push_back({"one small frame", std::move(r)});
  }
  {
    QueryDataResponse r;
    // 100'000 doubles take 800'000 bytes, far beyond `kBorrowAtLeast` (16'384), so this case takes
    // the borrowing path; the small frames take the copying one.
    r.Responses["A"].Frames.push_back(frameOf("big", 100'000));  // columns well over a slice
    r.Responses["A"].Frames.push_back(frameOf("small", 2, "own refId"));
    r.Responses["B"].Error = Error("query failed: no such table");
    // The subscript alone creates the entry. It is still written, with an empty value: 3 bytes of
    // key field and 2 of value field make an entry of 5, or 7 bytes with its own tag and length.
    r.Responses["C"];                               // neither frames nor error
    r.Responses[""].Frames.push_back(DataFrame{});  // empty key; a frame without fields
    r.Responses["D"].Frames.push_back(frameOf("no rows", 0));
    r.Responses["D"].Error = Error("partial answer");      // frames and error at once
    r.Responses["E"].Error = Error("bad byte \xff here");  // replaced as ResponseToWire does
    r.Responses["F"].Error = Error("");                    // an error without text
    out.push_back({"several entries of every kind", std::move(r)});
  }
  {
    QueryDataResponse r;
    // The value columns alone come to 300 * 40 * 8 = 96'000 bytes. Lengths from 16'384 up need at
    // least three varint bytes, so the size sums must count longer headers correctly.
    for (int i = 0; i < 300; ++i) r.Responses["A"].Frames.push_back(frameOf(std::to_string(i), 40));
    // The key is 201 bytes long, and its length is written as two bytes, 0xC9 0x01.
    r.Responses["Q" + std::string(200, 'x')].Frames.push_back(frameOf("long key", 1));
    out.push_back({"many small frames, lengths past one varint byte", std::move(r)});
  }
  return out;
}

TEST(QueryDataAnswer, SameBytesAsProtobuf) {
  for (Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Must precede the next statement, which moves the response away.
    const std::string want = protobufBytes(c.response);
    auto answer = QueryDataAnswer::FromResponse(std::move(c.response));
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    // The size is added up in `FromResponse`, apart from the writing, so this catches sums that
    // disagree with the bytes produced.
    EXPECT_EQ(answer->ByteSize(), want.size());
    EXPECT_EQ(answer->SerializeAsString(), want);
    const grpc::ByteBuffer buffer = answer->ToByteBuffer();
    EXPECT_EQ(buffer.Length(), want.size());
    EXPECT_EQ(bytesOf(buffer), want);
  }
}

TEST(QueryDataAnswer, SlicesBorrowTheColumnsAndOutliveTheAnswer) {
  QueryDataResponse response;
  response.Responses["A"].Frames.push_back(frameOf("big", 100'000));
  const std::string want = protobufBytes(response);
  // Moving the response moves no column: the values stay where the builder put them.
  std::vector<const void*> columns;
  for (const DataField& f : response.Responses["A"].Frames[0].fields) {
    const FieldValues& v = f.values;
    switch (v.type()) {
      case FieldValueType::kInt64:
      case FieldValueType::kTime:
        columns.push_back(v.int64s().data());
        break;
      case FieldValueType::kFloat64:
        columns.push_back(v.float64s().data());
        break;
      case FieldValueType::kString:
        columns.push_back(v.stringOffsets().data());
        columns.push_back(v.stringBytes().data());
        break;
      case FieldValueType::kBool:
        break;  // packed into bits: a copy by nature
    }
  }
  grpc::ByteBuffer buffer;
  {
    auto answer = QueryDataAnswer::FromResponse(std::move(response));
    ASSERT_TRUE(answer.has_value());
    buffer = answer->ToByteBuffer();
  }
  // The answer and its response are gone; the slices still hold them.
  std::vector<grpc::Slice> slices;
  ASSERT_TRUE(buffer.Dump(&slices).ok());
  for (const void* column : columns) {
    EXPECT_TRUE(std::ranges::any_of(slices, [column](const grpc::Slice& s) {
      return static_cast<const void*>(s.begin()) == column;
    })) << "a column was copied";
  }
  EXPECT_EQ(bytesOf(buffer), want);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizers' allocator interface (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes malloc has handed out and not had back, in every arena. AddressSanitizer's allocator
// (and ThreadSanitizer's) replaces malloc and reports nothing through mallinfo2, so it is
// asked directly.
std::size_t allocatedBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// An answer of many small frames, one per series, holds its message's bytes once: not the
// frames' records and their laid-out metadata beside them, nor a second copy in the buffer
// handed to gRPC.
TEST(QueryDataAnswer, ManySmallFramesAreHeldOnce) {
  QueryDataResponse response;
  auto& frames = response.Responses["A"].Frames;
  for (int i = 0; i < 20'000; ++i) frames.push_back(frameOf("host:" + std::to_string(i), 1));
  const std::string want = protobufBytes(response);
  const std::size_t before = allocatedBytes();
  auto answer = QueryDataAnswer::FromResponse(std::move(response));
  ASSERT_TRUE(answer.has_value());
  const grpc::ByteBuffer buffer = answer->ToByteBuffer();
  const std::size_t after = allocatedBytes();
  const std::size_t bytes = answer->ByteSize();
  std::printf("%zu message bytes; %zu bytes allocated before the answer, %zu after its buffer\n",
              bytes, before, after);
  // The figures count what this process allocated: the protobuf copy alone is `bytes` long.
  ASSERT_GT(before, bytes);
  EXPECT_LT(after, before + bytes + bytes / 10);
  EXPECT_EQ(bytesOf(buffer), want);
}

TEST(QueryDataAnswer, FailsLikeResponseToWire) {
  QueryDataResponse response;
  response.Responses["A"].Frames.push_back(frameOf("fine", 2));
  DataFrame uneven = frameOf("uneven", 2);
  // Leaves "value" with three values beside columns of two. The bad frame sits behind good ones,
  // so the failure comes after other frames were already laid out.
  uneven.fields[1].values.AppendFloat64(1);
  response.Responses["B"].Frames.push_back(frameOf("fine too", 2));
  response.Responses["B"].Frames.push_back(uneven);
  // Each encoder gets the same input: the original is moved into the answer further down.
  QueryDataResponse copy = response;
  const auto want = ResponseToWire(copy);
  ASSERT_FALSE(want.has_value());
  const auto answer = QueryDataAnswer::FromResponse(std::move(response));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, want.error().message);
}

// Through a real server: what a client receives parses as the message protobuf would have
// sent, and the metrics count the answer as sent.
TEST(QueryDataAnswer, ServedOverGrpc) {
  for (Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string want = protobufBytes(c.response);
    // New for each case, so the sent counter starts from nothing and must end at exactly 1.
    Metrics metrics;
    // The factory's callback refers to `canned`, and the server uses the factory and the metrics.
    // All three are declared before `srv`, so the server is shut down before they are destroyed.
    const QueryDataResponse canned = c.response;
    CountingFactory factory{[&canned](const Context&, const QueryDataRequest&) {
      return Result<QueryDataResponse>(canned);
    }};
    auto srv = TestServer::Start(factory.Factory(), metrics);
    ASSERT_TRUE(srv);
    pluginv2::QueryDataRequest req;
    *req.mutable_plugincontext() = testing::WireContext(7);
    pluginv2::QueryDataResponse got;
    grpc::ClientContext call;
    const grpc::Status status = srv->data->QueryData(&call, req, &got);
    ASSERT_TRUE(status.ok()) << status.error_message();
    pluginv2::QueryDataResponse expected;
    ASSERT_TRUE(expected.ParseFromString(want));
    // Equal sizes, together with finding each expected key below, prove that the key sets are the
    // same. Entries are compared by key because a protobuf map has no fixed iteration order.
    ASSERT_EQ(got.responses_size(), expected.responses_size());
    for (const auto& [key, dr] : expected.responses()) {
      SCOPED_TRACE(key);
      ASSERT_EQ(got.responses().count(key), 1u);
      EXPECT_EQ(got.responses().at(key).SerializeAsString(), dr.SerializeAsString());
    }
    // The sent hook runs after the answer has left, so it may trail the client a little.
    const std::string sent =
        "grpc_server_msg_sent_total{grpc_method=\"QueryData\",grpc_service=\"pluginv2.Data\","
        "grpc_type=\"unary\"} 1\n";
    std::string text;
    // Looks at once, then up to 499 more times with 10 ms between, so it gives up after about five
    // seconds. The newline closing `sent` keeps a count such as 10 from matching.
    for (int i = 0; i < 500 && text.find(sent) == std::string::npos; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // A failed gathering counts as "not there yet" and is tried again.
      text = metrics.Text().value_or("");
    }
    EXPECT_NE(text.find(sent), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tarnvik::protocol
