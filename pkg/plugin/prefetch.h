// A byte source that reads ahead on a thread of its own once the answer proves large, so that
// the transfer of the next bytes overlaps the decoding of the current ones.
//
// Most answers are small, and a thread costs more than their whole decoding: the first
// `inlineBytes` are read straight from `inner` on the consumer's thread, and the reading
// thread starts only when the consumer asks for more after those (when no thread can be
// started, reading simply stays on the consumer's thread). Either way the end or failure of
// `inner` reaches the consumer as it is, and repeats on later reads.
//
// The reading thread owns `inner` while it runs; pieces holding at most `depth` times
// `pieceBytes` of memory wait unread (a piece more when the last one read overshoots), and the
// thread reads one only when there is room for it. The first pieces are smaller and grow while
// reads fill them, so an answer just past the inline share holds little. The inner source writes
// into a piece and hands over whatever it held beyond that (`TakeHeld`) as a piece of its
// own; `Read` copies a piece into the consumer's memory. Read ahead, a byte is thus copied
// twice, once on each thread; read inline, `Read` passes the consumer's memory to the inner
// source. The thread ends at the inner source's end or failure, or once `stop` is raised,
// which the inner source must notice within its poll interval (its context includes `stop`).
// Destruction raises `stop` and joins the thread, if one started. `Read` belongs to one
// consumer thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/plugin/seams/byte_source.h"
#include "pkg/plugin/stoppable_context.h"

namespace tarnvik::plugin {

class PrefetchingByteSource final : public ByteSource {
 public:
  // Borrows `inner` and `stop`; both must outlive this object.
  PrefetchingByteSource(ByteSource& inner, StoppableContext& stop,
                        std::size_t pieceBytes = 256 << 10, std::size_t depth = 4,
                        std::size_t inlineBytes = 256 << 10);
  ~PrefetchingByteSource() override;

  Result<std::size_t> Read(char* dst, std::size_t max) override;

  // Whether the reading thread has started, for tests.
  [[nodiscard]] bool ReadingAhead() const { return thread_.joinable(); }

 private:
  void run();
  // Queues `piece`; caller holds mu_.
  void push(std::string piece);
  // A spent piece, emptied, or a new one; caller holds mu_.
  std::string takeSpare();
  // Notes the end or failure a read of `inner` brought; caller holds mu_.
  void noteEnd(const Result<std::size_t>& n);
  // Reads on the consumer's thread, before any reading thread exists.
  Result<std::size_t> readInline(char* dst, std::size_t max);
  // False when the system has no thread to spare.
  bool startThread();

  ByteSource& inner_;
  StoppableContext& stop_;
  const std::size_t pieceBytes_;
  const std::size_t depth_;
  std::size_t inlineBytes_;  // consumer only: read inline before a thread is worth it
  std::size_t readInline_ = 0;

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> pieces_;  // guarded by mu_
  std::size_t queuedBytes_ = 0;     // guarded by mu_: the memory `pieces_` hold
  bool done_ = false;               // guarded by mu_ (consumer only before the thread starts):
                                    // no more pieces will come
  std::optional<Error> failure_;    // as done_: why the inner source ended, if it failed
  bool quit_ = false;               // guarded by mu_: the consumer is gone
  std::vector<std::string> spare_;  // guarded by mu_: pieces read out, for reuse

  std::string current_;  // consumer only: the piece being handed out
  std::size_t offset_ = 0;
  std::thread thread_;
};

}  // namespace tarnvik::plugin
