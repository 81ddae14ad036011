/*
 * Checks how checkpoint files are protected, from the bottom up: the CRC-32C routines, the text
 * sidecar that records a payload's size and checksum, the file writer that replaces a target by
 * rename, and the verification that combines them into a status. Files are really written to
 * scratch directories and then damaged on purpose. Later tests build on earlier parts: publish
 * writes a payload and its sidecar, verify_checkpoint judges the pair, and
 * latest_valid_checkpoint_in picks the highest checkpoint that passes. Environment switches are
 * set through scoped variables for each case.
 */
#include "state/checkpoint_integrity.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "state/crc32c.h"
#include "core/durable_file_write.h"
#include "support/scratch.h"

namespace rivul::state {
namespace {

using rivul::testing::bytes_of;
using rivul::testing::names_in;
using rivul::testing::read_file;
using rivul::testing::ScopedEnv;
using rivul::testing::ScratchDir;
using rivul::testing::write_file;

// Calls the table version directly, so it is covered also on processors where crc32c could use the
// hardware.
std::uint32_t crc_table(std::string_view s) { return detail::crc32c_extend_table(0, s.data(), s.size()); }

TEST(Crc32cTest, CheckValuesFromEveryImplementation) {
  struct Case {
    std::string_view text;
    std::uint32_t crc;
  };
  // The value for "123456789" is the published check value of CRC-32C, so the routines are held to
  // the standard and not just to each other. The one for "abc" returns in the sidecar tests below.
  const std::vector<Case> cases = {{"", 0}, {"123456789", 0xE3069283u}, {"abc", 910901175u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(crc32c(c.text.data(), c.text.size()), c.crc);
    EXPECT_EQ(crc_table(c.text), c.crc);
    if (detail::crc32c_hardware_available()) {
      EXPECT_EQ(detail::crc32c_extend_hardware(0, c.text.data(), c.text.size()), c.crc);
    }
  }
}

TEST(Crc32cTest, HardwareAndTableAgreeAtEveryLengthAndAlignment) {
  if (!detail::crc32c_hardware_available()) GTEST_SKIP() << "no SSE4.2 on this processor";
  // A fixed seed gives the same bytes on each run, so a mismatch can be repeated.
  std::mt19937 rng(11);
  std::vector<unsigned char> buf(300);
  for (auto& b : buf) b = static_cast<unsigned char>(rng());
  for (std::size_t offset = 0; offset < 9; ++offset) {
    // Offsets 0 to 8 cover each alignment within an eight-byte word. Lengths rise by 7, for offset
    // 0 from 0 to 294; as 7 and 8 share no factor, each possible remainder of trailing bytes still
    // occurs.
    for (std::size_t len = 0; len + offset <= buf.size(); len += 7) {
      const auto* p = buf.data() + offset;
      ASSERT_EQ(detail::crc32c_extend_hardware(0, p, len), detail::crc32c_extend_table(0, p, len))
          << offset << " " << len;
    }
  }
  // Continuing a CRC equals computing it over the concatenation.
  const std::uint32_t head = crc32c(buf.data(), 101);
  EXPECT_EQ(crc32c_extend(head, buf.data() + 101, 199), crc32c(buf.data(), 300));
}

// The four lines take 24, 16, 16 and 25 bytes with their newlines, 81 in all. The format version
// isn't set here, so its default of 1 is checked along with them.
TEST(CheckpointMetaTest, SerialisesTheWorkedExampleTo81Bytes) {
  CheckpointMeta m;
  m.checkpoint_id = 7;
  m.payload_bytes = 3;
  m.payload_crc32c = crc32c("abc", 3);
  const std::string text = m.serialise();
  EXPECT_EQ(text, "rivul_checkpoint_meta=1\ncheckpoint_id=7\npayload_bytes=3\npayload_crc32c=910901175\n");
  EXPECT_EQ(text.size(), 81u);

  // Starts from zeros, so a field that parse failed to fill would show.
  CheckpointMeta back{0, 0, 0, 0};
  ASSERT_TRUE(CheckpointMeta::parse(text, back));
  EXPECT_EQ(back.format_version, 1u);
  EXPECT_EQ(back.checkpoint_id, 7u);
  EXPECT_EQ(back.payload_bytes, 3u);
  EXPECT_EQ(back.payload_crc32c, 910901175u);
}

// Parsing goes line by line and fills fields as it meets them. It accepts a missing final newline,
// carriage returns, unknown lines, leading spaces and text after the digits, and a repeated key
// takes its last value. It refuses an empty value, one without digits and one past 64 bits.
TEST(CheckpointMetaTest, ParseCases) {
  struct Case {
    std::string text;
    bool ok;
    std::uint64_t bytes;  // payload_bytes after parsing (starting from 99)
  };
  const std::vector<Case> cases = {
      {"", false, 99},
      {"rivul_checkpoint_meta=1", true, 99},
      {"checkpoint_id=1\npayload_bytes=5\n", false, 5},  // not a sidecar without its key
      {"rivul_checkpoint_meta=1\r\npayload_bytes=12\r\nnoise\nother=x\n", true, 12},
      {"rivul_checkpoint_meta=1\npayload_bytes=\n", false, 99},
      {"rivul_checkpoint_meta=1\npayload_bytes=abc\n", false, 99},
      {"rivul_checkpoint_meta=1\npayload_bytes=18446744073709551616\n", false, 99},
      {"rivul_checkpoint_meta=1\npayload_bytes=  42tail\npayload_bytes=43\n", true, 43},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CheckpointMeta m;
    // A start value that no input contains shows whether the field was written. In the third case
    // parsing fails and the field is 5 all the same, so the output must not be used after a false
    // result.
    m.payload_bytes = 99;
    EXPECT_EQ(CheckpointMeta::parse(c.text, m), c.ok);
    EXPECT_EQ(m.payload_bytes, c.bytes);
  }
  CheckpointMeta m;
  // 4294967298 is 2^32 + 2 and 4294967297 is 2^32 + 1. Both fit the 64-bit number parser and are
  // then cut to their low 32 bits, 2 and 1.
  ASSERT_TRUE(CheckpointMeta::parse("rivul_checkpoint_meta=4294967298\npayload_crc32c=4294967297", m));
  EXPECT_EQ(m.format_version, 2u);  // low 32 bits
  EXPECT_EQ(m.payload_crc32c, 1u);
}

TEST(DurableWriteTest, ReplacesTheTargetAndLeavesNoTemporary) {
  ScratchDir dir;
  const auto target = dir / "key";
  durable_write_file(target, std::string_view("first"));
  durable_write_file(target, std::span<const std::byte>(bytes_of("second!")));
  EXPECT_EQ(read_file(target), "second!");
  // A null pointer with size 0 is valid input and produces an empty file. The second path is the
  // temporary, chosen by the caller here.
  detail::write_fsync_rename(dir / "empty", dir / "empty.part.0", nullptr, 0);
  EXPECT_EQ(read_file(dir / "empty"), "");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"empty", "key"}));

