// Automatic mutual TLS: when Grafana passes its client certificates, the plugin makes a fresh
// self-signed server identity at every start, accepts only clients holding one of Grafana's
// certificates, and announces its own certificate in the handshake line.
//
// The identity lives only in memory and is never stored. Thread-safe (no shared state).
#pragma once

#include <string>
#include <string_view>

#include "host/records/result.h"

namespace tarnvik::serve {

// Every PEM certificate in `pem`, re-encoded as one PEM bundle; text around and between
// them is ignored. Empty when not one certificate can be read.
[[nodiscard]] std::string ReadClientAuthorities(std::string_view pem);

struct ServerIdentity {
  std::string certificatePem;
  std::string privateKeyPem;
  std::string certificateDer;
};

// A new ECDSA P-521 key and a self-signed certificate for "localhost": random 128-bit
// serial, valid from 30 s before now for 262,980 hours, CA, usable for signing, key
// encipherment, key agreement and certificate signing, client then server authentication.
[[nodiscard]] Result<ServerIdentity> MakeServerIdentity();

// Checks that `identity` parses back into a certificate and a matching key, as the TLS
// layer will need them.
[[nodiscard]] Result<void> CheckServerIdentity(const ServerIdentity& identity);

// Standard base64 without the "=" padding, as Grafana reads the certificate field.
[[nodiscard]] std::string Base64NoPadding(std::string_view bytes);

}  // namespace tarnvik::serve
