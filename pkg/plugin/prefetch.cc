#include "pkg/plugin/prefetch.h"

#include <cstdint>
#include <cstring>
#include <system_error>

namespace tarnvik::plugin {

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

void PrefetchingByteSource::run() {
  for (;;) {
    // Whatever one read brings is handed over at once: bytes that have arrived must not wait
    // for more to follow, or a slow or stalled answer would hold back what it already sent.
    std::string piece;
    {
      std::lock_guard lock(mu_);
      if (!spare_.empty()) {
        piece = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    Result<std::size_t> n = 0;
    piece.resize_and_overwrite(pieceBytes_, [&](char* data, std::size_t size) {
      n = inner_.Read(data, size);
      return n ? *n : 0;
    });
    const std::size_t filled = piece.size();

    std::unique_lock lock(mu_);
    if (filled > 0) {
      changed_.wait(lock, [&] { return quit_ || pieces_.size() < depth_; });
      if (quit_) return;
      pieces_.push_back(std::move(piece));
    }
    if (!n || *n == 0) {
      if (!n) failure_ = n.error();
      done_ = true;
      changed_.notify_all();
      return;
    }
    changed_.notify_all();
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
    // The spent piece's memory serves a later read rather than fresh pages.
    if (current_.capacity() >= pieceBytes_) spare_.push_back(std::move(current_));
    current_ = std::move(pieces_.front());
    pieces_.pop_front();
    offset_ = 0;
    changed_.notify_all();
  }
  const std::size_t n = std::min(max, current_.size() - offset_);
  std::memcpy(dst, current_.data() + offset_, n);
  offset_ += n;
  return n;
}

}  // namespace tarnvik::plugin
