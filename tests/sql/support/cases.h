#pragma once

// Table-driven checks of translation against fixture parse trees.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/json.h"
#include "sql/front/errors.h"

namespace rivul::sql::testing {

struct Translated {
  std::string_view sql;
  std::string_view dump;
};

// A refusal: the message after "unsupported SQL construct: ", and where it
// points: the first occurrence of at in sql, or offset loc when at is empty.
struct Refused {
  std::string_view sql;
  std::string_view message;
  std::string_view at = {};
  int32_t loc = 0;
};

inline const config::JsonValue& statement_of(const config::JsonValue& tree) {
  return tree.at("stmts").get<config::JsonValue::Array>().at(0).at("stmt");
}
inline const config::JsonValue& select_of(const config::JsonValue& tree) {
  return statement_of(tree).at("SelectStmt");
}
inline const config::JsonValue& first_target_of(const config::JsonValue& tree) {
  return select_of(tree).at("targetList").get<config::JsonValue::Array>().at(0).at("ResTarget").at("val");
}

// Runs translate (tree -> dump string) on every case of the tables.
template <typename Translate>
void check_cases(std::initializer_list<Translated> ok, std::initializer_list<Refused> refused,
                 Translate translate) {
  for (const auto& c : ok) {
    SCOPED_TRACE(std::string(c.sql));
    try {
      EXPECT_EQ(translate(c.sql), c.dump);
    } catch (const TranslationError& e) {
      ADD_FAILURE() << "refused: " << e.what() << " at " << e.location();
    }
  }
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.sql));
    int32_t want_loc = c.loc;
    if (!c.at.empty()) {
      auto pos = c.sql.find(c.at);
      ASSERT_NE(pos, std::string_view::npos) << "marker not in SQL: " << c.at;
      want_loc = static_cast<int32_t>(pos);
    }
    try {
      std::string got = translate(c.sql);
      ADD_FAILURE() << "translated to " << got;
    } catch (const TranslationError& e) {
      EXPECT_EQ(std::string(e.what()), "unsupported SQL construct: " + std::string(c.message));
      EXPECT_EQ(e.location(), want_loc);
    }
  }
}

}  // namespace rivul::sql::testing
