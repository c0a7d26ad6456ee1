/*
 * Totals the range lengths once at construction, so that joining can reserve the whole file before
 * appending the ranges in order.
 */
#include "host/frames/frame_pieces.h"

#include <utility>

namespace tarnvik::frames {

FramePieces::FramePieces(std::unique_ptr<char[]> head, std::unique_ptr<char[]> tail,
                         std::vector<std::vector<std::uint8_t>> bits,
                         std::vector<std::span<const char>> pieces)
    : head_(std::move(head)),
      tail_(std::move(tail)),
      bits_(std::move(bits)),
      pieces_(std::move(pieces)) {
  // Reads the member, since the parameter `pieces` is already moved from; ranges of 8 and 120
  // bytes give 128.
  for (const auto piece : pieces_) size_ += piece.size();
}

std::string FramePieces::Join() const {
  std::string file;
  file.reserve(size_);
  for (const auto piece : pieces_) file.append(piece.data(), piece.size());
  return file;
}

}  // namespace tarnvik::frames
