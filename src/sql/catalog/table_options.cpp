/*
 * Checks the WITH options of a table and holds the option names, closed value sets and numeric
 * ranges that the checks use. check_table_options takes each option through the checks that fit
 * its key, then looks for what the connector requires, and returns its findings instead of
 * throwing, so one statement can report several at once. Wrong names are matched to known ones by
 * edit distance. The state_ttl parser throws, and the checker turns its exception into a problem
 * like the others. The only state is constant tables, some of them built on first use.
 */
#include "sql/catalog/table_options.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>

#include "connectors/capabilities/capability.h"
#include "connectors/capabilities/connector_table.h"
#include "core/leading_int64.h"

namespace rivul::sql {

namespace {

// An option that takes one of a fixed set of values. The values are compared exactly, case
// included, and are listed in the message in this order.
struct ClosedDomain {
  std::string name;
  std::vector<std::string> values;
  std::string note;  // empty: the default note
};

constexpr std::string_view kDefaultNote =
    "An unrecognised value is ignored, so the table would silently behave as if the option had "
    "not been set.";

// check_table_options looks here only for keys in interpreted_table_options, so a domain added for
// another key would have no effect.
const std::vector<ClosedDomain>& closed_domains() {
  // Static and constant, so the pointers find_domain returns stay valid after the call.
  static const std::vector<ClosedDomain> domains = {
      {"mode", {"append", "upsert", "cdc"}, ""},
      {"state_ttl_domain", {"event_time", "processing_time"}, ""},
      {"changelog", {"true", "false"}, ""},
      {"columnar_decode", {"true", "false"}, ""},
      {"insert_format", {"native", "jsoneachrow"}, ""},
      {"json_non_finite",
       {"null", "string"},
       "It decides how a sink that writes JSON writes NaN and the infinities: 'null' as null, "
       "'string' as \"NaN\", \"Infinity\" and \"-Infinity\"."},
  };
  return domains;
}

const ClosedDomain* find_domain(std::string_view key) {
  for (const auto& d : closed_domains()) {
    if (d.name == key) return &d;
  }
  return nullptr;
}

// The edit distance of a and b, or max + 1 as soon as it must exceed max.
// Inserting, deleting or replacing a character costs 1; swapping two
// neighbours costs 1 with `transpositions`, else 2 (two replacements).
std::size_t bounded_distance(std::string_view a, std::string_view b, std::size_t max, bool transpositions = false) {
  // Three rows of the usual table are enough: before is row i - 2, prev is row i - 1 and cur is
  // row i. before is read only for swaps. 'moed' against 'mode' costs 1 with transpositions and 2
  // without.
  std::vector<std::size_t> before(b.size() + 1), prev(b.size() + 1), cur(b.size() + 1);
  // Row 0: making the first j characters of b out of nothing takes j insertions.
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    std::size_t row_min = cur[0];
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
      // The last two characters match crosswise, so one swap is added to the cost before both
      // pairs, two rows and two columns back. The tests on i and j keep the indices in range.
      if (transpositions && i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        cur[j] = std::min(cur[j], before[j - 2] + 1);
      }
      row_min = std::min(row_min, cur[j]);
    }
    // Later rows cannot fall below the minimum of this one, so the answer is settled. With max at
    // the largest size_t the test cannot hold, so max + 1 does not wrap there.
    if (row_min > max) return max + 1;
    // The two swaps move each row one step back and leave the oldest in cur, to be overwritten by
    // the next round.
    std::swap(before, prev);
    std::swap(prev, cur);
  }
  // This can exceed max when the row still had a smaller cell, so callers compare with their limit
  // instead of testing for max + 1.
  return prev[b.size()];
}

const std::string* likely_misspelling(std::string_view key) {
  for (const auto& candidate : interpreted_table_options()) {
    // Short names allow one edit, since two would join names that have little in common. Swaps
    // count as two here, so 'moed' is not matched to 'mode'; with an engine connector,
    // nearest_option can still suggest it.
    const std::size_t allowed = candidate.size() < 12 ? 1 : 2;
    // The sizes are unsigned, so the smaller is taken from the larger. The difference is a lower
    // bound of the distance and rules out candidates without computing it.
    const std::size_t diff = key.size() > candidate.size() ? key.size() - candidate.size()
                                                           : candidate.size() - key.size();
    if (diff > allowed) continue;
    if (bounded_distance(key, candidate, allowed) <= allowed) return &candidate;
  }
  return nullptr;
}

