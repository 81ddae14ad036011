#include <gtest/gtest.h>

#include "cluster/operator_registry.h"
#include "cluster/runner_registry.h"

namespace rivul::cluster {
namespace {

TEST(RegistryLookupTest, ParentFallbackAndTypeProbes) {
  OperatorRegistry parent;
  parent.register_source("gen", {"int64", nullptr});
  parent.register_source("gen", {"string", nullptr});
  OperatorRegistry child(&parent);
  EXPECT_NE(child.find_source("gen", "int64"), nullptr);
  EXPECT_NE(child.find_source("gen", "string"), child.find_source("gen", "int64"));
  EXPECT_EQ(child.find_source("gen", "row"), nullptr);
  EXPECT_TRUE(child.knows_type("gen"));
  EXPECT_FALSE(child.knows_type("ge"));

  // A child entry shadows the parent's for lookups through the child only.
  const auto from_parent = child.find_source("gen", "int64");
  child.register_source("gen", {"int64", nullptr});
  EXPECT_NE(child.find_source("gen", "int64"), from_parent);
  EXPECT_EQ(parent.find_source("gen", "int64"), from_parent);

  // A replaced entry stays intact for whoever looked it up before.
  parent.register_operator("op", {"int64", "string", [](const OperatorBuildContext&) { return nullptr; }, nullptr});
  const auto old = parent.find_operator("op", "int64", "string");
  parent.register_operator("op", {"int64", "string", nullptr, nullptr});
  EXPECT_TRUE(old->build);
  EXPECT_FALSE(parent.find_operator("op", "int64", "string")->build);

  RunnerRegistry runners;
  runners.register_co_operator("co", "row", "string", "row", nullptr);
  runners.register_join("j", "int64", "string", "string", nullptr);
  RunnerRegistry job_runners(&runners);
  EXPECT_NE(job_runners.find_co_operator("co", "string", "row", "row"), nullptr);
  EXPECT_NE(job_runners.find_co_operator("co", "row", "string", "row"), nullptr);
  EXPECT_NE(job_runners.find_join("j", "int64", "string", "string"), nullptr);
  EXPECT_EQ(job_runners.find_join("j", "string", "int64", "string"), nullptr);  // joins keep their sides
  EXPECT_TRUE(job_runners.has_join_for_type("j"));
  EXPECT_FALSE(job_runners.has_join_for_type("co"));
  EXPECT_TRUE(job_runners.has_co_operator_for_type("co"));
  EXPECT_TRUE(job_runners.knows_type("co"));
  EXPECT_FALSE(job_runners.knows_type("op"));
}

}  // namespace
}  // namespace rivul::cluster
