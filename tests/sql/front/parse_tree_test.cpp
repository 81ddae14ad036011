/*
 * Builds parse trees by hand as JSON and feeds them to the functions that read and translate
 * nodes, which reaches malformed and extremely deep shapes without writing SQL for them. A node is
 * an object with one key, its kind, whose value holds the fields; the small builders produce that
 * shape. Refusals are checked for both message and location.
 */
#include <gtest/gtest.h>

#include "sql/front/errors.h"
#include "sql/front/parse_tree.h"
#include "support/ast_dump.h"

namespace rivul::sql {
namespace {

// The values are copied out of the initializer list, whose elements are const. If a key is
// repeated, the last value wins.
JsonValue object(std::initializer_list<std::pair<const char*, JsonValue>> members) {
  JsonValue::Object o;
  for (const auto& [k, v] : members) o[k] = v;
  return JsonValue(std::move(o));
}

JsonValue wrap(const char* kind, JsonValue fields) {
  JsonValue::Object o;
  o[kind] = std::move(fields);
  return JsonValue(std::move(o));
}

JsonValue column(const char* name) {
  return wrap("ColumnRef", object({{"fields", JsonValue::Array{wrap("String", object({{"sval", name}}))}}}));
}

// FAIL returns from the function it stands in, which must return void. Here that ends just this
// helper, so the caller's later checks still run.
template <typename F>
void expect_refusal(F f, const std::string& message, int32_t location) {
  try {
    f();
    FAIL() << "expected refusal: " << message;
  } catch (const TranslationError& e) {
    EXPECT_EQ(std::string(e.what()), message);
    EXPECT_EQ(e.location(), location);
  }
}

TEST(SqlParseTree, NodeWrapper) {
  auto node = wrap("String", object({{"sval", "x"}}));
  auto parts = node_wrapper(node);
  EXPECT_EQ(parts.name, "String");
  EXPECT_EQ(string_atom(node), "x");

  expect_refusal([] { node_wrapper(JsonValue("SelectStmt")); },
                 "unsupported SQL construct: expected node wrapper object", 0);
  expect_refusal([] { node_wrapper(JsonValue(JsonValue::Array{})); },
                 "unsupported SQL construct: expected node wrapper object", 0);
  expect_refusal([] { node_wrapper(object({{"A", object({})}, {"B", object({})}})); },
                 "unsupported SQL construct: node wrapper must have exactly one key", 0);
  expect_refusal([] { string_atom(JsonValue(3)); }, "unsupported SQL construct: expected String atom", 0);
  expect_refusal([] { string_atom(wrap("Integer", object({{"ival", 4}}))); },
                 "unsupported SQL construct: expected String atom, got Integer", 0);
  expect_refusal([] { string_atom(wrap("String", object({}))); },
                 "unsupported SQL construct: String atom missing sval", 0);
}

TEST(SqlParseTree, Locations) {
  // A location that is absent, not a number or asked of something other than an object reads as 0.
  // A fraction is cut off, 17.9 to 17, and -1 passes through unchanged.
  EXPECT_EQ(loc_from(object({})), 0);
  EXPECT_EQ(loc_from(object({{"location", "12"}})), 0);
  EXPECT_EQ(loc_from(object({{"location", 17.9}})), 17);
  EXPECT_EQ(loc_from(object({{"location", -1}})), -1);
  EXPECT_EQ(loc_from(object({{"location", 42}})), 42);
  EXPECT_EQ(loc_from(JsonValue("not an object")), 0);
}

// NOT NOT ... a, nested n times.
JsonValue nested_not(int n) {
  JsonValue v = column("a");
  for (int i = 0; i < n; ++i) {
    // Numbered from the inside out: with n = 1005 the outermost NOT has 1004 and the one at level
    // k has 1005 - k, so level 1001 has 4.
    JsonValue fields = object({{"boolop", "NOT_EXPR"}, {"location", i}});
    JsonValue::Array args;
    // Moved rather than passed to object(), which would copy the whole inner tree at each step and
    // make the cost grow with the square of n.
    args.push_back(std::move(v));
    fields.get<JsonValue::Object>()["args"] = std::move(args);
    v = wrap("BoolExpr", std::move(fields));
  }
  return v;
}

TEST(SqlParseTree, NestingIsBounded) {
  // The column itself is one level: 999 NOTs around it reach the bound exactly.
  ast::Expr deep = translate_expression(nested_not(kMaxNestingDepth - 1));
  // Index 8 is the variant alternative that the outermost NOT becomes.
  EXPECT_EQ(deep.index(), 8u);

  const std::string message =
      "unsupported SQL construct: expression or query nested deeper than 1000 levels";
  // A thousand NOTs fill the bound and the column is level 1001. It carries no location, so the
  // refusal reports 0.
  expect_refusal([] { translate_expression(nested_not(kMaxNestingDepth)); }, message, 0);
  // The refusal carries the location of the first node beyond the bound (here
  // the NOT at level 1001, numbered 4), and unwinding restores the count: a
  // tree at the bound translates again afterwards.
  expect_refusal([] { translate_expression(nested_not(kMaxNestingDepth + 5)); }, message, 4);
  EXPECT_EQ(translate_expression(nested_not(kMaxNestingDepth - 1)).index(), 8u);

  // Joins nest through FROM items, queries through subqueries: one bound for all.
  JsonValue from = wrap("RangeVar", object({{"relname", "t"}}));
  // A thousand joins nested through their left arms put the innermost table at level 1001, again a
  // node without a location.
  for (int i = 0; i < kMaxNestingDepth; ++i) {
    JsonValue fields = object({{"rarg", wrap("RangeVar", object({{"relname", "u"}}))}});
    fields.get<JsonValue::Object>()["larg"] = std::move(from);
    from = wrap("JoinExpr", std::move(fields));
  }
  expect_refusal([&] { translate_from_item(from); }, message, 0);
}

}  // namespace
}  // namespace rivul::sql
