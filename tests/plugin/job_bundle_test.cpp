// A job's own registries over the process-wide ones.

#include "plugin/job_bundle.h"

#include <gtest/gtest.h>

#include "cluster/built_in_factories.h"

namespace rivul::cluster {
namespace {

TEST(JobBundleTest, LookupsFallBackToTheProcessAndRegistrationsStayWithTheirBundle) {
  // The process-wide registry must hold the built-ins before the first lookup, or an empty bundle
  // has nothing to fall back to.
  ensure_built_ins_registered();
  JobBundle first;
  JobBundle second;
  EXPECT_NE(first.operators.find_source("int64_range_source", "int64"), nullptr)
      << "an empty bundle finds the built-ins";

  // Both bundles use one name with different channel types, so a null result for the other
  // bundle's type proves that neither sees the other's entry.
  first.operators.register_sink("bundle_sink", {"int64", nullptr});
  second.operators.register_sink("bundle_sink", {"string", nullptr});
  EXPECT_NE(first.operators.find_sink("bundle_sink", "int64"), nullptr);
  EXPECT_EQ(first.operators.find_sink("bundle_sink", "string"), nullptr);
  EXPECT_NE(second.operators.find_sink("bundle_sink", "string"), nullptr);
  EXPECT_EQ(second.operators.find_sink("bundle_sink", "int64"), nullptr);
  EXPECT_FALSE(OperatorRegistry::default_instance().knows_type("bundle_sink")) << "the process is unchanged";
}

}  // namespace
}  // namespace rivul::cluster
