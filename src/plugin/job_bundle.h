#pragma once

// A job's own registries, each layered over the process-wide one, and the
// plugin libraries loaded for the job: what a job's plugins register stays
// with the job, and lookups that miss fall back to the process.

#include <vector>

#include "cluster/dag_builder_registry.h"
#include "cluster/key_extractor_registry.h"
#include "cluster/operator_registry.h"
#include "cluster/runner_registry.h"
#include "cluster/selector_registry.h"
#include "cluster/side_output_attacher_registry.h"
#include "cluster/type_registry.h"
#include "plugin/plugin_loader.h"

namespace rivul::cluster {

struct JobBundle {
  JobBundle();
  JobBundle(const JobBundle&) = delete;
  JobBundle& operator=(const JobBundle&) = delete;

  // Declared first so that it is destroyed last: no registry entry outlives
  // the library whose code it points into.
  std::vector<LoadedPlugin> plugins;
  TypeRegistry types;
  RunnerRegistry runners;
  SelectorRegistry selectors;
  KeyExtractorRegistry key_extractors;
  SideOutputAttacherRegistry side_outputs;
  OperatorRegistry operators;
  DagBuilderRegistry dag_builders;
};

}  // namespace rivul::cluster
