/*
 * Signs handshake messages with a shared token and checks which of them a ControlAuthenticator
 * admits. Signing fills in the nonce, the time and the proof; admit() weighs them against a clock
 * value passed in by the test, so nothing has to wait. Accepted nonces stay in the authenticator,
 * so a check that must not fail as a replay needs a new one.
 */
#include "control/control_auth.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace rivul::cluster {
namespace {

constexpr char kToken[] = "token";

TEST(ControlAuthTest, AProofHoldsOnceWithinTheClockWindow) {
  RegisterMsg reg;
  reg.worker_id = "w";
  reg.data_host = "h";
  sign_register(reg, kToken);
  EXPECT_EQ(reg.auth_nonce.size(), kAuthNonceBytes);
  EXPECT_EQ(reg.auth_proof.size(), 32u);
  EXPECT_EQ(reg.auth_proof.find(kToken), std::string::npos);

  struct Case {
    const char* name;
    std::int64_t clock_offset;  // the checker's clock against the signer's
    bool admitted;
    std::optional<std::int64_t> again_at = std::nullopt;  // the offset at which the frame comes once more
  };
  const Case cases[] = {
      {"300 s ahead", 300, true},
      {"301 s ahead", 301, false},
      {"300 s behind", -300, true},
      {"301 s behind", -301, false},
      // Dated as far ahead as the skew allows, then as far behind: the
      // nonce must still be remembered 600 s after it was accepted.
      {"300 s behind, again 600 s later", -300, true, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, since all cases present the same nonce. In the last one both offsets,
    // -300 and 300, lie inside the clock window, so the second refusal can come from the
    // remembered nonce alone.
    ControlAuthenticator auth(kToken);
    EXPECT_EQ(auth.admit(reg, reg.auth_time + c.clock_offset) == AuthVerdict::admitted, c.admitted);
    if (c.again_at) { EXPECT_EQ(auth.admit(reg, reg.auth_time + *c.again_at), AuthVerdict::refused); }
  }

  ControlAuthenticator auth(kToken);
  EXPECT_EQ(auth.admit(reg, reg.auth_time), AuthVerdict::admitted);
  EXPECT_EQ(auth.admit(reg, reg.auth_time + 10), AuthVerdict::refused) << "a nonce accepted within 600 s is a replay";
  EXPECT_EQ(auth.admit(reg, reg.auth_time + 299), AuthVerdict::refused);
  ControlAuthenticator other("another token");
  EXPECT_EQ(other.admit(reg, reg.auth_time), AuthVerdict::refused) << "another token";
  RegisterMsg bare = reg;
  bare.auth_proof.clear();
  EXPECT_EQ(ControlAuthenticator(kToken).admit(bare, reg.auth_time), AuthVerdict::refused) << "no proof";
}

TEST(ControlAuthTest, AFullReplayWindowRefusesNewHandshakesAndForgetsNoNonce) {
  std::vector<RegisterMsg> regs(3);
  for (std::size_t i = 0; i < regs.size(); ++i) {
    regs[i].worker_id = "w" + std::to_string(i);
    sign_register(regs[i], kToken);
  }
  const std::uint64_t now = regs[0].auth_time;
  // Room for two nonces. The third register is valid but gets full; a replay and a forged proof
  // still get refused, so both checks outrank the one for room.
  ControlAuthenticator auth(kToken, 2);
  EXPECT_EQ(auth.admit(regs[0], now), AuthVerdict::admitted);
  EXPECT_EQ(auth.admit(regs[1], now), AuthVerdict::admitted);
  EXPECT_EQ(auth.admit(regs[2], now), AuthVerdict::full);
  EXPECT_EQ(auth.admit(regs[2], now), AuthVerdict::full) << "a refusal for room remembers nothing";
  EXPECT_EQ(auth.admit(regs[0], now + 1), AuthVerdict::refused) << "a replay stays a replay";
  RegisterMsg forged = regs[2];
  forged.auth_proof.assign(32, 'x');
  EXPECT_EQ(auth.admit(forged, now), AuthVerdict::refused) << "no proof, no word about room";
}

TEST(ControlAuthTest, TheAckProvesTheTokenOverTheRegistersNonce) {
  RegisterAckMsg ack;
  ack.accepted = true;
  sign_register_ack(ack, "nonce-1", kToken);
  EXPECT_TRUE(register_ack_proof_holds(ack, "nonce-1", kToken));
  EXPECT_FALSE(register_ack_proof_holds(ack, "nonce-2", kToken));
  EXPECT_FALSE(register_ack_proof_holds(ack, "nonce-1", "other"));
  // The proof covers the fields of the ack as well as the nonce, so a change after signing breaks
  // it.
  RegisterAckMsg changed = ack;
  changed.epoch = 5;
  EXPECT_FALSE(register_ack_proof_holds(changed, "nonce-1", kToken));

  ClientHelloMsg hello;
  hello.protocol_version = 3;
  sign_client_hello(hello, kToken);
  ControlAuthenticator auth(kToken);
  EXPECT_EQ(auth.admit(hello, hello.auth_time), AuthVerdict::admitted);
  hello.protocol_version = 2;
  // A new authenticator, so the refusal comes from the changed version and not from the nonce
  // admitted above.
  EXPECT_EQ(ControlAuthenticator(kToken).admit(hello, hello.auth_time), AuthVerdict::refused);
}

}  // namespace
}  // namespace rivul::cluster
