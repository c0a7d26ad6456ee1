#include "pkg/plugin/ordered_chunks.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <vector>

namespace tarnvik::plugin {
namespace {

// After this many chunks the pool could not convert, the rest of the answer is decoded on the
// query's thread: an answer whose chunks keep needing the full reader (escaped strings, say)
// would otherwise pay for a copy and a failed quick pass per chunk.
constexpr int kMaxFallbacks = 3;

// A copy of a chunk's bytes. Copies are reused from chunk to chunk of one answer: fresh
// memory for each would cost a page fault per 4 KiB on the query's thread.
struct Bytes {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
};

constexpr std::size_t kAll = 0;
constexpr std::size_t kAnyBytes = std::numeric_limits<std::size_t>::max();

// One chunk on its way through the pool.
struct InFlight {
  SplitChunk chunk;  // its bytes are `bytes`
  // Kept until the piece is appended, unless it always fits: a piece that no longer fits by
  // then (a chunk decoded in turn before it changed the layout) is decoded from them instead.
  Bytes bytes;
  std::unique_ptr<ChunkPiece> piece;
  std::size_t rows = 0;
  bool converted = false;
  std::shared_ptr<DecodeJob> job;  // its completion publishes the fields above
};

class Pipeline {
 public:
  Pipeline(ChunkedResponse& reader, OrderedBuild& build) : reader_(reader), build_(build) {}
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Pieces not yet appended are dropped, or waited for while a pool thread converts them:
  // they are the pool's until then.
  ~Pipeline() {
    for (const auto& f : queue_) {
      if (!f->job->Drop()) f->job->Wait();
    }
  }

  [[nodiscard]] std::size_t Size() const { return queue_.size(); }
  [[nodiscard]] std::size_t QueuedBytes() const { return queued_; }
  [[nodiscard]] int Fallbacks() const { return fallbacks_; }

  void Submit(DecodePool& pool, const SplitChunk& chunk, std::unique_ptr<ChunkPiece> piece,
              std::size_t maxCell) {
    auto f = std::make_unique<InFlight>();
    const std::size_t n = chunk.json.size();
    f->bytes = spareFor(n + kChunkPadding);
    char* copy = f->bytes.data.get();
    std::memcpy(copy, chunk.json.data(), n);
    std::memset(copy + n, 0, kChunkPadding);
    f->chunk = {{copy, n}, chunk.number};
    f->piece = std::move(piece);
    InFlight* at = f.get();
    f->job = std::make_shared<DecodeJob>([this, at, maxCell] {
      try {
        at->converted = at->piece->Convert(at->chunk.json, maxCell, at->rows);
      } catch (...) {
        // Whatever went wrong (memory, say) happens again, in turn, on the query's thread.
        at->converted = false;
      }
      if (at->converted && at->piece->AlwaysFits()) giveBack(std::move(at->bytes));
    });
    queued_ += n;
    pool.Post(f->job);
    queue_.push_back(std::move(f));
  }

  // Appends the finished pieces at the head, in order, waiting for the head while more than
  // `keep` are in flight (running it here if no pool thread has started it). False: the
  // reading has ended.
  bool Settle(std::size_t keep, std::size_t keepBytes = kAnyBytes) {
    while (!queue_.empty()) {
      InFlight& head = *queue_.front();
      if (!head.job->Done()) {
        if (queue_.size() <= keep && queued_ <= keepBytes) break;
        if (!head.job->Claim()) head.job->Wait();
      }
      const std::unique_ptr<InFlight> f = std::move(queue_.front());
      queue_.pop_front();
      queued_ -= f->chunk.json.size();
      if (f->converted && build_.Append(*f->piece)) {
        reader_.CountStreamed(f->rows);
        if (f->bytes.data) giveBack(std::move(f->bytes));
        continue;
      }
      ++fallbacks_;
      f->piece.reset();
      if (!build_.Decode(reader_, f->chunk)) return false;
      giveBack(std::move(f->bytes));
    }
    return true;
  }

 private:
  // A spare copy that holds `n` bytes, or a new one a little larger, as chunks differ in size.
  Bytes spareFor(std::size_t n) {
    {
      std::lock_guard lock(spareMutex_);
      while (!spare_.empty()) {
        Bytes b = std::move(spare_.back());
        spare_.pop_back();
        if (b.capacity >= n) return b;
      }
    }
    const std::size_t capacity = n + n / 8;
    return {std::make_unique_for_overwrite<char[]>(capacity), capacity};
  }

  // A copy no longer needed, from the query's thread or a pool thread.
  void giveBack(Bytes b) {
    std::lock_guard lock(spareMutex_);
    spare_.push_back(std::move(b));
  }

  ChunkedResponse& reader_;
  OrderedBuild& build_;
  std::deque<std::unique_ptr<InFlight>> queue_;
  std::mutex spareMutex_;
  std::vector<Bytes> spare_;  // never more than were in flight at once
  std::size_t queued_ = 0;    // bytes of the chunks in `queue_`
  int fallbacks_ = 0;
};

}  // namespace

void ReadInOrder(ChunkedResponse& reader, OrderedBuild& build, const OrderedOptions& options) {
  // The quick pass is what the pool runs; a reader told to avoid it (to compare the ways) is
  // read in turn.
  const bool parallel = options.parallel && reader.Ways().rowsToSink && reader.Ways().quickPass;
  Pipeline pipeline(reader, build);
  DecodePool* pool = nullptr;
  bool alone = false;  // the process may use one CPU: no pool
  std::size_t maxInFlight = 0;
  std::size_t splitBytes = 0;
  for (;;) {
    auto chunk = reader.NextSplit();
    if (!chunk) break;
    splitBytes += chunk->json.size();
    std::unique_ptr<ChunkPiece> piece;
    if (parallel && chunk->number > 1 && splitBytes > options.largeBytes &&
        pipeline.Fallbacks() < kMaxFallbacks) {
      if (pool == nullptr && !alone) {
        // Only now: a process that answers small queries never starts the pool, nor one that
        // may use a single CPU, where it would only add hand-overs.
        static const bool worthIt = DecodeThreads() >= 2;
        alone = options.pool == nullptr && !worthIt;
        if (!alone) {
          pool = options.pool != nullptr ? options.pool : &DecodePool::Shared();
          maxInFlight = options.maxInFlight != 0 ? options.maxInFlight : pool->Threads() + 1;
        }
      }
      if (pool != nullptr) piece = build.NewPiece(pipeline.QueuedBytes() + chunk->json.size());
    }
    if (piece) {
      const std::size_t n = chunk->json.size();
      const std::size_t room = kInFlightBytes > n ? kInFlightBytes - n : 0;
      if (!pipeline.Settle(maxInFlight - 1, room)) return;
      pipeline.Submit(*pool, *chunk, std::move(piece), reader.Limits().cellBytes);
      continue;
    }
    if (!pipeline.Settle(kAll)) return;
    if (!build.Decode(reader, *chunk)) return;
  }
  pipeline.Settle(kAll);
}

}  // namespace tarnvik::plugin
