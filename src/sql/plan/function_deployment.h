#pragma once

// User functions travel with the jobs that call them: a job graph carries the
// catalog's record of every persisted function its operators call by name, so
// a worker can register it before it builds the job. Their types travel as
// wire type names, so a signature only of such types is accepted.

#include <memory>
#include <string>
#include <vector>

#include "cluster/job_graph.h"
#include "columnar/type.h"

namespace rivul::sql {

class Catalog;

// Appends to the graph, in catalog order and each once, the persisted
// functions (SQL-bodied or carrying a module) that an operator calls: a
// parameter holding a value program or aggregate list that names the
// function exactly. A name inside another text is no call.
void attach_user_functions(const Catalog& catalog, cluster::JobGraphSpec& graph);

// Refuses (std::runtime_error) an argument or return type that has no wire
// type name, naming the parameter and the types that can travel.
void check_shippable_signature(const std::vector<std::string>& param_names,
                               const std::vector<std::shared_ptr<columnar::DataType>>& param_types,
                               const std::shared_ptr<columnar::DataType>& return_type);

}  // namespace rivul::sql
