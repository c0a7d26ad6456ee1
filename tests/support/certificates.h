// Certificates made at test time with OpenSSL, for TLS servers and trust-store tests.
//
// Writes into `dir`: the test CA (ca.pem, and alone in the directory roots/), a server
// certificate it signed (server.pem, server-key.pem) and one signed by a CA nobody trusts
// (untrusted.pem, untrusted-key.pem). Server names: localhost, db.test, sub.db.test,
// other.test, 127.0.0.1, 0.0.0.0 and ::1. P-256 keys, valid from an hour ago for a day.
// Keys live only in `dir`, which the caller owns (a TempDir). Thread-compatible.
#pragma once

#include <filesystem>

namespace tarnvik::testing {

class TestCertificates {
 public:
  explicit TestCertificates(const std::filesystem::path& dir);
  // True when every file was written.
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

}  // namespace tarnvik::testing
