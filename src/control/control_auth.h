#pragma once

// Proof of the cluster token on the control protocol. The token never
// travels: a worker's Register and a client's hello end with a time, a fresh
// nonce and an HMAC-SHA256 under the token of the frame's kind byte and every
// body byte before the proof; the coordinator's RegisterAck ends with an HMAC
// over its own bytes before the proof followed by the Register's nonce, so
// the worker learns that the coordinator holds the token too.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "control/client_messages.h"
#include "control/command_messages.h"
#include "control/worker_messages.h"

namespace rivul::cluster {

inline constexpr std::size_t kAuthNonceBytes = 16;
// A proof dated further than this from the checker's clock is refused.
inline constexpr std::chrono::seconds kAuthClockSkew{300};
// A nonce accepted this recently is refused as a replay. A proof is
// admissible for 2 * kAuthClockSkew (inclusive at both ends), so its nonce
// must be kept longer than that, or the frame could be admitted twice.
inline constexpr std::chrono::seconds kAuthReplayWindow{2 * kAuthClockSkew + std::chrono::seconds(1)};
static_assert(kAuthReplayWindow > 2 * kAuthClockSkew);
// The nonces kept at most. Once that many were accepted within the replay
// window, new handshakes are refused until the oldest age out: forgetting a
// nonce early would let its frame be replayed.
inline constexpr std::size_t kAuthMaxNonces = 65536;

// Stamps the time, a fresh nonce and the proof under `token`.
void sign_register(RegisterMsg& msg, std::string_view token);
void sign_client_hello(ClientHelloMsg& msg, std::string_view token);
// The proof of a RegisterAck answering a Register that carried `register_nonce`.
void sign_register_ack(RegisterAckMsg& msg, std::string_view register_nonce, std::string_view token);

// Whether the ack's proof holds under `token`, compared in constant time.
bool register_ack_proof_holds(const RegisterAckMsg& msg, std::string_view register_nonce, std::string_view token);

enum class AuthVerdict : std::uint8_t {
  admitted,
  refused,  // no proof of the token, or a replay
  full,     // the proof holds, but the replay window holds kAuthMaxNonces nonces already
};

// The coordinator's check of first frames: the proof, the clock and the
// nonces seen. Thread-safe.
class ControlAuthenticator {
 public:
  explicit ControlAuthenticator(std::string token, std::size_t max_nonces = kAuthMaxNonces)
      : token_(std::move(token)), max_nonces_(max_nonces) {}
  ControlAuthenticator(const ControlAuthenticator&) = delete;
  ControlAuthenticator& operator=(const ControlAuthenticator&) = delete;

  // Without a token nothing is checked.
  bool enabled() const noexcept { return !token_.empty(); }

  // Whether the frame proves the token: a proof that matches, a time within
  // kAuthClockSkew of `now_unix` and a nonce not accepted within
  // kAuthReplayWindow. An admitted nonce is remembered.
  AuthVerdict admit(const RegisterMsg& msg, std::uint64_t now_unix);
  AuthVerdict admit(const ClientHelloMsg& msg, std::uint64_t now_unix);

  const std::string& token() const noexcept { return token_; }

 private:
  AuthVerdict admit_(std::uint64_t auth_time, const std::string& nonce, bool proof_holds, std::uint64_t now_unix);

  const std::string token_;
  const std::size_t max_nonces_;
  std::mutex mutex_;
  std::deque<std::pair<std::uint64_t, std::string>> seen_;  // (accepted at, nonce), oldest first
  std::unordered_set<std::string> seen_set_;
};

// Now, in whole Unix seconds.
std::uint64_t unix_seconds_now();

}  // namespace rivul::cluster
