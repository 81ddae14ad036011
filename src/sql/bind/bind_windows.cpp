// Calls with OVER in the SELECT list: ranking (ROW_NUMBER, RANK, DENSE_RANK),
// running OVER aggregates in event-time order, last-N aggregates per key, and
// the rewrite of a ranked derived table filtered on its rank into a per-key
// top-N.

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "columnar/type.h"
#include "sql/bind/binder.h"
#include "sql/bind/binder_internal.h"

namespace rivul::sql {

namespace {

namespace col = rivul::columnar;

// Turns a SELECT whose list has top-level OVER calls into a single plan node, after refusing the
// shapes that node cannot carry. bind_window_select_ receives the positions of those calls and
// lets the first one choose between ranking, last-N and running aggregates; the chosen binder then
// holds the other calls to the first one's window. The three binders check the statement before
// they ask filtered_input_ for the input plan, which the new node then owns.
// apply_rank_filter_rewrite_ runs later, when an enclosing SELECT reads a ranked derived table,
// and it reports back to that SELECT's bind through where_consumed_.
const ast::FunctionCall* over_call(const ast::Expr& e) {
  const auto* call = std::get_if<std::unique_ptr<ast::FunctionCall>>(&e);
  // Null covers both a non-call and a call without OVER. The binders dereference the result
  // unchecked, because window_items holds only positions that passed the same test in
  // bind_select_body_.
  return call != nullptr && (*call)->over ? call->get() : nullptr;
}

bool is_ranking_name(const std::string& name) {
  return name == "row_number" || name == "rank" || name == "dense_rank";
}

// ROW_NUMBER is the fallback for every other name, so this is meaningful only after
// is_ranking_name has accepted the name, as bind_window_select_ ensures.
RankKind rank_kind_of(const std::string& name) {
  if (name == "rank") return RankKind::RANK;
  if (name == "dense_rank") return RankKind::DENSE_RANK;
  return RankKind::ROW_NUMBER;
}

// A property that is present but empty counts as undeclared. bind_over_aggregate applies the same
// test, so the two must stay in step: a ROWS frame goes to last-N exactly when the running form
// would refuse the table.
bool has_event_time_column(const TableDef& table) {
  const auto it = table.properties.find("event_time_column");
  return it != table.properties.end() && !it->second.empty();
}

const ast::ColumnRef* star_ref(const ast::Expr& e) {
  const auto* ref = std::get_if<ast::ColumnRef>(&e);
  return ref != nullptr && ref->star ? ref : nullptr;
}

// The reference points into the table's own columns and lives only as long as they do. Callers
// pass names that resolve_value_column_name has already returned, so a miss is not tied to a place
// in the text and is reported at offset 0.
const DataTypePtr& column_type(const TableDef& table, const std::string& name) {
  for (const auto& c : table.columns) {
    if (c.name == name) return c.type;
  }
  bind_error("column not found in " + table.name + ": " + name, 0);
}

// An alias wins; otherwise sum over price becomes sum_price and count(*) becomes count_star. Names
// are not made unique here: lag(price, 1) and lag(price, 2) both become lag_price, and
// refuse_duplicate_outputs in bind_select rejects the pair unless one has an alias.
std::string output_name(const ast::SelectItem& item, const std::string& fn, const std::string& input) {
  if (item.alias) return *item.alias;
  return input.empty() ? fn + "_star" : fn + "_" + input;
}

// The SELECT-list checks shared by the shapes that add columns to every input
// row: each other item is a star, and there is at least one.
void require_star_items(const ast::SelectStmt& stmt, const TableDef& table, std::string_view qualifier,
                        const std::vector<std::size_t>& window_items, const std::string& beyond_message,
                        const std::string& no_star_message) {
  bool star_seen = false;
  for (std::size_t i = 0; i < stmt.targets.size(); ++i) {
    // Window items are recognised by position, not by looking at the expression again, so the
    // caller's list must use indexes into stmt.targets.
    if (std::find(window_items.begin(), window_items.end(), i) != window_items.end()) continue;
    const ast::SelectItem& item = stmt.targets[i];
    const ast::ColumnRef* star = star_ref(item.expr);
    if (star == nullptr) bind_error(beyond_message, item.loc.offset);
    if (item.alias) bind_error("SELECT * cannot have an alias", item.loc.offset);
    check_star_qualifier(*star, table, qualifier);
    star_seen = true;
  }
  // front() needs at least one window item; bind_select_body_ takes the window path only when the
  // list is not empty.
  if (!star_seen) bind_error(no_star_message, stmt.targets[window_items.front()].loc.offset);
}

// The columns of PARTITION BY, in order.
std::vector<std::string> partition_keys(const ast::OverClause& over, const TableDef& table, std::string_view qualifier,
                                        int32_t call_loc) {
  // An absent PARTITION BY gives an empty list, which is no error here. Ranking and running
  // aggregates accept it, while bind_last_n_agg refuses it before calling.
  std::vector<std::string> keys;
  keys.reserve(over.partition_by.size());
  for (const auto& e : over.partition_by) {
    const auto* ref = std::get_if<ast::ColumnRef>(&e);
    if (ref == nullptr) bind_error("PARTITION BY entry must be a column reference", call_loc);
    // Storing resolved names rather than the written form lets same_window compare a qualified and
    // an unqualified reference to one column as equal.
    keys.push_back(resolve_value_column_name(*ref, table, qualifier));
  }
  return keys;
}

// Whether an item's window is the reference's: same partition columns and the
// same ordering, position by position.
bool same_window(const ast::OverClause& over, const std::vector<std::string>& keys,
                 const std::vector<std::string>& order_columns, const std::vector<bool>& order_descending,
                 const TableDef& table, std::string_view qualifier) {
  // Checking both sizes first keeps the indexing below in range. Order matters: PARTITION BY a, b
  // does not match PARTITION BY b, a. Frames are not compared, so sums over different frame
  // lengths can share one window.
  if (over.partition_by.size() != keys.size() || over.order_by.size() != order_columns.size()) return false;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto* ref = std::get_if<ast::ColumnRef>(&over.partition_by[i]);
    // An entry that is not a column makes the windows differ instead of raising its own error, so
    // the user sees the caller's message about sharing one window.
    if (ref == nullptr || resolve_value_column_name(*ref, table, qualifier) != keys[i]) return false;
  }
  for (std::size_t i = 0; i < order_columns.size(); ++i) {
    const ast::SortItem& item = over.order_by[i];
    const auto* ref = std::get_if<ast::ColumnRef>(&item.expr);
    if (ref == nullptr || item.descending != order_descending[i] ||
        resolve_value_column_name(*ref, table, qualifier) != order_columns[i]) {
      return false;
    }
  }
  return true;
}

// The input's fields followed by one per output.
SchemaPtr appended_schema(const LogicalPlan& input, const std::vector<OverOutput>& outputs) {
  // The field list is copied, so the input plan's own schema stays as it was.
  col::FieldVector fields = input.schema()->fields();
  for (const auto& o : outputs) fields.push_back(col::field(o.name, o.type));
  return col::schema(std::move(fields));
}

}  // namespace