// Options of every table that no connector reads: the planner's own, what
// ANALYZE writes (row_count, and per column ndv_, nulls_, hist_, mcv_), and
// those a view keeps on its table.
constexpr connectors::ConnectorOption kPlannerOptions[] = {
    {"idle_timeout_ms", "0 (never)",
     "with event_time_column: after this many milliseconds without a row the source no longer holds the "
     "watermark back"},
    {"allowed_lateness_ms", "0",
     "a window of GROUP BY TUMBLE, HOP, CUMULATE or SESSION over the table still takes rows until the watermark "
     "passes its end by this much, and gives its row then"},
    {"row_count", {}, "the row count ANALYZE found, which the optimiser's estimates use"},
    {"view_kind", {}, "written by CREATE VIEW and CREATE MATERIALIZED VIEW: 'logical' or 'materialized'"},
    {"definition_sql", {}, "written by CREATE MATERIALIZED VIEW: the view's query, for REFRESH"},
    {"refresh_arm", {}, "written by CREATE MATERIALIZED VIEW with a freshness period: 'full'"},
    {"freshness_ms", {},
     "written by CREATE MATERIALIZED VIEW: the freshness period in milliseconds, which nothing reads"},
};
constexpr std::string_view kStatisticsPrefixes[] = {"ndv_", "nulls_", "hist_", "mcv_"};

// Whether the engine's kinds of the connector read the option.
bool connector_reads(const connectors::ConnectorRow& row, std::string_view key) {
  return std::any_of(row.options.begin(), row.options.end(),
                     [key](const connectors::ConnectorOption& option) { return option.name == key; });
}

bool is_table_option(std::string_view key, const connectors::ConnectorRow& row) {
  const auto& keys = interpreted_table_options();
  if (std::find(keys.begin(), keys.end(), key) != keys.end()) return true;
  for (const connectors::ConnectorOption& option : kPlannerOptions) {
    if (option.name == key) return true;
  }
  for (std::string_view prefix : kStatisticsPrefixes) {
    // A column name has to follow the prefix: 'ndv_id' is an option, a bare 'ndv_' is not.
    if (key.size() > prefix.size() && key.starts_with(prefix)) return true;
  }
  return connector_reads(row, key);
}

// The known option nearest to key, counting a swap of neighbours as one edit;
// the first of equally near ones.
std::string_view nearest_option(std::string_view key, const connectors::ConnectorRow& row) {
  std::string_view best;
  std::size_t best_distance = std::numeric_limits<std::size_t>::max();
  const auto consider = [&](std::string_view candidate) {
    // The best distance so far is the bound, so later candidates are given up early. It starts at
    // the largest value, which lets the first candidate be measured in full.
    const std::size_t d = bounded_distance(key, candidate, best_distance, true);
    if (d < best_distance) {
      best = candidate;
      best_distance = d;
    }
  };
  for (const auto& k : interpreted_table_options()) consider(k);
  for (const connectors::ConnectorOption& option : kPlannerOptions) consider(option.name);
  for (const connectors::ConnectorOption& option : row.options) consider(option.name);
  return best;
}

// The engine's own connector the options name, whose options are checked;
// null for a connector a plugin adds, or none.
const connectors::ConnectorRow* checked_connector(const PropertyMap& options) {
  const auto it = options.find("connector");
  if (it == options.end()) return nullptr;
  const connectors::ConnectorRow* row = connectors::find_connector(it->second);
  // A null result switches off the connector-specific checks of check_table_options, so an option
  // that only a plugin knows is not reported as unknown for its connector.
  return row != nullptr && row->engine_kinds ? row : nullptr;
}

// Options whose values are counts: read whole, in range, where they are
// declared. `connector`: an option of the engine's connectors, checked where
// the table's connector reads it; otherwise the planner's, checked on every
// table.
struct NumericOption {
  std::string_view name;
  // Both ends are allowed values.
  std::int64_t min;
  std::int64_t max;
  bool connector;
};
constexpr std::int64_t kMaxCount = std::numeric_limits<std::int64_t>::max();
// The sizes must be at least 1, while the delays and the timeout may be 0. An option added here is
// checked without further code.
constexpr NumericOption kNumericOptions[] = {
    {"batch_size", 1, kMaxCount, true},          {"max_line_bytes", 1, kMaxCount, true},
    {"coordinator_port", 1, 65535, true},        {"watermark_delay_ms", 0, kMaxCount, false},
    {"idle_timeout_ms", 0, kMaxCount, false},    {"allowed_lateness_ms", 0, kMaxCount, false},
};