  // The process id in the name keeps writers in different processes apart. What follows the last
  // dot isn't fixed here.
  const std::string tmp = detail::temporary_path_for(target).native();
  EXPECT_EQ(tmp.rfind(target.native() + ".tmp." + std::to_string(::getpid()) + ".", 0), 0u) << tmp;
}

TEST(DurableWriteTest, FilesAreOwnerOnly) {
  ScratchDir dir;
  const auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // The mask keeps the permission and special mode bits and drops the file type.
    return st.st_mode & 07777;
  };
  durable_write_file(dir / "fresh", std::string_view("x"));
  EXPECT_EQ(mode_of(dir / "fresh"), 0600u);
  // A world-readable temporary left by an earlier crash does not pass its mode on.
  write_file(dir / "catalog.json.tmp", "stale");
  // Set explicitly, because the mode write_file leaves depends on the umask.
  ASSERT_EQ(::chmod((dir / "catalog.json.tmp").c_str(), 0644), 0);
  detail::write_fsync_rename(dir / "catalog.json", dir / "catalog.json.tmp", nullptr, 0);
  EXPECT_EQ(mode_of(dir / "catalog.json"), 0600u);
  detail::write_string_fsync_rename(dir / "meta", "y");
  EXPECT_EQ(mode_of(dir / "meta"), 0600u);
}

// Only the exact texts "0" and "false" turn flushing off. Unset, empty and anything else, "FALSE"
// included, leave it on, so a mistyped value errs towards durable writes.
TEST(DurableWriteTest, FsyncSwitch) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true}, {"0", false}, {"false", false}, {"FALSE", true}, {"", true}, {"1", true}, {"no", true}};
  for (const auto& [value, on] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    ScopedEnv env("RIVUL_STATE_FSYNC", value);
    EXPECT_EQ(state_fsync_enabled(), on);
    ScratchDir dir;
    durable_write_file(dir / "f", std::string_view("x"));  // works either way
    EXPECT_EQ(read_file(dir / "f"), "x");
  }
}