// The first window item alone picks the binder, and mixtures are refused there: RANK first and SUM
// second fails the single-window check in bind_ranking_, while SUM first and RANK second fails in
// the aggregate binders as an unsupported function.
PlanPtr Binder::bind_window_select_(const ast::SelectStmt& stmt, const TableDef& table, const std::string& qualifier,
                                    const ast::TableRef& ref, const std::vector<std::size_t>& window_items) const {
  const ast::FunctionCall& first = *over_call(stmt.targets[window_items.front()].expr);
  if (is_ranking_name(first.name)) return bind_ranking_(stmt, table, qualifier, ref, window_items);
  // A ROWS frame goes to last-N only if the table has no event time. With event time it is a
  // bounded running aggregate, and a RANGE frame without event time reaches bind_over_aggregate,
  // which refuses it for the missing property.
  if (first.over->frame == ast::FrameKind::Rows && !has_event_time_column(table)) {
    return bind_last_n_agg(stmt, table, qualifier, ref, window_items);
  }
  return bind_over_aggregate(stmt, table, qualifier, ref, window_items);
}

// Produces one LogicalRowNumber for all three ranking functions; only the RankKind tells them
// apart. Unlike the aggregate binders it accepts several ORDER BY columns, each ascending or
// descending, and needs no event time.
PlanPtr Binder::bind_ranking_(const ast::SelectStmt& stmt, const TableDef& table, const std::string& qualifier,
                              const ast::TableRef& ref, const std::vector<std::size_t>& window_items) const {
  // The window the refusals name.
  const int32_t loc = stmt.targets[window_items.front()].loc.offset;
  if (window_items.size() > 1) {
    bind_error("only one ranking window function per SELECT is supported", stmt.targets[window_items[1]].loc.offset);
  }
  if (!stmt.group_by.empty() || stmt.having) bind_error("ROW_NUMBER() is incompatible with GROUP BY / HAVING", loc);
  if (stmt.distinct || !stmt.order_by.empty() || stmt.limit || stmt.offset) {
    bind_error(
        "ROW_NUMBER() must appear as the only window in a SELECT *, ... shape (no DISTINCT / ORDER BY / LIMIT on this "
        "level)",
        loc);
  }
  require_star_items(stmt, table, qualifier, window_items, "SELECT items beyond ROW_NUMBER() must be `SELECT *`",
                     "ROW_NUMBER() requires `SELECT *, ROW_NUMBER()...` shape");

  const ast::SelectItem& item = stmt.targets[window_items.front()];
  const ast::FunctionCall& call = *over_call(item.expr);
  const int32_t call_loc = call.loc.offset;
  const RankKind kind = rank_kind_of(call.name);
  if (!call.args.empty()) bind_error("ranking window functions take no arguments", call_loc);
  if (call.over->order_by.empty()) bind_error("a ranking window function OVER requires a non-empty ORDER BY", call_loc);
  std::vector<std::string> keys = partition_keys(*call.over, table, qualifier, call_loc);
  std::vector<std::string> order_keys;
  // Runs parallel to order_keys: descending[i] is the direction of order_keys[i]. Both must grow
  // together, since apply_rank_filter_rewrite_ later hands the two lists on as a pair.
  std::vector<bool> descending;
  for (const auto& sort : call.over->order_by) {
    const auto* column = std::get_if<ast::ColumnRef>(&sort.expr);
    if (column == nullptr) bind_error("ORDER BY in OVER must be a column reference", sort_item_loc(sort));
    order_keys.push_back(resolve_value_column_name(*column, table, qualifier));
    descending.push_back(sort.descending);
  }
  // This name becomes the node's output_column, which an outer WHERE must use for the top-N
  // rewrite to apply. Without an alias, that is WHERE rn = 1.
  std::string name = item.alias.value_or("rn");

  PlanPtr input = filtered_input_(stmt, table, qualifier, ref, false);
  return std::make_unique<LogicalRowNumber>(std::move(input), std::move(keys), std::move(order_keys),
                                            std::move(descending), std::move(name), kind);
}

