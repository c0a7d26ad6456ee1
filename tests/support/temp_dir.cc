/*
 * Makes a uniquely named directory with mkdtemp and removes its whole tree on destruction. Any
 * failure leaves path_ empty, which ok() reports and which keeps the destructor from removing
 * anything.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <system_error>

namespace tarnvik::testing {

TempDir::TempDir(std::string_view prefix, const std::filesystem::path& parent) {
  std::error_code ec;
  const std::filesystem::path base =
      parent.empty() ? std::filesystem::temp_directory_path(ec) : parent;
  if (ec) return;
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return (path_ / name).string(); }

}  // namespace tarnvik::testing
