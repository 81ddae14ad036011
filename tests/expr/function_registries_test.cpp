/*
 * Tests the global registries for scalar, aggregate, language and asynchronous functions, and the
 * SQL function language built on top of them. Registering a known name again replaces its entry,
 * and registering a null function is refused with an error. For SQL functions, loading a
 * declaration compiles its body through a lowering callback and puts the result into the scalar
 * registry, where calls by name find it. The registries outlive a test, so the tests use names of
 * their own and compare sizes and generations with values read beforehand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "common/error_of.h"
#include "expr/agg_function_registry.h"
#include "expr/async_function_registry.h"
#include "expr/json_value_expr.h"
#include "expr/scalar_function_registry.h"
#include "expr/udf_language_registry.h"
#include "sql/bind/sql_function_language.h"
#include "sql/front/errors.h"
#include "sql/front/parse.h"

namespace rivul {
namespace {

using config::JsonValue;
using Decl = UdfLanguageRegistry::FunctionDecl;

using rivul::testing::error_of;

TEST(FunctionRegistries, ScalarEntriesReplaceAndRefuseEmptyFunctions) {
  auto& r = ScalarFunctionRegistry::global();
  r.register_function("reg_f", columnar::int64(), [](const std::vector<JsonValue>&) { return JsonValue(1); });
  // Compared with an earlier reading instead of a fixed number, since other registrations in the
  // process may have raised it too.
  const auto before = r.generation();
  r.register_function("reg_f", columnar::utf8(), [](const std::vector<JsonValue>&) { return JsonValue(2); });
  EXPECT_GT(r.generation(), before);
  EXPECT_EQ(r.return_type("reg_f")->ToString(), "string");
  // Return type and function are replaced together: string and 2, with nothing left of int64 and
  // 1.
  EXPECT_EQ(r.lookup("reg_f")->function({}), JsonValue(2));
  // Names are matched with their case, so REG_F is unknown, and an unknown name gives an empty
  // result instead of an error.
  EXPECT_EQ(r.lookup("REG_F"), std::nullopt);
  EXPECT_EQ(r.return_type("nope"), nullptr);
  const auto names = r.names();
  EXPECT_NE(std::find(names.begin(), names.end(), "reg_f"), names.end());
  EXPECT_EQ(error_of([&] { r.register_function("reg_g", nullptr, nullptr); }),
            "ScalarFunctionRegistry: null function for 'reg_g'");
  // A refused registration must leave no entry behind.
  EXPECT_FALSE(r.lookup("reg_g"));
  EXPECT_TRUE(r.remove("reg_f"));
  EXPECT_FALSE(r.remove("reg_f"));
}

TEST(FunctionRegistries, AggregatesLanguagesAndAsyncFunctions) {
  auto& agg = AggFunctionRegistry::global();
  AggFunctionRegistry::Entry e;
  e.return_type = columnar::float64();
  e.init = [] { return JsonValue(0); };
  e.accumulate = [](JsonValue acc, const std::vector<JsonValue>& a) { return JsonValue(acc.as_int() + a.at(0).as_int()); };
  e.finalize = [](const JsonValue& acc) { return acc; };
  agg.register_function("reg_sum", e);
  EXPECT_TRUE(agg.contains("reg_sum"));
  EXPECT_EQ(agg.return_type("reg_sum")->ToString(), "double");
  const auto copy = agg.lookup("reg_sum");
  ASSERT_TRUE(copy);
  // merge was left unset and the entry was still accepted, whereas a missing finalize is refused
  // further down.
  EXPECT_FALSE(copy->merge);
  // init gives 0, accumulate adds 4 and finalize returns the state as it is, so the result is 4.
  EXPECT_EQ(copy->finalize(copy->accumulate(copy->init(), {JsonValue(4)})), JsonValue(4));
  // Removing a name that is not registered does nothing and raises no error.
  agg.remove("reg_missing");
  agg.remove("reg_sum");
  EXPECT_FALSE(agg.contains("reg_sum"));
  e.finalize = nullptr;
  EXPECT_NE(error_of([&] { agg.register_function("reg_bad", e); }), "<no error>");

  auto& langs = UdfLanguageRegistry::global();
  int first = 0, second = 0;
  langs.register_language("reg_lang", [&](const Decl&) { ++first; },
                          [](const Decl&) { return std::vector<std::uint8_t>{1, 2}; });
  // Replaces loader and packager together: load then raises second alone, and package gives no
  // bytes instead of 1 and 2. A null packager is accepted, a null loader is not.
  langs.register_language("reg_lang", [&](const Decl&) { ++second; }, nullptr);
  langs.load("reg_lang", Decl{});
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_TRUE(langs.package("reg_lang", Decl{}).empty());
  // package answers an unknown language with no bytes, while load throws for one.
  EXPECT_TRUE(langs.package("reg_unknown", Decl{}).empty());
  EXPECT_EQ(error_of([&] { langs.load("wasm_missing", Decl{}); }),
            "CREATE FUNCTION: no loader registered for LANGUAGE 'wasm_missing' (is the impl built? e.g. wasm needs "
            "-DRIVUL_WITH_WASM=ON)");
  EXPECT_EQ(error_of([&] { langs.register_language("reg_null", nullptr, nullptr); }),
            "UdfLanguageRegistry: null loader for 'reg_null'");
  // A loader runs outside the lock, so it may register another language.
  langs.register_language("reg_outer", [&](const Decl&) { langs.register_language("reg_inner", [](const Decl&) {}, nullptr); },
                          nullptr);
  langs.load("reg_outer", Decl{});
  EXPECT_NO_THROW(langs.load("reg_inner", Decl{}));

  auto& async = sql::AsyncFunctionRegistry::global();
  // The registry may already hold functions, so the check below is for two more than before.
  const auto size = async.size();
  // The coroutine keeps just a reference to its argument, so the row must live until the task has
  // finished.
  auto echo = [](const sql::Row& row) -> async::Task<sql::Row> { co_return row; };
  // reg_b goes in before reg_a, so the sorted names below cannot simply be the order of
  // registration.
  async.register_function("reg_b", echo);
  async.register_function("reg_a", echo);
  EXPECT_TRUE(async.contains("reg_a"));
  EXPECT_FALSE(async.lookup("reg_c"));
  EXPECT_EQ(async.size(), size + 2);
  const auto names = async.names();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_LT(std::find(names.begin(), names.end(), "reg_a"), std::find(names.begin(), names.end(), "reg_b"));
  EXPECT_THROW(async.register_function("reg_null", nullptr), std::invalid_argument);

  // A batch form: looked up as such, and called with a batch of one row
  // through the row form; a row form registered later replaces it.
  auto tag = [](std::span<const sql::Row> rows) -> async::Task<std::vector<sql::Row>> {
    std::vector<sql::Row> out(rows.begin(), rows.end());
    // Each row gets the size of the batch it came in, which makes a call through the row form
    // visible as tag 1.
    for (sql::Row& row : out) row["tag"] = JsonValue(std::int64_t(out.size()));
    // A single row with a column "none" gets an empty answer. That breaks the rule of one result
    // row for each input row and leads to the error checked below.
    if (rows.size() == 1 && rows.front().contains("none")) out.clear();
    co_return out;
  };
  async.register_batch_function("reg_batch", tag);
  // lookup_batch finds batch forms alone: reg_a has a row form and reg_c is not registered, and
  // both give nothing.
  EXPECT_FALSE(async.lookup_batch("reg_a"));
  EXPECT_FALSE(async.lookup_batch("reg_c"));
  ASSERT_TRUE(async.lookup_batch("reg_batch"));
  const auto row_form = async.lookup("reg_batch");
  ASSERT_TRUE(row_form);
  sql::Row one;
  one["x"] = JsonValue(std::int64_t{7});
  async::Task<sql::Row> call = row_form(one);
  // The task waits to be resumed, and as nothing in it suspends for long work, one resume brings
  // it to its end.
  call.resume();
  ASSERT_TRUE(call.done());
  EXPECT_EQ(call.get().at("tag"), JsonValue(std::int64_t{1}));
  one["none"] = JsonValue();
  call = row_form(one);
  call.resume();
  // The row count is checked inside the task, so the error comes out of get() and not out of the
  // call or the resume.
  EXPECT_EQ(error_of([&] { call.get(); }), "asynchronous function 'reg_batch' gave 0 rows for a batch of 1");
  async.register_function("reg_batch", echo);
  EXPECT_FALSE(async.lookup_batch("reg_batch"));
  EXPECT_EQ(error_of([&] { async.register_batch_function("reg_null", nullptr); }),
            "AsyncFunctionRegistry::register_batch_function: null function for 'reg_null'");
}

// Stands in for the binder's lowering: column references, integer literals and
// the arithmetic operators, enough for the bodies below.
JsonValue lower_for_test(const sql::ast::Expr& e, const sql::TableDef& params) {
  // The parameters arrive as the columns of a table with this name.
  EXPECT_EQ(params.name, "__sql_udf_params");
  // The last part of the name is used, so a qualified reference lowers to the bare column.
  if (const auto* c = std::get_if<sql::ast::ColumnRef>(&e)) return config::parse("{\"col\":\"" + c->names.back() + "\"}");
  if (const auto* i = std::get_if<sql::ast::IntLiteral>(&e)) return config::parse("{\"lit\":" + std::to_string(i->value) + "}");
  if (const auto* a = std::get_if<std::unique_ptr<sql::ast::ArithOp>>(&e)) {
    // The order has to match the operator enumeration, whose value serves as the index.
    static const char* kOps[] = {"add", "sub", "mul", "div", "mod"};
    JsonValue::Object o;
    o["op"] = JsonValue(kOps[int((*a)->op)]);
    JsonValue::Array args;
    // Operands are lowered by recursion: a * 10 + b becomes an add whose first argument is the mul
    // of a and 10 and whose second is b.
    for (const auto& operand : (*a)->operands) args.push_back(lower_for_test(operand, params));
    o["args"] = JsonValue(std::move(args));
    return JsonValue(std::move(o));
  }
  throw std::runtime_error("not lowered in this test");
}

Decl sql_decl(std::string name, std::vector<std::string> params, std::string body) {
  Decl d;
  d.name = std::move(name);
  d.param_names = std::move(params);
  // The type list takes its length from param_names, which therefore has to be filled first.
  d.param_types.assign(d.param_names.size(), columnar::int64());
  d.return_type = columnar::int64();
  d.definitions = {std::move(body)};
  return d;
}

TEST(SqlFunctionLanguage, CompilesTheBodyOnceAndCallsItByName) {
  sql::register_sql_language(lower_for_test);
  auto& langs = UdfLanguageRegistry::global();
  langs.load("sql", sql_decl("add1", {"x"}, "x + 1"));
  auto entry = ScalarFunctionRegistry::global().lookup("add1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->return_type->ToString(), "int64");
  EXPECT_EQ(entry->function({JsonValue(41)}), JsonValue(42));
  EXPECT_EQ(entry->function({}), JsonValue());  // x reads null

  // Called from a value expression by name, parameters by position.
  langs.load("sql", sql_decl("lin", {"a", "b"}, "a * 10 + b"));
  // The first argument is the literal 4 and goes to a, the second is the cell c = 2 and goes to b,
  // so the call gives 4 * 10 + 2 = 42.
  auto node = operators::value_expr_detail::compile_value_expr(
      config::parse(R"({"op":"lin","args":[{"lit":4},{"col":"c"}]})"));
  sql::Row row;
  row["c"] = JsonValue(2);
  const operators::RowColumnReader reader{row};
  EXPECT_EQ(node->eval(reader), JsonValue(42));
  // The scalar registry is global, so the functions are taken out again before other tests run.
  ScalarFunctionRegistry::global().remove("add1");
  ScalarFunctionRegistry::global().remove("lin");
}

TEST(SqlFunctionLanguage, RefusesWhatItCannotCompile) {
  // Calls the loader directly, without going through the language registry, and returns the
  // message of the refusal.
  const auto load = [](Decl d) { return error_of([&] { sql::load_sql_function(d, lower_for_test); }); };
  Decl aggregate = sql_decl("f", {"x"}, "x");
  aggregate.is_aggregate = true;
  EXPECT_EQ(load(aggregate),
            "LANGUAGE sql supports scalar functions only (aggregates need a native or wasm implementation)");
  Decl two_bodies = sql_decl("f", {"x"}, "x");
  two_bodies.definitions.push_back("x");
  EXPECT_EQ(load(two_bodies), "LANGUAGE sql expects exactly one AS '<expression>' body");
  Decl malformed = sql_decl("f", {"x"}, "x");
  // Leaves one name without a type; the two lists have to match in length.
  malformed.param_types.clear();
  EXPECT_EQ(load(malformed), "LANGUAGE sql: malformed parameter list");
  EXPECT_EQ(load(sql_decl("f", {""}, "x")),
            "LANGUAGE sql: every parameter must be named (the body references parameters by name)");
  // A second item or a FROM clause is refused as more than a single expression, whereas a second
  // statement is reported as a body that could not be parsed.
  EXPECT_EQ(load(sql_decl("f", {"x"}, "1, 2")), "LANGUAGE sql: the body must be a single expression: 1, 2");
  EXPECT_EQ(load(sql_decl("f", {"x"}, "x FROM t")), "LANGUAGE sql: the body must be a single expression: x FROM t");
  EXPECT_EQ(load(sql_decl("f", {"x"}, "1; SELECT 2")), "LANGUAGE sql: could not parse the function body: 1; SELECT 2");
  // A syntax error inside the expression reaches the caller as the parser's own exception type.
  EXPECT_THROW(sql::load_sql_function(sql_decl("f", {"x"}, "x +"), lower_for_test), sql::ParseError);
  // None of the refused declarations may have left a function behind.
  EXPECT_FALSE(ScalarFunctionRegistry::global().lookup("f"));
}

}  // namespace
}  // namespace rivul
