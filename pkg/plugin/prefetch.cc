#include "pkg/plugin/prefetch.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace tarnvik::plugin {
namespace {

// The first pieces are this small; each one a read fills doubles the next, up to `pieceBytes`.
constexpr std::size_t kFirstPiece = 64 << 10;

}  // namespace

PrefetchingByteSource::PrefetchingByteSource(ByteSource& inner, StoppableContext& stop,
                                             std::size_t pieceBytes, std::size_t depth,
                                             std::size_t inlineBytes)
    : inner_(inner),
      stop_(stop),
      pieceBytes_(pieceBytes),
      depth_(depth),
      inlineBytes_(inlineBytes) {}

PrefetchingByteSource::~PrefetchingByteSource() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  stop_.Stop();
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool PrefetchingByteSource::startThread() {
  try {
    thread_ = std::thread([this] { run(); });
    return true;
  } catch (const std::system_error&) {
    inlineBytes_ = SIZE_MAX;  // not asked again: the rest is read on this thread
    return false;
  }
}

Result<std::size_t> PrefetchingByteSource::readInline(char* dst, std::size_t max) {
  if (done_) {
    if (failure_) return std::unexpected(*failure_);
    return 0;
  }
  auto n = inner_.Read(dst, max);
  if (!n) {
    failure_ = n.error();
    done_ = true;
  } else if (*n == 0) {
    done_ = true;
  } else {
    readInline_ += *n;
  }
  return n;
}

void PrefetchingByteSource::noteEnd(const Result<std::size_t>& n) {
  if (n && *n > 0) return;
  if (!n) failure_ = n.error();
  done_ = true;
}

void PrefetchingByteSource::push(std::string piece) {
  queuedBytes_ += piece.capacity();
  pieces_.push_back(std::move(piece));
}

std::string PrefetchingByteSource::takeSpare() {
  if (spare_.empty()) return {};
  std::string piece = std::move(spare_.back());
  spare_.pop_back();
  piece.clear();  // its old bytes are not kept, nor copied should it grow
  return piece;
}

void PrefetchingByteSource::run() {
  std::size_t nextPiece = std::min(pieceBytes_, kFirstPiece);
  std::unique_lock lock(mu_);
  for (;;) {
    // A piece is read only once there is room to hand it over: the thread then never holds
    // one more than the queue takes. Room is counted in memory, whatever the pieces' sizes.
    changed_.wait(lock, [&] { return quit_ || queuedBytes_ < depth_ * pieceBytes_; });
    if (quit_) return;
    // Whatever one read brings is handed over at once: bytes that have arrived must not wait
    // for more to follow, or a slow or stalled answer would hold back what it already sent.
    std::string piece = takeSpare();
    std::string held;  // the source keeps the rest in memory of its own making
    lock.unlock();
    Result<std::size_t> n = 0;
    const std::size_t size = std::max(nextPiece, std::min(piece.capacity(), pieceBytes_));
    piece.resize_and_overwrite(size, [&](char* data, std::size_t room) {
      n = inner_.Read(data, room);
      return n ? *n : 0;
    });
    // A read that fills its piece shows the answer comes faster than pieces this small hold.
    if (piece.size() == size) nextPiece = std::min(pieceBytes_, 2 * size);
    // What the read brought beyond the piece, if the source kept it whole, follows as it is.
    const bool tookHeld = !piece.empty() && inner_.TakeHeld(held);
    lock.lock();
    if (!piece.empty()) push(std::move(piece));
    if (tookHeld) push(std::move(held));
    noteEnd(n);
    changed_.notify_all();
    if (done_) return;
  }
}

Result<std::size_t> PrefetchingByteSource::Read(char* dst, std::size_t max) {
  // The answer has not yet shown it is worth a thread, or it has ended in this phase.
  if (!thread_.joinable() && (done_ || readInline_ < inlineBytes_ || !startThread())) {
    return readInline(dst, max);
  }
  if (offset_ == current_.size()) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !pieces_.empty() || done_; });
    if (pieces_.empty()) {
      if (failure_) return std::unexpected(*failure_);
      return 0;
    }
    // The spent piece's memory serves a later read rather than fresh pages; one spare is
    // enough, as the thread takes one piece a read (what the source hands over whole comes in
    // memory of its own).
    if (spare_.empty() && current_.capacity() >= std::min(pieceBytes_, kFirstPiece)) {
      spare_.push_back(std::move(current_));
    }
    current_ = std::move(pieces_.front());
    pieces_.pop_front();
    queuedBytes_ -= current_.capacity();
    offset_ = 0;
    changed_.notify_all();
  }
  const std::size_t n = std::min(max, current_.size() - offset_);
  std::memcpy(dst, current_.data() + offset_, n);
  offset_ += n;
  return n;
}

}  // namespace tarnvik::plugin
