// A temporary directory for one test: made fresh and private (mkdtemp, mode 0700) when the
// object is built, removed with everything in it when the object is destroyed.
//
// It lives under `parent`, by default the system's temporary directory (TMPDIR, else /tmp).
// Tests that bind Unix sockets in it pass "/tmp" to keep the socket path short whatever
// TMPDIR holds. The object owns the directory; it is neither copied nor moved. Thread-safe
// to read from several threads; building and destroying belong to one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnvik::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tarnvik-test",
                   const std::filesystem::path& parent = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // False when the directory could not be made; `path()` is then empty.
  [[nodiscard]] bool ok() const { return !path_.empty(); }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the directory (nothing is created).
  [[nodiscard]] std::string file(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

}  // namespace tarnvik::testing