// Builds running aggregates over the source's event-time order. The first window item supplies the
// partition keys and the order column, and every item, the first included, is then compared with
// them. Function, argument and frame are kept per item in an OverOutput.
PlanPtr Binder::bind_over_aggregate(const ast::SelectStmt& stmt, const TableDef& table, const std::string& qualifier,
                                    const ast::TableRef& ref, const std::vector<std::size_t>& window_items) const {
  // The window the refusals name.
  const int32_t loc = stmt.targets[window_items.front()].loc.offset;
  if (!stmt.group_by.empty() || stmt.having) bind_error("OVER aggregates are incompatible with GROUP BY / HAVING", loc);
  if (stmt.distinct || !stmt.order_by.empty() || stmt.limit || stmt.offset) {
    bind_error("OVER aggregates must appear in a `SELECT *, ...` shape (no DISTINCT / ORDER BY / LIMIT on this level)",
               loc);
  }
  require_star_items(stmt, table, qualifier, window_items, "SELECT items beyond OVER aggregates must be `SELECT *`",
                     "OVER aggregates require a `SELECT *, agg() OVER (...)` shape");

  // The reference window: the first item's.
  const ast::FunctionCall& first = *over_call(stmt.targets[window_items.front()].expr);
  const int32_t first_loc = first.loc.offset;
  const ast::OverClause& window = *first.over;
  if (window.order_by.size() != 1) bind_error("OVER aggregate requires ORDER BY on a single event-time column", first_loc);
  const ast::SortItem& order = window.order_by.front();
  if (order.descending) bind_error("OVER aggregate ORDER BY must be ascending (event-time order)", first_loc);
  const auto* order_ref = std::get_if<ast::ColumnRef>(&order.expr);
  if (order_ref == nullptr) bind_error("OVER aggregate ORDER BY must be a column reference", first_loc);
  std::string order_column = resolve_value_column_name(*order_ref, table, qualifier);
  const auto event_time = table.properties.find("event_time_column");
  if (event_time == table.properties.end() || event_time->second.empty()) {
    bind_error("OVER aggregate requires the source table to declare event_time_column", first_loc);
  }
  // Ordering by another column is refused even if its values would sort the same way. With
  // event_time_column set to ts, ORDER BY ts passes and ORDER BY id does not.
  if (order_column != event_time->second) {
    bind_error("OVER aggregate ORDER BY column must be the source event_time_column ('" + event_time->second + "')",
               first_loc);
  }
  std::vector<std::string> keys = partition_keys(window, table, qualifier, first_loc);

  std::vector<OverOutput> outputs;
  for (const std::size_t position : window_items) {
    const ast::SelectItem& item = stmt.targets[position];
    const ast::FunctionCall& call = *over_call(item.expr);
    const int32_t call_loc = call.loc.offset;
    const std::string& fn = call.name;
    // The single order column and its ascending direction are passed as one-element lists, so an
    // item with two sort columns or with DESC does not match.
    if (!same_window(*call.over, keys, {order_column}, {false}, table, qualifier)) {
      bind_error("all OVER aggregates in a SELECT must share one PARTITION BY / ORDER BY window", call_loc);
    }
    // Tested before the general name check so that these two get the reason they cannot work on a
    // stream instead of the plain unsupported message.
    if (fn == "lead" || fn == "ntile") {
      bind_error(fn + " over an unbounded stream is not supported (needs look-ahead or the full partition)", call_loc);
    }
    if (call.distinct) bind_error("DISTINCT is not supported inside an OVER aggregate", call_loc);
    // These functions return a value of their input column rather than a computed one. That
    // decides two things below: the output has the column's own type, and a bounded frame is
    // refused.
    const bool navigation = fn == "first_value" || fn == "last_value" || fn == "lag";
    if (!navigation && !is_aggregate_fn_name(fn)) bind_error("unsupported window function in OVER: " + fn, call_loc);
    if (is_registered_udaf_name(fn)) {
      bind_error("UDAF '" + fn +
                     "' is not supported in an OVER window; use it in GROUP BY or a TUMBLE/HOP/CUMULATE/SESSION window",
                 call_loc);
    }

    OverOutput out;
    out.fn = fn;
    // Every output gets an offset, whatever its function; lag(price) keeps 1 and lag(price, 3)
    // replaces it with 3.
    out.lag_offset = 1;
    // input_column stays empty here, which is how output_name arrives at count_star and how
    // aggregate_output_type is told that no column is involved.
    if (fn == "count" && call.args.empty()) {
      // count() and count(*) count rows.
    } else if (fn == "lag") {
      const auto* arg = call.args.empty() ? nullptr : std::get_if<ast::ColumnRef>(&call.args[0]);
      if (arg == nullptr) bind_error("LAG requires a column argument", call_loc);
      out.input_column = resolve_value_column_name(*arg, table, qualifier);
      if (call.args.size() > 1) {
        const auto* offset = std::get_if<ast::IntLiteral>(&call.args[1]);
        if (offset == nullptr) bind_error("LAG offset must be an integer literal", call_loc);
        // An offset of 0 would name the current row, so the smallest accepted value is 1.
        if (offset->value < 1) bind_error("LAG offset must be >= 1", call_loc);
        out.lag_offset = offset->value;
        if (call.args.size() > 2) bind_error("LAG takes at most 2 arguments", call_loc);
      }
    } else {
      // Any argument count other than one leads to the same null as a non-column argument, so
      // sum(), sum(a, b) and sum(a + b) share one message.
      const auto* arg = call.args.size() == 1 ? std::get_if<ast::ColumnRef>(&call.args[0]) : nullptr;
      if (arg == nullptr) bind_error(fn + " OVER requires a single column argument", call_loc);
      out.input_column = resolve_value_column_name(*arg, table, qualifier);
    }
    out.name = output_name(item, fn, out.input_column);
    out.type = navigation ? column_type(table, out.input_column) : aggregate_output_type(fn, table, out.input_column);
    // For the default frame, frame_mode and frame_start are left as OverOutput initialises them.
    if (call.over->frame != ast::FrameKind::Unbounded) {
      if (navigation) {
        bind_error("bounded window frames (ROWS/RANGE) are not supported for " + fn + "; use the default frame",
                   call_loc);
      }
      // Mode 1 is a ROWS frame and mode 2 is the remaining bounded kind, RANGE. ROWS BETWEEN 2
      // PRECEDING AND CURRENT ROW gives mode 1 with the frame's preceding value as frame_start.
      out.frame_mode = call.over->frame == ast::FrameKind::Rows ? 1 : 2;
      out.frame_start = call.over->preceding;
    }
    outputs.push_back(std::move(out));
  }

  PlanPtr input = filtered_input_(stmt, table, qualifier, ref, false);
  // The schema must be computed while input and outputs still hold their contents; the next
  // statement moves both into the node.
  SchemaPtr schema = appended_schema(*input, outputs);
  return std::make_unique<LogicalOverAggregate>(std::move(input), std::move(keys), std::move(order_column),
                                                std::move(outputs), std::move(schema));
}