TEST(DurableWriteTest, FailuresNameTheFileAndLeaveTheTargetAlone) {
  ScratchDir dir;
  try {
    // The temporary is created beside the target, so a missing directory already shows when it is
    // opened, and the message carries the temporary's name.
    durable_write_file(dir / "no-such-dir" / "f", std::string_view("x"));
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("durable_write: cannot open " + (dir / "no-such-dir" / "f").native() + ".tmp.", 0), 0u)
        << what;
    EXPECT_NE(what.find("No such file or directory"), std::string::npos) << what;
  }

  // The target is a non-empty directory: the rename fails, the temporary stays.
  std::filesystem::create_directories(dir / "busy" / "inner");
  try {
    detail::write_fsync_rename(dir / "busy", dir / "busy.part.3", nullptr, 0);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("durable_write: rename to " + (dir / "busy").native() + " failed: ", 0), 0u)
        << e.what();
  }
  // The written data stays under the temporary name after a failed rename, and the directory in
  // the way keeps its content.
  EXPECT_TRUE(std::filesystem::exists(dir / "busy.part.3"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "busy" / "inner"));
}

// Each call writes its own temporary and renames it over the target, so a reader finds one whole
// version. Contents that differ in letter and length make a mixed or cut file visible.
TEST(DurableWriteTest, ConcurrentWritersOfOneTargetBothSucceed) {
  ScopedEnv no_fsync("RIVUL_STATE_FSYNC", "0");
  ScratchDir dir;
  const auto target = dir / "marker";
  const std::string a(5000, 'a'), b(7000, 'b');
  for (int round = 0; round < 8; ++round) {
    std::thread ta([&] { detail::write_string_fsync_rename(target, a); });
    std::thread tb([&] { detail::write_string_fsync_rename(target, b); });
    ta.join();
    tb.join();
    const std::string got = read_file(target);
    ASSERT_TRUE(got == a || got == b);
  }
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"marker"}));
}

// A published checkpoint: payload then sidecar, as the backends write them.
void publish(const std::filesystem::path& payload, std::uint64_t id, std::string_view bytes) {
  const auto b = bytes_of(bytes);
  durable_write_file(payload, std::span<const std::byte>(b));
  // Written last, so an interruption between the two steps leaves a payload without a sidecar,
  // which verification reports as incomplete.
  write_checkpoint_meta(payload, id, b.data(), b.size());
}

// The cases show the order of the checks. A sidecar has to parse and have a known version before
// size and checksum count; a differing size is incomplete, while the right size with a wrong
// checksum is corrupt.
TEST(VerifyCheckpointTest, StatusesAndMessages) {
  ScopedEnv no_fsync("RIVUL_STATE_FSYNC", "0");
  ScratchDir dir;
  const auto p = dir / "checkpoint-5.snap";
  const std::string s = (dir / "checkpoint-5.snap.meta").native();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    CheckpointStatus status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"valid", [&] { publish(p, 5, "abc"); }, CheckpointStatus::valid, ""},
      {"missing", [] {}, CheckpointStatus::missing, "no payload at " + p.native()},
      {"no sidecar", [&] { write_file(p, "abc"); }, CheckpointStatus::incomplete,
       "no integrity sidecar beside " + p.native() +
           " - the checkpoint was never published (or predates integrity metadata)"},
      {"shorter than declared",
       [&] {
         // The sidecar of the four-byte payload stays in place while the payload is cut to three,
         // as after a partial write.
         publish(p, 5, "abcd");
         write_file(p, "abc");
       },
       CheckpointStatus::incomplete, p.native() + " is 3 bytes, sidecar declares 4"},
      {"flipped byte",
       [&] {
         publish(p, 5, "abc");
         write_file(p, "abd");
       },
       CheckpointStatus::corrupt,
       p.native() + " checksum mismatch: computed " + std::to_string(crc32c("abd", 3)) +
           ", sidecar declares 910901175"},
      {"newer sidecar",
       [&] {
         write_file(p, "abc");
         // This sidecar has no checksum line, yet the result is unsupported and not a mismatch:
         // the version decides before the other fields are looked at.
         write_file(s, "rivul_checkpoint_meta=2\npayload_bytes=3\n");
       },
       CheckpointStatus::unsupported, "sidecar " + s + " is format version 2; this build understands up to 1"},
      {"sidecar without its key",
       [&] {
         write_file(p, "abc");
         write_file(s, "payload_bytes=3\n");
       },
       CheckpointStatus::corrupt, "unparseable sidecar " + s},
      {"empty payload", [&] { publish(p, 5, ""); }, CheckpointStatus::valid, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty place. Removing a file that isn't there is no error, which
    // the first pass relies on.
    std::filesystem::remove(p);
    std::filesystem::remove(s);
    c.arrange();
    const VerifyResult r = verify_checkpoint(p);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.message, c.message);
    std::vector<std::byte> bytes;
    // The second overload must reach the same verdict and also hands out the payload it read. Its
    // bytes are compared only for valid files.
    EXPECT_EQ(verify_checkpoint(p, bytes).status, c.status);
    if (c.status == CheckpointStatus::valid) {
      EXPECT_EQ(bytes, bytes_of(read_file(p)));
    }
  }
}

