/*
 * Checks the 256-byte limit on names, the cut that shortens a long name for display, and the
 * wording of refusals, where an empty string means no objection.
 */
#include "core/names.h"

#include <gtest/gtest.h>

#include <string>

namespace rivul {
namespace {

TEST(NamesTest, TheLengthBoundAndTheShownCut) {
  EXPECT_EQ(name_problem(std::string(256, 'n')), "");
  EXPECT_EQ(name_problem(std::string(257, 'n')), "it is 257 bytes long, and a name may be at most 256");
  EXPECT_EQ(name_problem(""), "") << "whether a name may be empty is the caller's to say";
  EXPECT_EQ(name_problem("a.b.c"), "");

  // 63 bytes and a two-byte character across the cut: the character goes whole.
  const std::string wide = std::string(63, 'n') + "\xc3\xa9" + std::string(10, 'n');
  // Cutting at 64 bytes would keep only the first half of the two-byte character, so 63 bytes
  // remain.
  EXPECT_EQ(shown_name(wide), std::string(63, 'n') + "...");
  EXPECT_EQ(shown_name(std::string(64, 'n')), std::string(64, 'n'));
  EXPECT_EQ(name_refusal("job name", "a/b"), "job name 'a/b' is not a valid name: it holds '/'");
  EXPECT_EQ(name_refusal("job name", "ab"), "");
}

}  // namespace
}  // namespace rivul