const NumericOption* numeric_option(std::string_view key, const connectors::ConnectorRow* connector) {
  for (const NumericOption& o : kNumericOptions) {
    if (o.name != key) continue;
    if (!o.connector) return &o;
    // When the table's connector does not read the option, its value is not checked as a number.
    // On an engine connector the name itself is then reported as unknown.
    return connector != nullptr && connector_reads(*connector, key) ? &o : nullptr;
  }
  return nullptr;
}

bool listed(std::span<const std::string_view> list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// "'a', 'b' and 'c'".
std::string quoted_list(std::span<const std::string_view> names, std::string_view last_join) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? std::string(last_join) : std::string(", ");
    out.append("'").append(names[i]).append("'");
  }
  return out;
}

constexpr std::string_view kJsonOnly[] = {"json"};

// Serves both overflow tests of parse_retention_ms; being noreturn, it lets them go on without a
// return of their own.
[[noreturn]] void out_of_range(const std::string& value) {
  throw std::invalid_argument("state_ttl: '" + value + "' is out of range");
}

}  // namespace

// The names listed here are the ones check_table_options treats as interpreted. Their order
// matters a little: of several candidates within the limit, likely_misspelling returns the first.
// An option with a fixed set of values also needs an entry in closed_domains.
std::span<const connectors::ConnectorOption> interpreted_table_option_entries() {
  static constexpr connectors::ConnectorOption kOptions[] = {
      {"connector", {},
       "where the table's rows are read from or written to; a table that is read or written needs one"},
      {"format", {},
       "'json': rows travel as JSON objects, one per line (a table of two or more columns does so anyway); a table "
       "of one column without it, or with 'raw', reads and writes its lines as text"},
      {"mode", "append",
       "'append': each row is written as it comes; 'upsert': the sink keeps one current row per primary_key; "
       "'cdc': a database source reads its change stream"},
      {"primary_key", {}, "the key columns of mode='upsert', separated by ','"},
      {"delivery_guarantee", {},
       "the guarantee the job must give, or its submission is refused; 'exactly_once' makes a file or parquet sink "
       "stage its rows and publish them when a checkpoint completes (needs a checkpoint directory)"},
      {"commit_group", {},
       "with delivery_guarantee='exactly_once': sinks of one group publish each checkpoint's rows together"},
      {"changelog", "false",
       "'true': the sink takes a changelog and writes each row with its kind (a leading row_kind column in a "
       "collect table, __row_kind in a file)"},
      {"state_ttl", {},
       "the state a GROUP BY, a join, DISTINCT or a set operation over the table keeps for a key is dropped this "
       "long ('30s', '15m', '1h', '7d' or milliseconds) after the key's last change"},
      {"state_ttl_domain", "event_time", "what state_ttl counts in: 'event_time' or 'processing_time'"},
      {"columnar_decode", "true",
       "'false': a connector that delivers JSON text decodes it row by row instead of into columns"},
      {"event_time_column", {},
       "the column that holds each row's event time (a BIGINT or TIMESTAMP of epoch milliseconds); the source's "
       "watermark follows it"},
      {"watermark_delay_ms", "0",
       "with event_time_column: how far the watermark stays behind the largest event time read"},
      {"late_records_to_dlq", "false",
       "'true': the rows a window over the table takes no more are reported to the dead-letter queue (the log) "
       "instead of only being counted"},
      {"freshness", "0",
       "of a materialized view: '0' or 'continuous' keeps it up to date as rows come; a period ('10m', '1h') makes "
       "it a view recomputed whole, when created and at each REFRESH MATERIALIZED VIEW (the engine does not run it "
       "on that period by itself)"},
      {"bounded", {}, "read by none of the engine's connectors; passed on to a plugin's connector"},
      {"insert_format", "jsoneachrow", "connector='clickhouse' only: 'native' or 'jsoneachrow'"},
      {"json_non_finite", "null",
       "how a sink that writes JSON writes NaN and the infinities: 'null' as null, 'string' as \"NaN\", "
       "\"Infinity\" and \"-Infinity\""},
  };
  return kOptions;
}

std::span<const connectors::ConnectorOption> planner_table_options() { return kPlannerOptions; }

