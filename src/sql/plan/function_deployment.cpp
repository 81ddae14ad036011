/*
 * Finds which catalog functions a job graph calls and copies their records into the graph, and
 * separately checks whether a function's signature can be shipped. The search parses the operator
 * parameters that look like structured JSON once, then walks the parsed values for each candidate
 * function. The signature check works on its own, by trying each type's printed name as a wire
 * type name.
 */
#include "sql/plan/function_deployment.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "json/json.h"
#include "expr/udf_language_registry.h"
#include "sql/catalog/catalog.h"

namespace rivul::sql {

namespace {

using config::JsonValue;

// Whether the value names the function where programs name what they call:
// the "name" of a function call or the "fn" of an aggregate, at any depth.
bool calls(const JsonValue& value, const std::string& function) {
  if (const auto* object = std::get_if<JsonValue::Object>(&value.value)) {
    for (const auto& [key, member] : *object) {
      // The whole string must match: a search for "tax" finds {"name":"tax"} but not
      // {"name":"tax_rate"}. A member that does not match is still descended into, because calls
      // nest inside arguments.
      if ((key == "name" || key == "fn") && member.is<std::string>() && member.get<std::string>() == function) {
        return true;
      }
      if (calls(member, function)) return true;
    }
  } else if (const auto* array = std::get_if<JsonValue::Array>(&value.value)) {
    return std::any_of(array->begin(), array->end(), [&](const JsonValue& e) { return calls(e, function); });
  }
  return false;
}

// The parameters of the graph that hold structured programs, parsed once.
std::vector<JsonValue> parsed_programs(const cluster::JobGraphSpec& graph) {
  std::vector<JsonValue> out;
  for (const auto& op : graph.ops) {
    for (const auto& [key, text] : op.params) {
      // Only text whose first character opens an object or an array is parsed, so a bare word or
      // number is skipped. Text that then fails to parse is dropped without stopping the rest.
      if (text.empty() || (text.front() != '{' && text.front() != '[')) continue;
      try {
        out.push_back(config::parse(text));
      } catch (const std::exception&) {
      }
    }
  }
  return out;
}

}  // namespace

void attach_user_functions(const Catalog& catalog, cluster::JobGraphSpec& graph) {
  std::vector<JsonValue> programs;
  bool parsed = false;
  for (const std::string& name : catalog.list_functions()) {
    const FunctionDef* def = catalog.get_function(name);
    if (def == nullptr || def->name.empty() || (def->module_b64.empty() && def->language != "sql")) continue;
    if (!parsed) {
      programs = parsed_programs(graph);
      parsed = true;
    }
    if (std::none_of(programs.begin(), programs.end(), [&](const JsonValue& p) { return calls(p, def->name); })) {
      continue;
    }
    graph.udfs.push_back({def->name, def->language, def->arg_names, def->arg_types, def->return_type,
                          def->definitions, def->module_b64, def->kind});
  }
}

void check_shippable_signature(const std::vector<std::string>& param_names,
                               const std::vector<std::shared_ptr<columnar::DataType>>& param_types,
                               const std::shared_ptr<columnar::DataType>& return_type) {
  const auto check = [](const std::shared_ptr<columnar::DataType>& type, const std::string& what) {
    const std::string wire = type->ToString();
    try {
      (void)udf_type_from_wire_name(wire);
    } catch (const std::exception&) {
      throw std::runtime_error(what + " has type " + wire +
                               ", which a job cannot carry to its workers; user functions take and return BIGINT, "
                               "INT, DOUBLE, FLOAT or VARCHAR");
    }
  };
  for (std::size_t i = 0; i < param_types.size(); ++i) {
    // A parameter without a name is reported by its position from 1: the second of two types, with
    // one name given, is '2'.
    check(param_types[i], "parameter '" + (i < param_names.size() ? param_names[i] : std::to_string(i + 1)) + "'");
  }
  // A null return type is skipped, but a parameter type must not be null, because the check
  // dereferences it.
  if (return_type) check(return_type, "the return value");
}

}  // namespace rivul::sql
