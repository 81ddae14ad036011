#include "control/control_auth.h"

#include <gtest/gtest.h>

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
  };
  const Case cases[] = {
      {"300 s ahead", 300, true},
      {"301 s ahead", 301, false},
      {"300 s behind", -300, true},
      {"301 s behind", -301, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControlAuthenticator auth(kToken);
    EXPECT_EQ(auth.admit(reg, reg.auth_time + c.clock_offset), c.admitted);
  }

  ControlAuthenticator auth(kToken);
  EXPECT_TRUE(auth.admit(reg, reg.auth_time));
  EXPECT_FALSE(auth.admit(reg, reg.auth_time + 10)) << "a nonce accepted within 600 s is a replay";
  EXPECT_FALSE(auth.admit(reg, reg.auth_time + 599));
  ControlAuthenticator other("another token");
  EXPECT_FALSE(other.admit(reg, reg.auth_time)) << "another token";
  RegisterMsg bare = reg;
  bare.auth_proof.clear();
  EXPECT_FALSE(ControlAuthenticator(kToken).admit(bare, reg.auth_time)) << "no proof";
}

TEST(ControlAuthTest, TheAckProvesTheTokenOverTheRegistersNonce) {
  RegisterAckMsg ack;
  ack.accepted = true;
  sign_register_ack(ack, "nonce-1", kToken);
  EXPECT_TRUE(register_ack_proof_holds(ack, "nonce-1", kToken));
  EXPECT_FALSE(register_ack_proof_holds(ack, "nonce-2", kToken));
  EXPECT_FALSE(register_ack_proof_holds(ack, "nonce-1", "other"));
  RegisterAckMsg changed = ack;
  changed.epoch = 5;
  EXPECT_FALSE(register_ack_proof_holds(changed, "nonce-1", kToken));

  ClientHelloMsg hello;
  hello.protocol_version = 3;
  sign_client_hello(hello, kToken);
  ControlAuthenticator auth(kToken);
  EXPECT_TRUE(auth.admit(hello, hello.auth_time));
  hello.protocol_version = 2;
  EXPECT_FALSE(ControlAuthenticator(kToken).admit(hello, hello.auth_time));
}

}  // namespace
}  // namespace rivul::cluster
