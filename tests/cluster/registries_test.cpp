/*
 * Checks how the cluster registries resolve names and how keyed records are routed to branches. A
 * registry built over a parent answers from its own entries first and then from the parent, so a
 * job can override an entry without changing what others see. The routing tests follow a value
 * from key extraction or hashing to a key group and on to a branch, against fixed reference
 * numbers. Those numbers act as a contract: a different hash or group formula would send the same
 * key elsewhere.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "cluster/key_extractor_registry.h"
#include "cluster/operator_registry.h"
#include "cluster/runner_registry.h"
#include "cluster/selector_registry.h"
#include "core/key_group.h"
#include "core/string_key_hash.h"
#include "logging/log_buffer.h"
#include "runtime/key_routing.h"

namespace rivul::cluster {
namespace {

TEST(RegistryLookupTest, ParentFallbackAndTypeProbes) {
  OperatorRegistry parent;
  parent.register_source("gen", {"int64", nullptr});
  // The same name with another output channel is a separate entry, not a replacement, as the
  // pointer comparison below shows.
  parent.register_source("gen", {"string", nullptr});
  // The child is given the parent's address, so the parent is declared first and destroyed last.
  OperatorRegistry child(&parent);
  EXPECT_NE(child.find_source("gen", "int64"), nullptr);
  EXPECT_NE(child.find_source("gen", "string"), child.find_source("gen", "int64"));
  EXPECT_EQ(child.find_source("gen", "row"), nullptr);
  EXPECT_TRUE(child.knows_type("gen"));
  // Names match whole; a prefix of a registered name is unknown.
  EXPECT_FALSE(child.knows_type("ge"));

  // A child entry shadows the parent's for lookups through the child only.
  const auto from_parent = child.find_source("gen", "int64");
  child.register_source("gen", {"int64", nullptr});
  EXPECT_NE(child.find_source("gen", "int64"), from_parent);
  EXPECT_EQ(parent.find_source("gen", "int64"), from_parent);

  // A replaced entry stays intact for whoever looked it up before.
  parent.register_operator("op", {"int64", "string", [](const OperatorBuildContext&) { return nullptr; }, nullptr});
  const auto old = parent.find_operator("op", "int64", "string");
  // The null build function marks the new entry, which lets the checks below tell it from the one
  // fetched earlier.
  parent.register_operator("op", {"int64", "string", nullptr, nullptr});
  EXPECT_TRUE(old->build);
  EXPECT_FALSE(parent.find_operator("op", "int64", "string")->build);

  RunnerRegistry runners;
  runners.register_co_operator("co", "row", "string", "row", nullptr);
  runners.register_join("j", "int64", "string", "string", nullptr);
  RunnerRegistry job_runners(&runners);
  // Registered as row then string, yet found with the inputs in either order, and through the
  // parent as well.
  EXPECT_NE(job_runners.find_co_operator("co", "string", "row", "row"), nullptr);
  EXPECT_NE(job_runners.find_co_operator("co", "row", "string", "row"), nullptr);
  EXPECT_NE(job_runners.find_join("j", "int64", "string", "string"), nullptr);
  EXPECT_EQ(job_runners.find_join("j", "string", "int64", "string"), nullptr);  // joins keep their sides
  EXPECT_TRUE(job_runners.has_join_for_type("j"));
  // The per-kind probes do not mix: "co" is known to the registry, but not as a join.
  EXPECT_FALSE(job_runners.has_join_for_type("co"));
  EXPECT_TRUE(job_runners.has_co_operator_for_type("co"));
  EXPECT_TRUE(job_runners.knows_type("co"));
  EXPECT_FALSE(job_runners.knows_type("op"));
}

TEST(RegistryLookupTest, EachReplacementOfAnOwnEntryIsLoggedOnce) {
  // Counts exact messages in the process-wide log buffer. The operator name must stay unique to
  // this test, since replacements logged elsewhere in the process share that buffer.
  auto lines = [] {
    std::size_t n = 0;
    for (const auto& r : LogBuffer::global().tail(4096, "", 0, "registry.replace")) {
      n += r.message == "a operator factory for 'replaced_op' was already registered and has been REPLACED; latest "
                        "registration wins";
    }
    return n;
  };
  OperatorRegistry parent;
  OperatorRegistry child(&parent);
  parent.register_operator("replaced_op", {"int64", "int64", nullptr, nullptr});
  child.register_operator("replaced_op", {"int64", "int64", nullptr, nullptr});  // shadows: not a replacement
  EXPECT_EQ(lines(), 0u);
  parent.register_operator("replaced_op", {"int64", "int64", nullptr, nullptr});
  EXPECT_EQ(lines(), 1u);
  parent.register_operator("replaced_op", {"int64", "int64", nullptr, nullptr});
  EXPECT_EQ(lines(), 2u);
  // The output channel is part of the key, so int64 to string sits beside int64 to int64 and logs
  // nothing.
  parent.register_operator("replaced_op", {"int64", "string", nullptr, nullptr});  // another key
  EXPECT_EQ(lines(), 2u);
}

TEST(SelectorTest, BuiltInSelectorsOfTheProcessWideRegistry) {
  SelectorRegistry job(&SelectorRegistry::default_instance());
  struct Int64Case {
    const char* selector;
    std::int64_t value;
    int branch;
  };
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  // Branches must not be negative, although % in C++ keeps the sign of the dividend: -1 % 3 is -1,
  // and adding 3 gives branch 2. The minimum is -2^63, whose remainder by 3 is -2, hence branch 1.
  // Negating it first would overflow.
  for (const Int64Case& c : std::vector<Int64Case>{{"int64_mod_3", -1, 2},
                                                   {"int64_mod_3", -3, 0},
                                                   {"int64_mod_3", -2, 1},
                                                   {"int64_mod_3", 5, 2},
                                                   {"int64_mod_3", min, 1},
                                                   {"int64_even_odd", -3, 1},
                                                   {"int64_even_odd", min, 0},
                                                   {"int64_mod_2", -3, 1},
                                                   {"int64_mod_2", min, 0},
                                                   {"int64_mod_2", 4, 0}}) {
    const auto selector = job.find_int64(c.selector);
    // Stops the test here, because the next line dereferences the pointer.
    ASSERT_NE(selector, nullptr) << c.selector;
    EXPECT_EQ((*selector)(c.value), c.branch) << c.selector << "(" << c.value << ")";
  }
  const auto parity = job.find_string("string_first_char_parity");
  ASSERT_NE(parity, nullptr);
  // An empty string has no first character and goes to branch 0.
  EXPECT_EQ((*parity)(""), 0);
  EXPECT_EQ((*parity)("a"), 1);
  EXPECT_EQ((*parity)("b"), 0);
  // Byte 0x81 is 129, an odd value, so it takes branch 1. Where char is signed it reads as -127,
  // and a plain remainder would give -1.
  EXPECT_EQ((*parity)(std::string("\x81x")), 1);
  EXPECT_EQ(job.find_int64("string_first_char_parity"), nullptr);  // selectors are per channel
  EXPECT_EQ(job.find_string("nope"), nullptr);
}

TEST(KeyExtractorTest, StringKeyHashReferenceValues) {
  struct Case {
    std::string text;
    std::uint64_t hash;
  };
  for (const Case& c : std::vector<Case>{{"", 0x9ae16a3b2f90404fULL},
                                         {"abc", 0x3a912f483a4ece31ULL},
                                         {"int64", 0x3c5a5ba71a0b6aacULL},
                                         {"identity_int64", 0x2f1999bb22e96e0fULL},
                                         {"string_first_char_parity", 0xd584a859112f8750ULL}}) {
    EXPECT_EQ(string_key_hash(c.text), c.hash) << '"' << c.text << '"';
  }
}

TEST(KeyExtractorTest, IdentityExtractorsParentFallbackAndReplacement) {
  KeyExtractorRegistry job(&KeyExtractorRegistry::default_instance());
  const auto ints = job.find<std::int64_t>("int64", "identity");
  ASSERT_TRUE(ints);
  EXPECT_EQ(ints(-42), -42);
  const auto strings = job.find<std::string>("string", "identity");
  ASSERT_TRUE(strings);
  // The extractor returns the string hash as a signed key. This hash has its top bit set, so the
  // key is negative, and the bits are what must match.
  EXPECT_EQ(strings(""), static_cast<std::int64_t>(0x9ae16a3b2f90404fULL));
  EXPECT_EQ(strings("int64"), static_cast<std::int64_t>(0x3c5a5ba71a0b6aacULL));
  EXPECT_FALSE(job.find<std::int64_t>("int64", "nowhere"));
  // The row-wise identity extractor does not imply a columnar one; the two are looked up
  // separately.
  EXPECT_FALSE(job.find_columnar<std::int64_t>("int64", "identity"));

  // A replacement serves later lookups; a copy taken before keeps the old function.
  job.register_extractor<std::string>("string", "identity", [](const std::string&) { return std::int64_t{7}; });
  EXPECT_EQ(job.find<std::string>("string", "identity")("x"), 7);
  EXPECT_EQ(strings("int64"), static_cast<std::int64_t>(0x3c5a5ba71a0b6aacULL));
  // The override lives in the job's registry only, so the process-wide one still hashes.
  EXPECT_EQ(KeyExtractorRegistry::default_instance().find<std::string>("string", "identity")("int64"),
            static_cast<std::int64_t>(0x3c5a5ba71a0b6aacULL));
}

TEST(KeyGroupTest, ReferenceKeyGroupsAndTheirBranches) {
  struct Case {
    std::int64_t key;
    int group;
  };
  for (const Case& c : std::vector<Case>{{0, 69}, {1, 36}, {2, 7}, {3, 102}, {-1, 61}}) {
    EXPECT_EQ(key_group_of_int64(c.key), c.group) << c.key;
    // With as many branches as key groups, each group maps to the branch of the same number.
    EXPECT_EQ(key_group_target(key_group_of_int64(c.key), 128), static_cast<std::uint32_t>(c.group)) << c.key;
  }
  struct Route {
    std::int64_t key;
    std::uint32_t branches;
    int branch;
  };
  const KeyFn<std::int64_t> identity = [](const std::int64_t& v) { return v; };
  // The branch equals group * branches / 128, rounded down. Key 0 is in group 69: 69 * 2 / 128
  // gives 1 and 69 * 4 / 128 gives 2. Zero branches yields branch 0.
  for (const Route& r : std::vector<Route>{{0, 2, 1}, {-1, 2, 0}, {3, 3, 2}, {0, 4, 2}, {2, 4, 0}, {5, 0, 0}}) {
    EXPECT_EQ(make_hash_selector<std::int64_t>(identity, r.branches)(r.key), r.branch)
        << "key " << r.key << " among " << r.branches;
  }
  // Each branch owns one contiguous run of key groups.
  for (int g = 0; g < 128; ++g) {
    const auto kg = static_cast<std::uint8_t>(g);
    // Three branches cannot share 128 groups evenly, so the runs hold 43, 43 and 42. At the first
    // edge, 42 * 3 = 126 stays below 128 and 43 * 3 = 129 moves on to branch 1.
    EXPECT_EQ(key_group_target(kg, 3), g <= 42 ? 0u : g <= 85 ? 1u : 2u) << g;
    EXPECT_EQ(key_group_target(kg, 2), g <= 63 ? 0u : 1u) << g;
  }
}

}  // namespace
}  // namespace rivul::cluster
