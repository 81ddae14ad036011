#pragma once

// The WITH options of a table that the engine interprets itself, and the check
// that refuses unknown values and likely misspellings of those keys, and the
// options the engine's own connectors do not read.

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/capabilities/connector_table.h"

namespace rivul::sql {

// Table and model options: keys in byte order.
using PropertyMap = std::map<std::string, std::string, std::less<>>;

struct TableOptionProblem {
  std::string option;   // the key as written
  std::string message;  // "table '<name>': ..."
};

// The seventeen interpreted keys, in the order misspellings are matched,
// with what the connector reference (docs/connectors.md) says of each; and
// their names alone.
std::span<const connectors::ConnectorOption> interpreted_table_option_entries();
const std::vector<std::string>& interpreted_table_options();

// The options of every table that no connector reads (the planner's own and
// those ANALYZE and the views write), and the prefixes of the per-column
// statistics ANALYZE writes ("ndv_", ...).
std::span<const connectors::ConnectorOption> planner_table_options();
std::span<const std::string_view> statistics_option_prefixes();

// Every problem of the options, in key order; empty when acceptable. For a
// connector whose kinds the engine implements (connector_table.h), an option
// that none of them reads is refused, naming the nearest known one, and so is
// the lack of one they need, after the others; options of other connectors
// are theirs.
std::vector<TableOptionProblem> check_table_options(const std::string& table_name,
                                                    const PropertyMap& options);

// The connector name (or alias) nearest to `name`, counting a swap of
// neighbours as one edit; the first of equally near ones.
std::string_view nearest_connector_name(std::string_view name);

// The problems' messages joined by "\n"; empty for no problem.
std::string join_table_option_problems(const std::vector<TableOptionProblem>& problems);

// Whether an option's value is a credential, which a job graph may carry only
// as an env:// reference: a key holding password, passwd, secret, token or
// credential, or ending in api_key, access_key, secret_key, private_key or
// account_key, in any case. Column lists ("..._column", "..._columns") are not.
bool is_credential_option(std::string_view key);

// A state_ttl value in milliseconds ("30s", "15m", "2 Hours", "250"); 0 for
// an empty value. std::invalid_argument for a malformed value.
int64_t parse_retention_ms(const std::string& value);

}  // namespace rivul::sql