// Builds aggregates over the latest rows of each key for a table without event time, so any single
// column can supply the recency order. The result is not SELECT * plus extra columns: it holds
// just the listed partition columns and aggregates, in SELECT order. A partition column may be
// left out of the list.
PlanPtr Binder::bind_last_n_agg(const ast::SelectStmt& stmt, const TableDef& table, const std::string& qualifier,
                                const ast::TableRef& ref, const std::vector<std::size_t>& window_items) const {
  // The window the refusals name.
  const int32_t loc = stmt.targets[window_items.front()].loc.offset;
  if (!stmt.group_by.empty() || stmt.having) {
    bind_error("last-N window aggregates are incompatible with GROUP BY / HAVING", loc);
  }
  if (stmt.distinct || !stmt.order_by.empty() || stmt.limit || stmt.offset) {
    bind_error("last-N window aggregates may not carry DISTINCT / ORDER BY / LIMIT", loc);
  }

  const ast::FunctionCall& first = *over_call(stmt.targets[window_items.front()].expr);
  const int32_t first_loc = first.loc.offset;
  const ast::OverClause& window = *first.over;
  if (window.partition_by.empty()) {
    bind_error("last-N window aggregate requires a PARTITION BY (the per-key view key)", first_loc);
  }
  if (window.order_by.size() != 1) {
    bind_error("last-N window aggregate requires ORDER BY on a single recency column", first_loc);
  }
  const ast::SortItem& order = window.order_by.front();
  if (order.descending) {
    bind_error("last-N window aggregate ORDER BY must be ascending (the frame keeps the most-recent N)", first_loc);
  }
  const auto* order_ref = std::get_if<ast::ColumnRef>(&order.expr);
  if (order_ref == nullptr) bind_error("last-N window aggregate ORDER BY must be a column reference", first_loc);
  std::string order_column = resolve_value_column_name(*order_ref, table, qualifier);
  std::vector<std::string> keys = partition_keys(window, table, qualifier, first_loc);

  // Plain items: partition columns under their own names.
  const auto is_window_item = [&](std::size_t i) {
    return std::find(window_items.begin(), window_items.end(), i) != window_items.end();
  };
  // A first pass over the plain items alone. The second pass relies on it: its std::get on a plain
  // item would throw std::bad_variant_access for anything but a column reference.
  for (std::size_t i = 0; i < stmt.targets.size(); ++i) {
    if (is_window_item(i)) continue;
    const ast::SelectItem& item = stmt.targets[i];
    const auto* column = std::get_if<ast::ColumnRef>(&item.expr);
    if (column == nullptr || column->star) {
      bind_error("last-N window aggregate: non-aggregate SELECT items must be the PARTITION BY columns", item.loc.offset);
    }
    const std::string name = resolve_value_column_name(*column, table, qualifier);
    if (std::find(keys.begin(), keys.end(), name) == keys.end()) {
      bind_error("last-N window aggregate: SELECT column '" + name + "' is not a PARTITION BY column", item.loc.offset);
    }
    // An alias that repeats the column's resolved name changes nothing and is let through, so k AS
    // k is accepted and k AS key is not.
    if (item.alias && *item.alias != name) {
      bind_error("last-N window aggregate: aliasing a PARTITION BY column is not supported", item.loc.offset);
    }
  }

  static constexpr std::array<std::string_view, 5> kAccepted = {"sum", "count", "avg", "min", "max"};
  std::vector<OverOutput> outputs;
  // Holds the result's columns in SELECT order, while outputs holds the aggregates alone. For
  // SELECT sum(x) OVER (...), k the fields are sum_x, k and outputs has one entry.
  col::FieldVector fields;
  for (std::size_t i = 0; i < stmt.targets.size(); ++i) {
    const ast::SelectItem& item = stmt.targets[i];
    if (!is_window_item(i)) {
      const std::string name = resolve_value_column_name(std::get<ast::ColumnRef>(item.expr), table, qualifier);
      fields.push_back(col::field(name, column_type(table, name)));
      continue;
    }
    const ast::FunctionCall& call = *over_call(item.expr);
    const int32_t call_loc = call.loc.offset;
    const std::string& fn = call.name;
    if (!same_window(*call.over, keys, {order_column}, {false}, table, qualifier)) {
      bind_error("all last-N window aggregates must share one PARTITION BY / ORDER BY window", call_loc);
    }
    // same_window ignores frames, and the dispatcher looked only at the first item's, so a later
    // item with a RANGE or default frame is caught here.
    if (call.over->frame != ast::FrameKind::Rows) {
      bind_error("last-N window aggregate requires a ROWS frame (ROWS BETWEEN n PRECEDING AND CURRENT ROW)", call_loc);
    }
    if (call.distinct) bind_error("DISTINCT is not supported inside a last-N window aggregate", call_loc);
    // The list is narrower than in bind_over_aggregate: first_value, last_value and lag are
    // refused here even though they work as running functions.
    if (std::find(kAccepted.begin(), kAccepted.end(), fn) == kAccepted.end()) {
      bind_error("last-N window function must be one of SUM / COUNT / AVG / MIN / MAX: " + fn, call_loc);
    }
    OverOutput out;
    out.fn = fn;
    if (!(fn == "count" && call.args.empty())) {
      const auto* arg = call.args.size() == 1 ? std::get_if<ast::ColumnRef>(&call.args[0]) : nullptr;
      if (arg == nullptr) bind_error(fn + " over a last-N window requires a single column argument", call_loc);
      out.input_column = resolve_value_column_name(*arg, table, qualifier);
    }
    out.name = output_name(item, fn, out.input_column);
    out.type = aggregate_output_type(fn, table, out.input_column);
    out.lag_offset = 1;
    // Always the ROWS mode, since other frames were refused above. The length stays per item, so a
    // sum over 4 preceding rows and an average over 9 can stand side by side.
    out.frame_mode = 1;
    out.frame_start = call.over->preceding;
    fields.push_back(col::field(out.name, out.type));
    outputs.push_back(std::move(out));
  }

  PlanPtr input = filtered_input_(stmt, table, qualifier, ref, false);
  return std::make_unique<LogicalLastNAgg>(std::move(input), std::move(keys), std::move(order_column),
                                           std::move(outputs), col::schema(std::move(fields)));
}