std::span<const std::string_view> statistics_option_prefixes() { return kStatisticsPrefixes; }

const std::vector<std::string>& interpreted_table_options() {
  // Built once, on first use. likely_misspelling returns pointers to these strings, which stay
  // valid because the vector does not change afterwards.
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> names;
    for (const connectors::ConnectorOption& option : interpreted_table_option_entries()) {
      names.emplace_back(option.name);
    }
    return names;
  }();
  return keys;
}

std::vector<TableOptionProblem> check_table_options(const std::string& table_name,
                                                    const PropertyMap& options) {
  std::vector<TableOptionProblem> problems;
  const std::string prefix = "table '" + table_name + "': ";
  const auto& keys = interpreted_table_options();
  const connectors::ConnectorRow* connector = checked_connector(options);
  const auto connector_option = options.find("connector");
  const std::string connector_name = connector_option == options.end() ? std::string() : connector_option->second;
  const auto guarantee = options.find("delivery_guarantee");
  // An unrecognised guarantee gives an empty optional, which compares unequal and counts as not
  // exactly-once; it is reported separately below.
  const bool exactly_once = guarantee != options.end() && connectors::delivery_from_string(guarantee->second) ==
                                                              connectors::DeliveryGuarantee::exactly_once_two_phase_commit;
  // Problems come in the order of the map, with missing required options after them. The first one
  // matters most, because option_problem_location takes the position of the error from it.
  for (const auto& option : options) {
    const auto& key = option.first;
    const auto& value = option.second;
    auto add = [&](std::string text) { problems.push_back({key, prefix + std::move(text)}); };
    if (key == "connector" && !value.empty() && connectors::find_connector(value) == nullptr) {
      // A name close to a known one is a misspelling: a connector a plugin
      // adds has a name of its own.
      const std::string_view nearest = nearest_connector_name(value);
      // The limit goes by the length of the written name. With 'clickhouse' in the connector
      // table, 'clikchouse' is one swap away and is reported, while a name further off passes as a
      // plugin's.
      const std::size_t allowed = value.size() < 12 ? 1 : 2;
      if (!nearest.empty() && bounded_distance(value, nearest, allowed, true) <= allowed) {
        add("unknown connector '" + value + "'; did you mean '" + std::string(nearest) + "'?");
      }
    }
    if (const NumericOption* numeric = numeric_option(key, connector); numeric && !value.starts_with("env://")) {
      const std::optional<std::int64_t> count = parse_whole_int64(value);
      // An empty count means the text is not a whole number. For coordinator_port both '0' and
      // '70000' fall outside 1 to 65535.
      if (!count || *count < numeric->min || *count > numeric->max) {
        add("option '" + key + "' has value '" + value + "', which is not a whole number from " +
            std::to_string(numeric->min) + " to " + std::to_string(numeric->max));
      }
    }
    if (connector != nullptr && listed(connector->exactly_once_options, key) && !exactly_once) {
      add("option '" + key + "' is read only by the exactly-once sink of connector '" + connector_name +
          "' (delivery_guarantee = 'exactly_once'); any other reading or writing of the table takes its file or "
          "directory from 'path'");
    }
    if (connector != nullptr && !value.empty()) {
      for (std::string_view inert : connector->inert_options) {
        const std::size_t eq = inert.find('=');
        // An entry is either a bare key, which matches whatever value is given, or key=value,
        // which matches that value alone. Without '=' eq is npos, and substr(0, eq) is then the
        // whole entry.
        if (inert.substr(0, eq) != key || (eq != std::string_view::npos && inert.substr(eq + 1) != value)) continue;
        add("option " + key + "='" + value + "' does nothing on a table of connector '" + connector_name + "': " +
            std::string(connector->inert_why) + "; remove the option");
      }
    }
    if (key == "format" && connector != nullptr) {
      // A connector whose row lists no formats is taken to read JSON only, so format='raw' is
      // reported for it.
      const std::span<const std::string_view> formats =
          connector->formats.empty() ? std::span<const std::string_view>(kJsonOnly) : connector->formats;
      if (!listed(formats, value)) {
        add("option 'format' has value '" + value + "', which connector '" + connector_name +
            "' does not read; it reads " + (formats.size() == 1 ? "only " : "") + quoted_list(formats, " and "));
      }
    }
    // Names rivul does not interpret end in this branch: it reports them or lets them pass, and
    // the continue skips the value checks below.
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      // likely_misspelling would miss this name: from 'lag' to 'delay' takes three edits, two
      // insertions and a replacement, and 'watermark_delay_ms' allows two.
      if (key == "watermark_lag_ms") {
        // The name the watermark delay is often looked for under: without
        // this it would pass to the connector and the delay would be lost.
        add("option 'watermark_lag_ms' is not an option of rivul; the watermark delay behind the "
            "event-time column is 'watermark_delay_ms'. Rename the option.");
        continue;
      }
      // Asked on tables of plugin connectors as well, and before is_table_option. A new connector
      // or planner option therefore needs a name further from the interpreted ones than the limit,
      // or it is reported as a misspelling.
      if (const std::string* candidate = likely_misspelling(key)) {
        add("unknown option '" + key + "' looks like a misspelling of '" + *candidate +
            "', which rivul interprets. An unrecognised option is passed through to the "
            "connector and otherwise ignored, so the setting you intended would have no effect "
            "and no diagnostic. Correct the spelling, or rename the option if it really is "
            "meant for the connector.");
      } else if (connector != nullptr && !is_table_option(key, *connector)) {
        add("unknown option '" + key + "' for connector '" + options.find("connector")->second +
            "'; did you mean '" + std::string(nearest_option(key, *connector)) + "'?");
      }
      continue;
    }
    if (const ClosedDomain* domain = find_domain(key)) {
      // The match is exact, so changelog='TRUE' is reported although 'true' is a value.
      if (std::find(domain->values.begin(), domain->values.end(), value) == domain->values.end()) {
        std::string list;
        for (const auto& v : domain->values) {
          if (!list.empty()) list += ", ";
          list += "'" + v + "'";
        }
        add("option '" + key + "' has value '" + value + "', which is not one of " + list + ". " +
            (domain->note.empty() ? std::string(kDefaultNote) : domain->note));
      }
    }
    if (key == "delivery_guarantee" && !connectors::delivery_from_string(value)) {
      add("delivery_guarantee='" + value +
          "' is not a recognised guarantee. Valid values are 'at_most_once', 'at_least_once', "
          "'effectively_once_idempotent', 'exactly_once_atomic_publish', "
          "'exactly_once_two_phase_commit' (or the legacy spelling 'exactly_once'). An "
          "unrecognised value would leave the sink at its default guarantee with no warning.");
    }
    if (key == "insert_format") {
      auto it = options.find("connector");
      // This connector is the option's text and hides the row pointer of the same name, so the
      // test also works where that pointer is null. A table without a connector is reported too.
      const std::string connector = it == options.end() ? std::string() : it->second;
      if (connector != "clickhouse") {
        add("insert_format applies to connector='clickhouse' only; this table's connector is '" +
            connector + "'");
      }
    }
    if (key == "state_ttl") {
      try {
        // Both an empty value and '0s' parse to 0, which would keep nothing.
        if (parse_retention_ms(value) <= 0) {
          add("state_ttl='" + value + "' resolves to no retention.");
        }
      } catch (const std::invalid_argument& e) {
        add(e.what());
      }
    }
  }
  // Done after the loop, since an option that is missing does not turn up while going through the
  // given ones.
  if (connector != nullptr) {
    // An entry may name alternatives: "path|dir" wants one of them.
    for (std::string_view entry : connector->required) {
      std::vector<std::string_view> names;
      bool given = false;
      // For 'path|dir' begin is 0, then 5, then 9, which is past the size of 8 and ends the loop.
      // The end of the entry stands in for a missing bar, so an entry without one gives a single
      // name.
      for (std::size_t begin = 0; begin <= entry.size();) {
        const std::size_t bar = std::min(entry.find('|', begin), entry.size());
        names.push_back(entry.substr(begin, bar - begin));
        const auto it = options.find(names.back());
        // An option given with an empty value does not satisfy the requirement.
        given = given || (it != options.end() && !it->second.empty());
        begin = bar + 1;
      }
      if (given) continue;
      std::string wanted;
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) wanted += i + 1 == names.size() ? " or " : ", ";
        wanted.append("'").append(names[i]).append("'");
      }
      // Filed under the first alternative. If that option was written with an empty value, the
      // error can point at it; if it is absent, option_problem_location falls back to the
      // statement.
      problems.push_back({std::string(names.front()), prefix + "connector '" + options.find("connector")->second +
                                                          "' requires option " + wanted});
    }
  }
  return problems;
}

