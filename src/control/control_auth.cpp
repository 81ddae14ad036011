/*
 * Signs the opening handshake messages with an HMAC under the shared token and checks such proofs.
 * Signer and checker both rebuild the covered bytes by encoding the message again, so the proof
 * depends on the exact encoding of every field before it. ControlAuthenticator computes the proof
 * first, then tests the clock, and takes its lock only for the record of accepted nonces.
 */
#include "control/control_auth.h"

#include <span>
#include <vector>

#include "core/secret_token.h"
#include "core/sha256.h"

namespace rivul::cluster {

namespace {

// The frame's kind byte and body up to the proof: the message is encoded with
// an empty proof, the last field, and its 4-byte length is cut off again, as
// is the frame's length prefix.
template <typename Msg>
std::vector<std::byte> signed_bytes(MessageKind kind, Msg msg) {
  // msg is a copy, so the caller's proof survives. Clearing it makes the last 4 bytes exactly the
  // empty proof's length prefix, which the cut below relies on.
  msg.auth_proof.clear();
  std::vector<std::byte> frame = encode_frame(kind, msg);
  return std::vector<std::byte>(frame.begin() + 4, frame.end() - 4);
}

std::string proof_of(std::string_view token, std::span<const std::byte> bytes) {
  const Sha256Digest mac = hmac_sha256(std::as_bytes(std::span(token.data(), token.size())), bytes);
  return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

std::string fresh_nonce() {
  std::string nonce(kAuthNonceBytes, '\0');
  fill_random_bytes(std::as_writable_bytes(std::span(nonce.data(), nonce.size())));
  return nonce;
}

// Appending the nonce ties the ack to one Register: the same ack answering another nonce needs
// another proof.
std::vector<std::byte> ack_signed_bytes(const RegisterAckMsg& msg, std::string_view register_nonce) {
  std::vector<std::byte> bytes = signed_bytes(MessageKind::RegisterAck, msg);
  const auto nonce = std::as_bytes(std::span(register_nonce.data(), register_nonce.size()));
  bytes.insert(bytes.end(), nonce.begin(), nonce.end());
  return bytes;
}

template <typename Msg>
bool proof_holds(MessageKind kind, const Msg& msg, std::string_view token) {
  // Computed whatever the presented proof looks like, so a refusal takes as
  // long as an acceptance.
  const std::string expected = proof_of(token, signed_bytes(kind, msg));
  return constant_time_equal(msg.auth_proof, expected);
}

}  // namespace

std::uint64_t unix_seconds_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

void sign_register(RegisterMsg& msg, std::string_view token) {
  // Time and nonce must be set before the proof, which covers both.
  msg.auth_time = unix_seconds_now();
  msg.auth_nonce = fresh_nonce();
  msg.auth_proof = proof_of(token, signed_bytes(MessageKind::Register, msg));
}

void sign_client_hello(ClientHelloMsg& msg, std::string_view token) {
  msg.auth_time = unix_seconds_now();
  msg.auth_nonce = fresh_nonce();
  msg.auth_proof = proof_of(token, signed_bytes(MessageKind::ClientHello, msg));
}

void sign_register_ack(RegisterAckMsg& msg, std::string_view register_nonce, std::string_view token) {
  msg.auth_proof = proof_of(token, ack_signed_bytes(msg, register_nonce));
}

bool register_ack_proof_holds(const RegisterAckMsg& msg, std::string_view register_nonce, std::string_view token) {
  if (token.empty()) return false;
  return constant_time_equal(msg.auth_proof, proof_of(token, ack_signed_bytes(msg, register_nonce)));
}

AuthVerdict ControlAuthenticator::admit(const RegisterMsg& msg, std::uint64_t now_unix) {
  return admit_(msg.auth_time, msg.auth_nonce, proof_holds(MessageKind::Register, msg, token_), now_unix);
}

AuthVerdict ControlAuthenticator::admit(const ClientHelloMsg& msg, std::uint64_t now_unix) {
  return admit_(msg.auth_time, msg.auth_nonce, proof_holds(MessageKind::ClientHello, msg, token_), now_unix);
}

AuthVerdict ControlAuthenticator::admit_(std::uint64_t auth_time, const std::string& nonce, bool proof_ok,
                                         std::uint64_t now_unix) {
  // Refused frames return before the lock and never take up a nonce slot.
  if (!proof_ok || nonce.size() != kAuthNonceBytes) return AuthVerdict::refused;
  const std::uint64_t skew = static_cast<std::uint64_t>(kAuthClockSkew.count());
  // Subtracts the smaller from the larger, as an unsigned difference would otherwise wrap to a
  // huge value.
  const std::uint64_t off = auth_time > now_unix ? auth_time - now_unix : now_unix - auth_time;
  if (off > skew) return AuthVerdict::refused;
  std::lock_guard lock(mutex_);
  const std::uint64_t window = static_cast<std::uint64_t>(kAuthReplayWindow.count());
  // Entries expire from the front, oldest first. With the 601-second window, a nonce accepted at
  // 1000 is kept through 1600 and dropped at 1601; a proof dated 1300, the latest admissible at
  // 1000, also passes the clock test through 1600.
  while (!seen_.empty() && seen_.front().first + window <= now_unix) {
    seen_set_.erase(seen_.front().second);
    seen_.pop_front();
  }
  if (seen_set_.contains(nonce)) return AuthVerdict::refused;
  // Tested after expiry, so aged nonces have already made room, and after the replay test, so a
  // known nonce is refused rather than reported as full.
  if (seen_.size() >= max_nonces_) return AuthVerdict::full;
  // The set answers lookups and the deque keeps the order of expiry; both must change together
  // under the lock.
  seen_set_.insert(nonce);
  seen_.emplace_back(now_unix, nonce);
  return AuthVerdict::admitted;
}

}  // namespace rivul::cluster