TEST(VerifyCheckpointTest, ErrorTextAndStatusNames) {
  const CheckpointIntegrityError e(CheckpointStatus::corrupt, "x is bad");
  EXPECT_STREQ(e.what(), "checkpoint corrupt: x is bad");
  EXPECT_EQ(e.status(), CheckpointStatus::corrupt);
  EXPECT_STREQ(checkpoint_status_name(CheckpointStatus::unsupported), "unsupported");
  // A value outside the enumeration gives "?", so a status can be printed whatever it holds.
  EXPECT_STREQ(checkpoint_status_name(static_cast<CheckpointStatus>(9)), "?");
}

// Status and message both take part in the decision. The first two results are both incomplete and
// differ only in their text, and the third has a similar text under another status. An empty, "0"
// or "false" setting allows nothing.
TEST(VerifyCheckpointTest, OnlyAMissingSidecarMayBeAllowed) {
  const VerifyResult no_sidecar{CheckpointStatus::incomplete, "no integrity sidecar beside /x"};
  const VerifyResult short_file{CheckpointStatus::incomplete, "/x is 3 bytes, sidecar declares 4"};
  const VerifyResult corrupt{CheckpointStatus::corrupt, "no integrity sidecar"};
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false}, {"", false}, {"0", false}, {"false", false}, {"1", true}, {"yes", true}};
  for (const auto& [value, allowed] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    ScopedEnv env("RIVUL_ALLOW_UNVERIFIED_CHECKPOINTS", value);
    EXPECT_EQ(unverified_checkpoints_allowed(no_sidecar), allowed);
    EXPECT_FALSE(unverified_checkpoints_allowed(short_file));
    EXPECT_FALSE(unverified_checkpoints_allowed(corrupt));
  }
}

TEST(VerifyCheckpointTest, RetryBudgetFromTheEnvironment) {
  // Leading spaces are skipped and text after the digits is ignored, so "2500ms" gives 2500. An
  // explicit 0 is kept. Without digits, or when the number overflows, the default of 15000
  // applies.
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases = {
      {std::nullopt, 15000}, {"", 15000},   {"abc", 15000}, {"2500ms", 2500},
      {" 7", 7},             {"0", 0},      {"99999999999999999999", 15000}};
  for (const auto& [value, ms] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    ScopedEnv env("RIVUL_RESTORE_VERIFY_RETRY_MS", value);
    EXPECT_EQ(restore_verify_retry_ms(), ms);
  }
}

TEST(VerifyCheckpointTest, LatestValidCheckpointSkipsDamageAndForeignNames) {
  ScopedEnv no_fsync("RIVUL_STATE_FSYNC", "0");
  ScratchDir dir;
  EXPECT_EQ(latest_valid_checkpoint_in(dir.path(), 0), std::nullopt);
  EXPECT_EQ(latest_valid_checkpoint_in(dir / "absent", 0), std::nullopt);
  publish(dir / "checkpoint-3.snap", 3, "three");
  publish(dir / "checkpoint-5.snap", 5, "five");
  publish(dir / "checkpoint-9.snap", 9, "nine");
  // The new content is as long as the old, so only the checksum shows that checkpoint 9 is
  // damaged.
  write_file(dir / "checkpoint-9.snap", "NINE");  // corrupt
  // None of these is a checkpoint name: they have an extra suffix, no digits, a letter among the
  // digits, or a number too large for 64 bits.
  for (const char* name : {"checkpoint-12.snap.part.0", "checkpoint-.snap", "checkpoint-1x.snap",
                           "checkpoint-40.snap.meta", "checkpoint-99999999999999999999.snap"})
    write_file(dir / name, "junk");
  // The name is well formed and its id the highest, but it is a directory and has no payload to
  // verify.
  std::filesystem::create_directory(dir / "checkpoint-50.snap");
  // With 0 there is no upper limit: 50 is a directory and 9 is damaged, so 5 is the answer. A
  // limit of 4 leaves 3, and a limit of 2 leaves nothing.
  EXPECT_EQ(latest_valid_checkpoint_in(dir.path(), 0), 5u);
  EXPECT_EQ(latest_valid_checkpoint_in(dir.path(), 4), 3u);
  EXPECT_EQ(latest_valid_checkpoint_in(dir.path(), 2), std::nullopt);
}

}  // namespace
}  // namespace rivul::state