std::string join_table_option_problems(const std::vector<TableOptionProblem>& problems) {
  std::string out;
  for (const auto& p : problems) {
    if (!out.empty()) out += '\n';
    out += p.message;
  }
  return out;
}

bool is_credential_option(std::string_view key) {
  std::string lower(key);
  // Lowered so that case does not matter. The cast to unsigned char is needed because tolower is
  // undefined for negative values other than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto ends_with = [&](std::string_view suffix) { return lower.ends_with(suffix); };
  // Has to come before the word search: 'token_column' names a column and holds no secret, though
  // it contains 'token'.
  if (ends_with("_column") || ends_with("_columns")) return false;
  for (std::string_view word : {"password", "passwd", "secret", "token", "credential"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  // These count only at the end of the name, and a bare 'key' is not enough, so 'primary_key' is
  // not taken for a credential.
  for (std::string_view suffix : {"api_key", "access_key", "secret_key", "private_key", "account_key"}) {
    if (ends_with(suffix)) return true;
  }
  return false;
}

// Returns the closest name or alias however far off it is, so the caller has to apply a limit of
// its own.
std::string_view nearest_connector_name(std::string_view name) {
  std::string_view best;
  std::size_t best_distance = std::numeric_limits<std::size_t>::max();
  for (const connectors::ConnectorRow& row : connectors::connector_table()) {
    for (std::string_view candidate : {row.name, row.alias}) {
      // A row without an alias has an empty one. Its distance would be just the length of name, so
      // for a short name it could beat the real candidates.
      if (candidate.empty()) continue;
      const std::size_t d = bounded_distance(name, candidate, best_distance, true);
      if (d < best_distance) {
        best = candidate;
        best_distance = d;
      }
    }
  }
  return best;
}

// Reads optional blanks, digits and a unit in either case: '15m' is 15 * 60000 = 900000. An empty
// value gives 0, but one of blanks alone throws.
int64_t parse_retention_ms(const std::string& value) {
  if (value.empty()) return 0;
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  std::size_t i = 0;
  while (i < value.size() && is_space(value[i])) ++i;
  // A sign is refused here as well, so '-5s' throws and the result is not negative.
  if (i == value.size() || value[i] < '0' || value[i] > '9') {
    throw std::invalid_argument("state_ttl: '" + value +
                                "' does not start with a number; expected forms are '30s', "
                                "'15m', '1h', '7d', or a bare millisecond count");
  }
  int64_t count = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    const int digit = value[i] - '0';
    // Tested before the multiplication, as signed overflow is undefined. The largest value ends in
    // 7: after 922337203685477580 a digit 7 still fits, while for an 8 the bound drops to
    // 922337203685477579 and the value is refused.
    if (count > (std::numeric_limits<int64_t>::max() - digit) / 10) out_of_range(value);
    count = count * 10 + digit;
  }
  std::string unit;
  // The rest of the text without its blanks is the unit, so '1 H' equals '1h'. Only one number is
  // read: '1h30m' gives the unit 'h30m', which is refused below.
  for (; i < value.size(); ++i) {
    if (!is_space(value[i])) {
      unit += static_cast<char>(std::tolower(static_cast<unsigned char>(value[i])));
    }
  }
  int64_t factor = 0;
  // A bare number counts milliseconds, so '500' is 500.
  if (unit.empty() || unit == "ms") {
    factor = 1;
  } else if (unit == "s" || unit == "sec" || unit == "secs" || unit == "second" ||
             unit == "seconds") {
    factor = 1000;
  } else if (unit == "m" || unit == "min" || unit == "mins" || unit == "minute" ||
             unit == "minutes") {
    factor = 60000;
  } else if (unit == "h" || unit == "hr" || unit == "hrs" || unit == "hour" || unit == "hours") {
    factor = 3600000;
  } else if (unit == "d" || unit == "day" || unit == "days") {
    factor = 86400000;
  } else {
    throw std::invalid_argument("state_ttl: unknown unit '" + unit + "' in '" + value +
                                "'; expected ms, s, m, h or d");
  }
  // factor is not 0 here, because an unknown unit has thrown. Dividing the limit avoids an
  // overflow in the test itself: in days the largest count is 106751991167, and one more is
  // refused.
  if (count > std::numeric_limits<int64_t>::max() / factor) out_of_range(value);
  return count * factor;
}

}  // namespace rivul::sql