// Replaces a ranking node by LogicalTopNPerKey when the outer WHERE is exactly a bound on the
// rank. Anything that does not fit the pattern returns the plan untouched with where_consumed_
// unset, so the WHERE remains an ordinary condition of the outer SELECT; only a fitting comparison
// with an unusable bound is an error.
PlanPtr Binder::apply_rank_filter_rewrite_(PlanPtr derived, const ast::SelectStmt& outer) const {
  auto* ranked = dynamic_cast<LogicalRowNumber*>(derived.get());
  if (ranked == nullptr || !outer.where) return derived;
  // The whole WHERE must be this one comparison. With rn <= 3 AND price > 10 the top node is not a
  // comparison on the rank, so no rewrite takes place.
  const auto* comparison = std::get_if<std::unique_ptr<ast::BinaryOp>>(&*outer.where);
  if (comparison == nullptr) return derived;
  const ast::BinaryOp& cmp = **comparison;
  if (cmp.op != ast::CompareKind::Eq && cmp.op != ast::CompareKind::Lt && cmp.op != ast::CompareKind::LtEq) {
    return derived;
  }
  // Sides are not swapped and the name must be unqualified: rn <= 3 fits, while 3 >= rn and t.rn
  // <= 3 leave the plan as it is.
  const auto* column = std::get_if<ast::ColumnRef>(&cmp.lhs);
  const auto* bound = std::get_if<ast::IntLiteral>(&cmp.rhs);
  if (column == nullptr || column->star || column->names.size() != 1 || column->names[0] != ranked->output_column ||
      bound == nullptr) {
    return derived;
  }
  int64_t n = bound->value;
  // Equality with a larger rank asks for one row out of the middle, which a node that keeps the
  // first n rows cannot express.
  if (cmp.op == ast::CompareKind::Eq && n != 1) bind_error("ROW_NUMBER() WHERE rn = N only supports N = 1", cmp.loc.offset);
  // rn < N keeps N - 1 rows; tested before subtracting so that no N overflows.
  if (n < (cmp.op == ast::CompareKind::Lt ? 2 : 1)) {
    bind_error("ROW_NUMBER() WHERE rn <op> N must yield N >= 1", cmp.loc.offset);
  }
  // From here n is the inclusive bound: rn < 4 and rn <= 3 both give 3, and rn < 2 gives 1. The
  // check above guarantees that n is still at least 1.
  if (cmp.op == ast::CompareKind::Lt) n -= 1;
  // ranked points into derived, so its members are moved out while derived is still alive. The
  // emptied ranking node is destroyed on return.
  PlanPtr top = std::make_unique<LogicalTopNPerKey>(std::move(ranked->input), std::move(ranked->partition_keys),
                                                    std::move(ranked->order_keys), std::move(ranked->descending), n,
                                                    ranked->rank_kind);
  // Tells the outer bind that its WHERE is already part of the plan. The derived table's own
  // bind_select has returned by now and restored the flag, so this write belongs to the outer
  // SELECT.
  where_consumed_ = true;
  return top;
}

}  // namespace rivul::sql
