/*
 * Supplies parse trees either live from the PostgreSQL grammar library or from fixture files that
 * are read once and cached by name. Trees are stored and cached exactly as the library gives them,
 * and negative constants are restored only on the value handed out. An environment variable
 * switches to update mode, where lookups add missing cases and the stale check rewrites its file.
 */
#include "support/fixtures.h"

#include <pg_query.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "sql/front/parse_tree.h"
#include "test_paths.h"

namespace rivul::sql::testing {

namespace {

std::string fixture_path(std::string_view file) {
  return std::string(RIVUL_SOURCE_DIR) + "/tests/sql/fixtures/" + std::string(file);
}

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open fixture file " + path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // Blank lines are dropped here because each remaining line is parsed as a JSON object.
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string json_quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Being set is enough; even an empty value turns update mode on.
bool updating() { return std::getenv("RIVUL_UPDATE_SQL_FIXTURES") != nullptr; }

using Cases = std::map<std::string, config::JsonValue, std::less<>>;

// Loaded files, by name; cases keyed by their SQL.
Cases& load(std::string_view file) {
  // Map nodes do not move, so a returned reference stays valid while other files are loaded, and
  // fixture_tree can add cases through it.
  static std::map<std::string, Cases, std::less<>> cache;
  auto it = cache.find(file);
  if (it != cache.end()) return it->second;
  auto& cases = cache[std::string(file)];
  // In update mode a missing file counts as empty, and the first appended case creates it.
  if (updating() && !std::ifstream(fixture_path(file))) return cases;
  for (const auto& line : read_lines(fixture_path(file))) {
    config::JsonValue entry = config::parse(line);
    const std::string sql = entry.at("sql").get<std::string>();
    // A line without a tree is left out, so lookup treats it as missing. For repeated SQL the
    // first line wins.
    if (entry.contains("tree")) cases.emplace(sql, entry.at("tree"));
  }
  return cases;
}

}  // namespace

std::string parse_live_text(std::string_view sql) {
  // The C library needs a terminated string, which a string_view does not promise.
  const std::string text(sql);
  PgQueryParseResult result = pg_query_parse(text.c_str());
  if (result.error != nullptr) {
    // Copied out before the free below, which releases the library's buffers.
    std::string message = result.error->message ? result.error->message : "unknown parse error";
    pg_query_free_parse_result(result);
    throw std::runtime_error("syntax error in test SQL: " + message + ": " + text);
  }
  std::string tree = result.parse_tree ? result.parse_tree : "";
  pg_query_free_parse_result(result);
  return tree;
}

config::JsonValue parse_live(std::string_view sql) {
  config::JsonValue tree = config::parse(parse_live_text(sql));
  restore_negative_int_constants(tree, sql);
  return tree;
}

config::JsonValue fixture_tree(std::string_view file, std::string_view sql) {
  auto& cases = load(file);
  auto it = cases.find(sql);
  if (it == cases.end() && updating()) {
    const std::string live = parse_live_text(sql);
    std::ofstream(fixture_path(file), std::ios::app)
        << "{\"sql\":" << json_quote(sql) << ",\"tree\":" << live << "}\n";
    it = cases.emplace(std::string(sql), config::parse(live)).first;
  }
  if (it == cases.end()) {
    throw std::runtime_error("no fixture case in " + std::string(file) + " for: " + std::string(sql) +
                             " (add it and run with RIVUL_UPDATE_SQL_FIXTURES=1)");
  }
  // Works on a copy, so restoring constants leaves the cached tree as stored.
  config::JsonValue tree = it->second;
  restore_negative_int_constants(tree, sql);
  return tree;
}

std::string stale_fixture_cases(std::string_view file) {
  const std::string path = fixture_path(file);
  const bool update = updating();
  std::string stale;
  // New lines are gathered in memory first, so a syntax error in any case throws before the file
  // is truncated.
  std::ostringstream rewritten;
  for (const auto& line : read_lines(path)) {
    config::JsonValue entry = config::parse(line);
    const std::string sql = entry.at("sql").get<std::string>();
    const std::string live = parse_live_text(sql);
    if (update) {
      rewritten << "{\"sql\":" << json_quote(sql) << ",\"tree\":" << live << "}\n";
    } else if (!entry.contains("tree") || !(entry.at("tree") == config::parse(live))) {
      stale += sql + "\n";
    }
  }
  if (update) {
    std::ofstream out(path, std::ios::trunc);
    out << rewritten.str();
  }
  return stale;
}

}  // namespace rivul::sql::testing
