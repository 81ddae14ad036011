/*
 * Constructs each of a job's seven registries from a pointer to the process-wide instance of the
 * same kind, and starts with no plugin library loaded.
 */
#include "plugin/job_bundle.h"

namespace rivul::cluster {

JobBundle::JobBundle()
    : types(&TypeRegistry::default_instance()),
      runners(&RunnerRegistry::default_instance()),
      selectors(&SelectorRegistry::default_instance()),
      key_extractors(&KeyExtractorRegistry::default_instance()),
      side_outputs(&SideOutputAttacherRegistry::default_instance()),
      operators(&OperatorRegistry::default_instance()),
      dag_builders(&DagBuilderRegistry::default_instance()) {}

}  // namespace rivul::cluster
