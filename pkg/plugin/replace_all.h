// Text replacement shared by the SQL macros and the display-name template.
#pragma once

#include <string>
#include <string_view>

namespace tarnvik::plugin {

// Replaces every occurrence of `from` in `text` with `to`, left to right; replacements are
// not searched again. An empty `from` changes nothing.
inline void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace tarnvik::plugin
