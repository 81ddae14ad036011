/*
 * Tests predicates that are written as JSON programs and evaluated against a row to true, false or
 * unknown. The helper eval compiles a program, runs it on a row with the columns x and y and turns
 * the result or the error into text, so that tables of cases can be compared as strings. The first
 * test checks how two cells are ordered; the later ones go on to logic, single conditions, faulty
 * programs, and operands that are expressions, which are lifted out of the program and read back
 * as columns with generated names.
 */
#include "expr/json_predicate.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/error_of.h"
#include "json/decimal.h"
#include "expr/predicate_operand_exprs.h"

namespace rivul::operators {
namespace {

using config::JsonValue;
using pred_detail::PredResult;

// Marks a missing column, as opposed to one that holds null. The literal is split because the
// first letter of "absent" would otherwise be read as another digit of the hex escape.
const JsonValue kAbsent = JsonValue(std::string("\x7f" "absent"));

// Evaluates a program against a row whose column "x" holds x (no column for kAbsent)
// and whose column "y" holds y; "T", "F", "U" or the error text.
std::string eval(const std::string& program, const JsonValue& x, const JsonValue& y = JsonValue()) {
  sql::Row row;
  if (x != kAbsent) row["x"] = x;
  // y is null unless given, which the cases below use to obtain an unknown result.
  row["y"] = y;
  const RowColumnReader reader{row};
  std::string result;
  // Compilation and evaluation both run inside error_of, so a runtime_error from either comes back
  // as text.
  const std::string error = rivul::testing::error_of<std::runtime_error>([&] {
    const PredResult r = value_expr_detail::compile_pred_with_operand_exprs(config::parse(program))->eval(reader);
    result = r == PredResult::True ? "T" : (r == PredResult::False ? "F" : "U");
  });
  // result stays empty when an exception came before the assignment, and then the message is
  // returned.
  return result.empty() ? error : result;
}

// The literal is inserted as raw JSON, so text has to bring its own quotes, while a bare 9 is a
// number.
std::string cmp(std::string_view op, std::string_view literal) {
  return "{\"op\":\"" + std::string(op) + "\",\"col\":\"x\",\"literal\":" + std::string(literal) + "}";
}

// The result of dec_parse is dereferenced, so the text must be a valid decimal.
JsonValue dec(std::string_view text) { return config::make_dec_value(*config::dec_parse(text)); }

TEST(Predicate, CompareRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    JsonValue a, b;
    // -1, 0 or 1 for less, equal or greater; nullopt when the two cells cannot be compared.
    std::optional<int> expected;
  };
  // Two texts compare byte by byte, so "10" sorts before "9", but against a number a text is read
  // as one. That reading takes a leading blank and a hex prefix and refuses a trailing blank.
  // 9007199254740993 is 2^53 + 1: it is greater than the integer 2^53, but against the double 2^53
  // it is rounded and comes out equal. NaN counts as equal to 5.
  const Case cases[] = {
      {JsonValue(), JsonValue(1), std::nullopt},
      {JsonValue("10"), JsonValue(9), 1},  // numeric text against a number compares as numbers
      {JsonValue("10"), JsonValue("9"), -1},
      {JsonValue(true), JsonValue(1), 0},
      {JsonValue("true"), JsonValue(true), std::nullopt},
      {JsonValue("abc"), JsonValue(1), std::nullopt},
      {JsonValue(" 12"), JsonValue(12), 0},
      {JsonValue("12 "), JsonValue(12), std::nullopt},
      {JsonValue("0x10"), JsonValue(16), 0},
      {dec("1.50"), dec("1.5"), 0},
      {dec("2"), JsonValue(2), 0},
      {dec("2"), JsonValue(2.0), 0},
      {dec("0.1"), JsonValue(0.1), 0},  // a fractional double: both as doubles
      {dec("99999999999999999999.1"), JsonValue(std::int64_t{7}), 1},
      {JsonValue(std::string("\x01" "junk")), JsonValue(1), std::nullopt},
      // two integers compare exactly
      {JsonValue(std::int64_t{9007199254740993}), JsonValue(std::int64_t{9007199254740992}), 1},
      {JsonValue(std::int64_t{9007199254740993}), JsonValue(9007199254740992.0), 0},
      {JsonValue(nan), JsonValue(5), 0},
      {JsonValue(false), JsonValue(true), -1},
      {JsonValue("b"), JsonValue("\xC3\xA9"), -1},  // unsigned bytes
      {JsonValue(JsonValue::Array{}), JsonValue(JsonValue::Array{}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::compare(c.a, c.b), c.expected) << c.a.serialize() << " vs " << c.b.serialize();
}

TEST(Predicate, ThreeValuedLogicOverRows) {
  // The cases run with x = 1 and y null, so t is true, f is false and u is unknown.
  const std::string t = cmp("eq", "1"), f = cmp("eq", "2"), u = "{\"op\":\"eq\",\"col\":\"y\",\"literal\":1}";
  const auto all = [](std::string_view op, std::initializer_list<std::string> args) {
    std::string s = "{\"op\":\"" + std::string(op) + "\",\"args\":[";
    bool first = true;
    for (const auto& a : args) {
      s += (first ? "" : ",") + a;
      first = false;
    }
    return s + "]}";
  };
  // Has neither a literal nor a rhs_col. It compiles, and the error comes when it is evaluated.
  const std::string thrower = "{\"op\":\"lt\",\"col\":\"x\"}";
  // Without children, "and" is true and "or" is false. An unknown child gives way to a deciding
  // one: false and unknown is false, while true and unknown stays unknown.
  const std::pair<std::string, std::string> cases[] = {
      {all("and", {}), "T"},
      {all("or", {}), "F"},
      {all("and", {f, u}), "F"},
      {all("and", {t, u}), "U"},
      {all("or", {t, u}), "T"},
      {all("or", {f, u}), "U"},
      {"{\"op\":\"not\",\"arg\":" + u + "}", "U"},
      {"{\"op\":\"not\",\"arg\":" + f + "}", "T"},
      // evaluation stops at the deciding child: a fault after it is never raised
      {all("and", {f, thrower}), "F"},
      {all("or", {t, thrower}), "T"},
      {all("and", {t, thrower}), "json_predicate: 'lt' needs 'literal' or 'rhs_col'"},
  };
  for (const auto& [program, expected] : cases) EXPECT_EQ(eval(program, JsonValue(1)), expected) << program;
}

TEST(Predicate, LeavesAgainstCells) {
  const std::string like_a = "{\"op\":\"like\",\"col\":\"x\",\"pattern\":\"a%\"}";
  // The pattern goes into JSON text inside a C++ literal, so four backslashes in the source are
  // one in the pattern.
  const auto like = [](std::string_view p) { return "{\"op\":\"like\",\"col\":\"x\",\"pattern\":\"" + std::string(p) + "\"}"; };
  // With null in the list, a value that is not found gives unknown instead of false, since the
  // null might have matched.
  const std::string in_1_null = "{\"op\":\"in\",\"col\":\"x\",\"values\":[1,null]}";
  const std::string in_empty = "{\"op\":\"in\",\"col\":\"x\",\"values\":[]}";
  struct Case {
    std::string program;
    JsonValue x;
    std::string expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A pattern must cover the whole text, with case, and _ stands for one character, not one byte.
  // A backslash is an ordinary character: after it % is still a wildcard, so "a\tail" matches and
  // "a%" does not. Other cells are matched by their text, and that of the double 1.5 goes on after
  // 1.5, so the pattern needs the %. NaN counts as equal to 1, so eq, le and ge hold while ne, lt
  // and gt do not.
  const Case cases[] = {
      {"{\"op\":\"is_null\",\"col\":\"x\"}", kAbsent, "T"},
      {"{\"op\":\"is_not_null\",\"col\":\"x\"}", kAbsent, "F"},
      {"{\"op\":\"is_null\",\"col\":\"x\"}", JsonValue(0), "F"},
      {like_a, JsonValue(), "U"},
      {like_a, JsonValue("abc"), "T"},
      {like("%"), JsonValue(""), "T"},
      {like("_"), JsonValue(""), "F"},
      {like("_"), JsonValue("\xC3\xA9"), "T"},  // one character of two bytes
      {like("%_"), JsonValue("\xC3\xA9"), "T"},
      {like("__"), JsonValue("\xC3\xA9"), "F"},
      {like("a\\\\%"), JsonValue("a\\tail"), "T"},
      {like("a\\\\%"), JsonValue("a%"), "F"},
      {like("ABC"), JsonValue("abc"), "F"},
      {like("4_"), JsonValue(42), "T"},
      {like("true"), JsonValue(true), "T"},
      {like("1.5"), JsonValue(1.5), "F"},
      {like("1.5%"), JsonValue(1.5), "T"},
      {like("1.2%"), dec("1.25"), "T"},
      {like("%b%c"), JsonValue("abxbc"), "T"},
      {in_1_null, JsonValue(1), "T"},
      {in_1_null, JsonValue(2), "U"},
      {in_1_null, JsonValue(), "U"},
      {in_empty, JsonValue(2), "F"},
      {"{\"op\":\"in\",\"col\":\"x\",\"values\":[\"a\",2.0]}", JsonValue(2), "T"},
      {cmp("eq", "null"), JsonValue(), "U"},
      {cmp("eq", "null"), JsonValue(1), "U"},
      {cmp("eq", "9007199254740992"), JsonValue(std::int64_t{9007199254740993}), "F"},
      {cmp("gt", "9007199254740992"), JsonValue(std::int64_t{9007199254740993}), "T"},
      {cmp("eq", "1"), JsonValue(nan), "T"},
      {cmp("le", "1"), JsonValue(nan), "T"},
      {cmp("ge", "1"), JsonValue(nan), "T"},
      {cmp("ne", "1"), JsonValue(nan), "F"},
      {cmp("lt", "1"), JsonValue(nan), "F"},
      {cmp("gt", "1"), JsonValue(nan), "F"},
      {cmp("lt", "\"9\""), JsonValue("10"), "T"},
      {cmp("gt", "9"), JsonValue("10"), "T"},
      {cmp("eq", "\"\\u00011.5\""), dec("1.50"), "T"},
      {cmp("eq", "true"), JsonValue("true"), "U"},
      // both "rhs_col" and "literal": the columns are compared
      {"{\"op\":\"eq\",\"col\":\"x\",\"rhs_col\":\"y\",\"literal\":5}", JsonValue(), "U"},
      {"{\"op\":\"ne\",\"col\":\"x\",\"rhs_col\":\"y\",\"literal\":5}", JsonValue(5), "U"},
  };
  // y stays null here. That is why the last case, with x = 5, gives unknown: comparing with its
  // literal 5 would have given false.
  for (const auto& c : cases) EXPECT_EQ(eval(c.program, c.x), c.expected) << c.program << " x=" << c.x.serialize();
  // Stands outside the table because it needs a value in y: 3 is at least 2.5.
  EXPECT_EQ(eval("{\"op\":\"ge\",\"col\":\"x\",\"rhs_col\":\"y\"}", JsonValue(3), JsonValue(2.5)), "T");
}

TEST(Predicate, FaultsBecomeErrorsAtEvaluation) {
  // The messages show the order of the checks: "between" without a column is faulted for the
  // column, and with one for the unknown op. In the last case x is 1, so the first child is true
  // and the faulty second one is reached.
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "json_predicate: missing 'op'"},
      {"{\"col\":\"x\"}", "json_predicate: missing 'op'"},
      {"{\"op\":1}", "json_predicate: 'op' must be a string"},
      {"{\"op\":\"and\"}", "json_predicate: 'and' needs an 'args' array"},
      {"{\"op\":\"or\",\"args\":{}}", "json_predicate: 'or' needs an 'args' array"},
      {"{\"op\":\"not\"}", "json_predicate: 'not' needs 'arg'"},
      {"{\"op\":\"not\",\"arg\":5}", "json_predicate: missing 'op'"},
      {"{\"op\":\"between\"}", "json_predicate: 'between' needs a 'col' string"},
      {"{\"op\":\"between\",\"col\":\"x\"}", "json_predicate: unknown op 'between'"},
      {"{\"op\":\"like\",\"col\":\"x\"}", "json_predicate: 'like' needs a 'pattern' string"},
      {"{\"op\":\"in\",\"col\":\"x\",\"values\":1}", "json_predicate: 'in' needs a 'values' array"},
      {"{\"op\":\"eq\",\"col\":\"x\",\"rhs_col\":1}", "json_predicate: 'rhs_col' must be a string"},
      {"{\"op\":\"lt\",\"col\":\"x\"}", "json_predicate: 'lt' needs 'literal' or 'rhs_col'"},
      {"{\"op\":\"and\",\"args\":[{\"op\":\"eq\",\"col\":\"x\",\"literal\":1},{\"op\":\"zz\",\"col\":\"x\"}]}",
       "json_predicate: unknown op 'zz'"},
  };
  for (const auto& [program, message] : cases) EXPECT_EQ(eval(program, JsonValue(1)), message) << program;
}

TEST(Predicate, OperandExpressionsAreLiftedInPreOrder) {
  // Operands are numbered as they are met, left before right: a is 0, b is 1 and a + 1 is 2. The
  // second comparison has both col and col_expr, and col_expr replaces the column.
  const JsonValue program = config::parse(
      R"({"op":"and","args":[{"op":"lt","col_expr":{"col":"a"},"rhs_expr":{"col":"b"}},)"
      R"({"op":"eq","col":"ignored","col_expr":{"op":"add","args":[{"col":"a"},{"lit":1}]},"literal":3}]})");
  EXPECT_TRUE(value_expr_detail::predicate_has_operand_exprs(program));
  // The search goes down through "not" and reports nothing where the operands are plain columns
  // and literals.
  EXPECT_FALSE(value_expr_detail::predicate_has_operand_exprs(config::parse(R"({"op":"not","arg":{"op":"eq","col":"a","literal":1}})")));
  EXPECT_TRUE(value_expr_detail::predicate_has_operand_exprs(config::parse(R"({"op":"not","arg":{"op":"eq","col_expr":{"col":"a"},"literal":1}})")));

  // Lifting changes the program in place, so it works on a copy. The number in a name such as
  // $expr1 is the index into exprs.
  JsonValue rewritten = program;
  std::vector<JsonValue> exprs;
  value_expr_detail::lift_predicate_operand_exprs(rewritten, exprs);
  EXPECT_EQ(rewritten.serialize(),
            R"({"args":[{"col":"$expr0","op":"lt","rhs_col":"$expr1"},{"col":"$expr2","literal":3,"op":"eq"}],"op":"and"})");
  ASSERT_EQ(exprs.size(), 3u);
  EXPECT_EQ(exprs[1].serialize(), R"({"col":"b"})");

  // The operator form: the rewritten predicate compiled apart, read through the resolver.
  const PredicateOperandExprs operands = PredicateOperandExprs::build(program);
  EXPECT_EQ(operands.predicate, rewritten);
  const CompiledPredicate tree = pred_detail::compile_pred(operands.predicate);
  sql::Row row;
  row["a"] = JsonValue(2);
  row["b"] = JsonValue(5);
  // A real column whose name begins like a lifted one but has no number after it; it must still be
  // read from the row.
  row["$exprX"] = JsonValue("real");
  const RowColumnReader reader{row};
  const SynthOperandResolver resolver(operands.exprs, reader);
  // With a = 2 and b = 5 both children hold: 2 < 5, and 2 + 1 equals 3.
  EXPECT_EQ(tree->eval(resolver), PredResult::True);
  EXPECT_EQ(resolver("$expr2"), JsonValue(3));
  // There are three expressions and no column of this name, so the answer is null.
  EXPECT_EQ(resolver("$expr7"), JsonValue());
  EXPECT_EQ(resolver("$exprX"), JsonValue("real"));
  // Without a number the name is looked up as a column, which this row does not have.
  EXPECT_EQ(resolver("$expr"), JsonValue());
  // The reader refers to the row itself, so the new b is seen without building anything again: 2 <
  // 1 is false, in the lifted form and in the one compiled in a single step.
  row["b"] = JsonValue(1);
  EXPECT_EQ(tree->eval(resolver), PredResult::False);
  EXPECT_EQ(value_expr_detail::compile_pred_with_operand_exprs(program)->eval(reader), PredResult::False);

  // An operand under a child that is skipped is never evaluated.
  const JsonValue skipped = config::parse(
      R"({"op":"or","args":[{"op":"eq","col":"a","literal":2},{"op":"eq","col_expr":{"op":"nope"},"literal":1}]})");
  // a is still 2, so the first child decides. The unknown op in the second operand did not stop
  // compilation either.
  EXPECT_EQ(value_expr_detail::compile_pred_with_operand_exprs(skipped)->eval(reader), PredResult::True);
}

}  // namespace
}  // namespace rivul::operators
