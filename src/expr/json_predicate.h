#pragma once

// Predicate programs: the JSON form of a SQL condition, compiled into a tree
// that is evaluated per row in three-valued logic.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "expr/column_lookup.h"

namespace rivul::operators {

namespace pred_detail {

enum class PredResult : std::uint8_t { False = 0, True = 1, Unknown = 2 };

class PredNode {
 public:
  virtual ~PredNode() = default;
  virtual PredResult eval(const ColumnLookup& lookup) const = 0;
};

class AndNode final : public PredNode {
 public:
  std::vector<std::unique_ptr<PredNode>> children;
  PredResult eval(const ColumnLookup& lookup) const override;
};

class OrNode final : public PredNode {
 public:
  std::vector<std::unique_ptr<PredNode>> children;
  PredResult eval(const ColumnLookup& lookup) const override;
};

class NotNode final : public PredNode {
 public:
  std::unique_ptr<PredNode> child;
  PredResult eval(const ColumnLookup& lookup) const override;
};

class IsNullNode final : public PredNode {
 public:
  std::string column;
  bool negate = false;
  PredResult eval(const ColumnLookup& lookup) const override;
};

class LikeNode final : public PredNode {
 public:
  std::string column;
  std::string pattern;
  PredResult eval(const ColumnLookup& lookup) const override;
};

class InNode final : public PredNode {
 public:
  std::string column;
  std::vector<config::JsonValue> values;  // the non-null entries, in order
  bool has_null = false;
  PredResult eval(const ColumnLookup& lookup) const override;
};

class CmpNode final : public PredNode {
 public:
  enum class Op : std::uint8_t { Eq = 0, Ne = 1, Lt = 2, Le = 3, Gt = 4, Ge = 5 };
  Op op = Op::Eq;
  std::string column;
  std::optional<std::string> rhs_column;
  config::JsonValue literal;  // null when rhs_column is set
  PredResult eval(const ColumnLookup& lookup) const override;
  // The result for an outcome of detail::compare, for callers that fetch
  // the two cells themselves.
  PredResult decide(std::optional<int> c) const noexcept;
};

// A fault of the program, raised when evaluation reaches it.
class PredThrowNode final : public PredNode {
 public:
  std::string message;
  explicit PredThrowNode(std::string m) : message(std::move(m)) {}
  PredResult eval(const ColumnLookup& lookup) const override;
};

// Never throws for a malformed program: each fault becomes a PredThrowNode.
std::unique_ptr<PredNode> compile_pred(const config::JsonValue& program);

// LIKE, case-sensitive: '%' matches any run, '_' one UTF-8 character, every
// other byte itself; there is no escape character.
bool like_match(std::string_view text, std::string_view pattern);

}  // namespace pred_detail

namespace detail {

// The one cell comparison of the SQL layer: -1, 0 or 1, or nothing when the
// cells are not comparable (a null among them).
std::optional<int> compare(const config::JsonValue& a, const config::JsonValue& b);
// Numbers, bools (0 and 1), decimal cells and numeric texts as a double.
std::optional<double> try_to_number(const config::JsonValue& cell);

}  // namespace detail

using CompiledPredicate = std::shared_ptr<const pred_detail::PredNode>;

// Each column a program refers to: the text under every "col" and "rhs_col"
// member at any depth, in the order met, a column as often as it is named.
void for_each_column_ref(const config::JsonValue& program, const std::function<void(const std::string&)>& column);

}  // namespace rivul::operators
