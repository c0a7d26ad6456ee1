#include "pkg/plugin/prefetch.h"

#include <cstring>

namespace tarnvik::plugin {

PrefetchingByteSource::PrefetchingByteSource(ByteSource& inner, StoppableContext& stop,
                                             std::size_t pieceBytes, std::size_t depth)
    : inner_(inner), stop_(stop), pieceBytes_(pieceBytes), depth_(depth) {
  thread_ = std::thread([this] { run(); });
}

PrefetchingByteSource::~PrefetchingByteSource() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  stop_.Stop();
  changed_.notify_all();
  thread_.join();
}

void PrefetchingByteSource::run() {
  for (;;) {
    std::string piece(pieceBytes_, '\0');
    std::size_t filled = 0;
    Result<std::size_t> n = 0;
    // Fill the piece as far as the transfer has bytes now; hand over what is there.
    do {
      n = inner_.Read(piece.data() + filled, piece.size() - filled);
      if (n) filled += *n;
    } while (n && *n > 0 && filled < piece.size() / 2);
    piece.resize(filled);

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
  if (offset_ == current_.size()) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !pieces_.empty() || done_; });
    if (pieces_.empty()) {
      if (failure_) return std::unexpected(*failure_);
      return 0;
    }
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
