/*
 * Turns a parsed SQL syntax tree into one line of nested, parenthesized text, so that trees can be
 * compared as strings. A dump call builds a fresh Dumper through render, which walks the tree and
 * appends to a single stream; expr, from and statement pick the right overload for the node a
 * variant holds, and those overloads call back into them for children. Output order is the order
 * of the calls. With locations on, a node's offset follows its text, so a = 1 can print as (= a@0
 * 1@4)@2.
 */
#include "support/ast_dump.h"

#include <sstream>

namespace rivul::sql::testing {

namespace {

using namespace ast;

// Holds the output of one dump. Leaves write their text and then loc; compound nodes write an
// opening parenthesis and a name, then their children, then close. Nothing clears the stream, so a
// second tree would be appended to the first.
class Dumper {
 public:
  explicit Dumper(bool locations) : locations_(locations) {}

  std::string str() const { return out_.str(); }
  void text(std::string_view t) { out_ << t; }

  // Writes nothing when locations are off, so callers call it unconditionally and both output
  // forms share one code path.
  void loc(const Loc& l) {
    if (locations_) out_ << '@' << l.offset;
  }

  // The variant's alternatives select a node overload at compile time, so a new expression type
  // does not compile until it has one.
  void expr(const Expr& e) {
    std::visit([this](const auto& node) { this->node(node); }, e);
  }

  // Puts a space before each item, so an empty list adds nothing and callers write no separator
  // first.
  void exprs(const std::vector<Expr>& list) {
    for (const auto& e : list) {
      out_ << ' ';
      expr(e);
    }
  }

  // Names t and a print as t.a, t with a star as t.*, and a star without names as *.
  void node(const ColumnRef& c) {
    for (size_t i = 0; i < c.names.size(); ++i) out_ << (i ? "." : "") << c.names[i];
    if (c.star) out_ << (c.names.empty() ? "*" : ".*");
    loc(c.loc);
  }
  void node(const IntLiteral& v) {
    out_ << v.value;
    loc(v.loc);
  }
  void node(const FloatLiteral& v) {
    out_ << "float(" << v.text << '|' << v.value << ')';
    loc(v.loc);
  }
  void node(const StringLiteral& v) {
    out_ << '\'' << v.value << '\'';
    loc(v.loc);
  }
  void node(const BoolLiteral& v) {
    out_ << (v.value ? "true" : "false");
    loc(v.loc);
  }
  void node(const NullLiteral& v) {
    out_ << "null";
    loc(v.loc);
  }
  void node(const std::unique_ptr<BinaryOp>& n) {
    // Indexed by the enum's value, so the entries must stay in the enum's order and cover it; a
    // value past the end would read outside the array. The other name tables here work the same
    // way.
    static const char* const kOps[] = {"=", "<>", "<", "<=", ">", ">="};
    out_ << '(' << kOps[static_cast<int>(n->op)] << ' ';
    expr(n->lhs);
    out_ << ' ';
    expr(n->rhs);
    close(n->loc);
  }
  void node(const std::unique_ptr<LogicalOp>& n) {
    out_ << (n->op == LogicalKind::And ? "(and" : "(or");
    exprs(n->operands);
    close(n->loc);
  }
  void node(const std::unique_ptr<NotOp>& n) {
    out_ << "(not ";
    expr(n->operand);
    close(n->loc);
  }
  void node(const std::unique_ptr<IsNullOp>& n) {
    out_ << (n->negated ? "(is-not-null " : "(is-null ");
    expr(n->operand);
    close(n->loc);
  }
  void node(const std::unique_ptr<ArithOp>& n) {
    // Operands are a list, so (neg a) and (+ a 1) come from the same code.
    static const char* const kOps[] = {"+", "-", "*", "/", "%", "||", "neg"};
    out_ << '(' << kOps[static_cast<int>(n->op)];
    exprs(n->operands);
    close(n->loc);
  }
  void node(const std::unique_ptr<FunctionCall>& n) {
    out_ << "(call " << n->name;
    if (n->distinct) out_ << " distinct";
    exprs(n->args);
    // A window prints inside the call, for example (call sum x (over (partition k) (order ts) rows
    // 5)).
    if (n->over) {
      const OverClause& o = *n->over;
      out_ << " (over";
      if (!o.partition_by.empty()) {
        out_ << " (partition";
        exprs(o.partition_by);
        out_ << ')';
      }
      if (!o.order_by.empty()) {
        out_ << ' ';
        sort_items(o.order_by);
      }
      static const char* const kFrames[] = {"unbounded", "rows", "range"};
      out_ << ' ' << kFrames[static_cast<int>(o.frame)];
      if (o.frame != FrameKind::Unbounded) out_ << ' ' << o.preceding;
      close(o.loc);
    }
    close(n->loc);
  }
  void node(const std::unique_ptr<CastOp>& n) {
    out_ << "(cast " << n->target;
    mods(n->modifiers);
    out_ << ' ';
    expr(n->operand);
    close(n->loc);
  }
  void node(const std::unique_ptr<CaseExpr>& n) {
    out_ << "(case";
    for (const auto& b : n->branches) {
      out_ << " (when ";
      expr(b.when);
      out_ << ' ';
      expr(b.then);
      close(b.loc);
    }
    if (n->else_result) {
      out_ << " (else ";
      expr(*n->else_result);
      // close is not used because the else result has no location of its own apart from its
      // expression's.
      out_ << ')';
    }
    close(n->loc);
  }
  void node(const std::unique_ptr<SubLink>& n) {
    static const char* const kKinds[] = {"in", "not-in", "exists", "scalar"};
    out_ << '(' << kKinds[static_cast<int>(n->kind)];
    // A single tested expression prints bare, as in (in a (select ...)), and a row of them in
    // parentheses, as in (in (a b) (select ...)). With neither, the subquery follows the kind
    // directly.
    if (n->test) {
      out_ << ' ';
      expr(*n->test);
    }
    if (!n->test_row.empty()) {
      out_ << " (";
      for (size_t i = 0; i < n->test_row.size(); ++i) {
        if (i) out_ << ' ';
        expr(n->test_row[i]);
      }
      out_ << ')';
    }
    out_ << ' ';
    select(*n->subquery);
    close(n->loc);
  }
  void node(const std::unique_ptr<ArrayLiteral>& n) {
    out_ << "(array";
    exprs(n->elements);
    close(n->loc);
  }
  void node(const std::unique_ptr<Subscript>& n) {
    out_ << "(subscript ";
    expr(n->base);
    out_ << ' ';
    expr(n->index);
    close(n->loc);
  }
  void node(const std::unique_ptr<RowConstructor>& n) {
    out_ << "(row";
    for (size_t i = 0; i < n->fields.size(); ++i) {
      out_ << ' ';
      // names may be shorter than fields, and an entry may be empty; such a field prints without a
      // prefix. One named and one unnamed field give (row x:1 2).
      if (i < n->names.size() && n->names[i]) out_ << *n->names[i] << ':';
      expr(n->fields[i]);
    }
    // The two lists should be the same length. A mismatch is written into the text, such as
    // !names=2 for three fields, so it shows up in a comparison instead of passing unseen.
    if (n->names.size() != n->fields.size()) out_ << " !names=" << n->names.size();
    close(n->loc);
  }
  void node(const std::unique_ptr<FieldAccess>& n) {
    out_ << "(field ";
    expr(n->base);
    out_ << ' ' << n->field;
    close(n->loc);
  }

  // Same dispatch as expr, for the items of a FROM list. Joins call back here for both sides, so
  // nested joins print as nested parentheses.
  void from(const FromItem& f) {
    std::visit([this](const auto& item) { this->from_node(item); }, f);
  }
  void from_node(const TableRef& t) {
    if (t.schema) out_ << *t.schema << '.';
    out_ << t.name;
    if (t.alias) out_ << " as " << *t.alias;
    loc(t.loc);
  }
  void from_node(const std::unique_ptr<JoinClause>& j) {
    static const char* const kKinds[] = {"inner", "left", "right", "full"};
    out_ << '(' << kKinds[static_cast<int>(j->kind)] << "-join ";
    from(j->left);
    out_ << ' ';
    from(j->right);
    if (j->on) {
      out_ << " on ";
      expr(*j->on);
    }
    close(j->loc);
  }
  void from_node(const std::unique_ptr<SubqueryItem>& s) {
    out_ << "(subquery " << s->alias << ' ';
    select(*s->query);
    close(s->loc);
  }
  void from_node(const std::unique_ptr<MatchRecognizeClause>& c) {
    out_ << "(match-recognize ";
    from_node(c->source);
    if (!c->partition_by.empty()) {
      out_ << " (partition";
      for (const auto& k : c->partition_by) out_ << ' ' << k;
      out_ << ')';
    }
    if (!c->order_by.empty()) out_ << " order " << c->order_by;
    if (!c->measures.empty()) {
      out_ << " (measures";
      // Measures and the predicates below are written as plain text, not walked as expressions.
      for (const auto& [e, a] : c->measures) out_ << " [" << e << " as " << a << ']';
      out_ << ')';
    }
    if (!c->pattern.empty()) {
      out_ << " (pattern";
      // Both bounds are written even for a plain variable, so min 1 and max 1 give A{1,1}.
      for (const auto& v : c->pattern) out_ << ' ' << v.name << '{' << v.min << ',' << v.max << '}';
      out_ << ')';
    }
    if (!c->defines.empty()) {
      out_ << " (define";
      for (const auto& d : c->defines) out_ << " [" << d.variable << ": " << d.predicate << ']';
      out_ << ')';
    }
    if (c->all_rows_per_match) out_ << " all-rows";
    lifted_alias(c->alias);
    close(c->loc);
  }
  void from_node(const std::unique_ptr<ProcessTableFunctionClause>& c) {
    out_ << "(ptf " << c->function << ' ';
    from_node(c->table);
    if (!c->partition_by.empty()) {
      out_ << " (partition";
      for (const auto& k : c->partition_by) out_ << ' ' << k;
      out_ << ')';
    }
    if (!c->order_by.empty()) out_ << " order " << c->order_by;
    lifted_alias(c->alias);
    close(c->loc);
  }
  void from_node(const std::unique_ptr<MlPredictClause>& c) {
    out_ << "(ml-predict ";
    from_node(c->table);
    out_ << " model " << c->model;
    if (!c->columns.empty()) names(c->columns);
    lifted_alias(c->alias);
    close(c->loc);
  }
  void from_node(const std::unique_ptr<VectorSearchClause>& c) {
    out_ << "(vector-search ";
    from_node(c->table);
    out_ << " in " << c->vector_table;
    // An empty column name or a top_k of 0 is treated as not given and left out.
    if (!c->query_column.empty()) out_ << " query " << c->query_column;
    if (!c->index_column.empty()) out_ << " index " << c->index_column;
    if (c->top_k != 0) out_ << " top " << c->top_k;
    with_options(c->options);
    lifted_alias(c->alias);
    close(c->loc);
  }

  // Calls itself for type arguments, so nested types print in full. Field names are optional: with
  // them the arguments print as row<a int, b text>, without them as map<int, text>. Array
  // dimensions come last, two of them as [][].
  void type(const TypeName& t) {
    if (!t.schema.empty()) out_ << t.schema << '.';
    out_ << t.name;
    mods(t.modifiers);
    if (!t.type_args.empty()) {
      out_ << '<';
      for (size_t i = 0; i < t.type_args.size(); ++i) {
        if (i) out_ << ", ";
        if (i < t.field_names.size()) out_ << t.field_names[i] << ' ';
        type(t.type_args[i]);
      }
      out_ << '>';
    }
    for (int i = 0; i < t.array_dims; ++i) out_ << "[]";
    loc(t.loc);
  }

  void column(const ColumnDef& c) {
    out_ << c.name << ' ';
    type(c.type);
    for (const auto& k : c.constraints) {
      out_ << " [" << to_string(k.kind) << ' ' << k.contype;
      loc(k.loc);
      out_ << ']';
    }
    loc(c.loc);
  }

  void option(const StorageOption& o) {
    out_ << o.key << "='" << o.value << '\'';
    loc(o.loc);
  }

  void statement(const Statement& s) {
    std::visit([this](const auto& node) { this->stmt(node); }, s);
  }

  void stmt(const CreateTableStmt& s) {
    out_ << "(create-table";
    if (s.if_not_exists) out_ << " if-not-exists";
    out_ << ' ';
    qualified(s.schema, s.name);
    out_ << " (";
    for (size_t i = 0; i < s.columns.size(); ++i) {
      if (i) out_ << ", ";
      column(s.columns[i]);
    }
    out_ << ')';
    with_options(s.options);
    close(s.loc);
  }
  void stmt(const CreateModelStmt& s) {
    out_ << "(create-model";
    if (s.if_not_exists) out_ << " if-not-exists";
    out_ << ' ';
    qualified(s.schema, s.name);
    out_ << " (input";
    for (const auto& c : s.input_columns) {
      out_ << ' ';
      column(c);
    }
    out_ << ") (output";
    for (const auto& c : s.output_columns) {
      out_ << ' ';
      column(c);
    }
    out_ << ')';
    with_options(s.options);
    close(s.loc);
  }
  // Adds no wrapper, so a query prints the same alone as inside another statement.
  void stmt(const SelectStmt& s) { select(s); }
  void stmt(const InsertStmt& s) {
    out_ << "(insert ";
    from_node(s.target);
    if (!s.columns.empty()) names(s.columns);
    out_ << ' ';
    select(s.source);
    close(s.loc);
  }
  void stmt(const DropTableStmt& s) {
    static const char* const kKinds[] = {"drop-table", "drop-matview", "drop-view"};
    out_ << '(' << kKinds[static_cast<int>(s.kind)];
    if (s.if_exists) out_ << " if-exists";
    for (const auto& n : s.names) out_ << ' ' << n;
    close(s.loc);
  }
  void stmt(const ShowTablesStmt& s) {
    out_ << "(show-tables";
    close(s.loc);
  }
  void stmt(const CreateMaterializedViewStmt& s) {
    out_ << "(create-matview ";
    qualified(s.schema, s.name);
    with_options(s.options);
    out_ << ' ';
    select(s.query);
    close(s.loc);
  }
  void stmt(const RefreshMatViewStmt& s) {
    out_ << "(refresh-matview ";
    qualified(s.schema, s.name);
    close(s.loc);
  }
  void stmt(const CreateViewStmt& s) {
    out_ << "(create-view";
    if (s.or_replace) out_ << " or-replace";
    out_ << ' ';
    qualified(s.schema, s.name);
    if (!s.column_aliases.empty()) names(s.column_aliases);
    out_ << ' ';
    select(s.query);
    close(s.loc);
  }
  void stmt(const CreateFunctionStmt& s) {
    out_ << (s.aggregate ? "(create-aggregate" : "(create-function");
    if (s.or_replace) out_ << " or-replace";
    out_ << ' ' << s.name << " (";
    for (size_t i = 0; i < s.param_types.size(); ++i) {
      if (i) out_ << ", ";
      // Parameters without a name, or beyond the end of the name list, print as their type alone.
      if (i < s.param_names.size() && !s.param_names[i].empty()) out_ << s.param_names[i] << ' ';
      type(s.param_types[i]);
    }
    out_ << ") returns ";
    type(s.return_type);
    out_ << " language " << s.language << " (as";
    for (const auto& d : s.definition) out_ << " '" << d << '\'';
    out_ << ')';
    close(s.loc);
  }
  void stmt(const DropFunctionStmt& s) {
    out_ << "(drop-function";
    if (s.if_exists) out_ << " if-exists";
    for (const auto& n : s.names) out_ << ' ' << n;
    close(s.loc);
  }
  void stmt(const AlterTableStmt& s) {
    out_ << "(alter-table";
    if (s.if_exists) out_ << " if-exists";
    out_ << ' ';
    qualified(s.schema, s.name);
    static const char* const kKinds[] = {"add-column", "drop-column", "alter-type", "set", "reset"};
    // One statement may carry several commands. The same code prints all kinds by writing just the
    // fields that are set, with an empty type name standing for no type: (alter-table t
    // (add-column c int) (drop-column d)).
    for (const auto& c : s.commands) {
      out_ << " (" << kKinds[static_cast<int>(c.kind)];
      if (c.if_exists) out_ << " if-exists";
      if (!c.column.empty()) out_ << ' ' << c.column;
      if (!c.type.name.empty()) {
        out_ << ' ';
        type(c.type);
      }
      for (const auto& o : c.options) {
        out_ << ' ';
        option(o);
      }
      close(c.loc);
    }
    close(s.loc);
  }
  void stmt(const RenameStmt& s) {
    out_ << (s.kind == RenameKind::Table ? "(rename-table" : "(rename-column");
    if (s.if_exists) out_ << " if-exists";
    out_ << ' ';
    qualified(s.schema, s.name);
    if (!s.column.empty()) out_ << ' ' << s.column;
    out_ << ' ' << s.new_name;
    close(s.loc);
  }
  void stmt(const AnalyzeStmt& s) {
    out_ << "(analyze " << s.table;
    if (!s.columns.empty()) names(s.columns);
    close(s.loc);
  }
  void stmt(const std::unique_ptr<ExplainStmt>& s) {
    out_ << "(explain ";
    statement(s->statement);
    close(s->loc);
  }

  // A query is either a set operation over two queries or a plain select. The first form needs
  // left and right to be set and calls itself for both, so a left-nested chain prints as
  // (union-all (union-all (select 1) (select 2)) (select 3)).
  void select(const SelectStmt& s) {
    if (s.set_op != SetOpKind::None) {
      // The empty first entry stands for None, which does not get here, and keeps the other names
      // at their enum positions.
      static const char* const kOps[] = {"", "union-all", "union", "intersect", "intersect-all",
                                         "except", "except-all"};
      out_ << '(' << kOps[static_cast<int>(s.set_op)];
      ctes(s);
      out_ << ' ';
      select(*s.left);
      out_ << ' ';
      select(*s.right);
      close(s.loc);
      return;
    }
    out_ << "(select";
    ctes(s);
    // Clauses print in a fixed order and only when present, so a short query stays short: (select
    // a as x from t limit 5).
    for (const auto& t : s.targets) {
      out_ << ' ';
      expr(t.expr);
      if (t.alias) out_ << " as " << *t.alias;
      loc(t.loc);
    }
    if (!s.from.empty()) {
      out_ << " from";
      for (const auto& f : s.from) {
        out_ << ' ';
        from(f);
      }
    }
    if (s.where) {
      out_ << " where ";
      expr(*s.where);
    }
    if (!s.group_by.empty()) {
      out_ << " group";
      exprs(s.group_by);
    }
    if (s.having) {
      out_ << " having ";
      expr(*s.having);
    }
    if (!s.order_by.empty()) {
      out_ << ' ';
      sort_items(s.order_by);
    }
    if (s.limit) out_ << " limit " << *s.limit;
    if (s.offset) out_ << " offset " << *s.offset;
    if (s.distinct) out_ << " distinct";
    close(s.loc);
  }

 private:
  // Ends a compound node. The location comes after the parenthesis, so it can't be taken for that
  // of the last child.
  void close(const Loc& l) {
    out_ << ')';
    loc(l);
  }
  void mods(const std::vector<int32_t>& m) {
    if (m.empty()) return;
    out_ << '(';
    for (size_t i = 0; i < m.size(); ++i) out_ << (i ? "," : "") << m[i];
    out_ << ')';
  }
  // Writes no space in front, so callers add one. Ascending order is not marked: (order a b desc).
  void sort_items(const std::vector<SortItem>& items) {
    out_ << "(order";
    for (const auto& item : items) {
      out_ << ' ';
      expr(item.expr);
      if (item.descending) out_ << " desc";
      loc(item.loc);
    }
    out_ << ')';
  }
  void lifted_alias(const std::optional<std::string>& alias) {
    if (alias) out_ << " as " << *alias;
  }
  void qualified(const std::optional<std::string>& schema, const std::string& name) {
    if (schema) out_ << *schema << '.';
    out_ << name;
  }
  // Writes empty parentheses for an empty list, so callers test for that first.
  void names(const std::vector<std::string>& list) {
    out_ << " (";
    for (size_t i = 0; i < list.size(); ++i) out_ << (i ? " " : "") << list[i];
    out_ << ')';
  }
  void with_options(const std::vector<StorageOption>& options) {
    if (options.empty()) return;
    out_ << " (with";
    for (const auto& o : options) {
      out_ << ' ';
      option(o);
    }
    out_ << ')';
  }
  // Each common table expression gets its own group right after the query's opening name, as in
  // (select (with c (select 1)) a from c).
  void ctes(const SelectStmt& s) {
    for (const auto& c : s.ctes) {
      out_ << " (with " << c.name << ' ';
      select(*c.query);
      close(c.loc);
    }
  }

  bool locations_;
  std::ostringstream out_;
};

template <typename F>
std::string render(bool locations, F f) {
  Dumper d(locations);
  f(d);
  return d.str();
}

}  // namespace

std::string dump(const Expr& e, bool l) {
  return render(l, [&](Dumper& d) { d.expr(e); });
}
std::string dump(const FromItem& f, bool l) {
  return render(l, [&](Dumper& d) { d.from(f); });
}
std::string dump(const TypeName& t, bool l) {
  return render(l, [&](Dumper& d) { d.type(t); });
}
std::string dump(const ColumnDef& c, bool l) {
  return render(l, [&](Dumper& d) { d.column(c); });
}
std::string dump(const StorageOption& o, bool l) {
  return render(l, [&](Dumper& d) { d.option(o); });
}
// Being an exact match, this overload is chosen over the one for Statement when given a
// SelectStmt; both print the same text.
std::string dump(const SelectStmt& s, bool l) {
  return render(l, [&](Dumper& d) { d.select(s); });
}
std::string dump(const Statement& s, bool l) {
  return render(l, [&](Dumper& d) { d.statement(s); });
}
std::string dump(const Script& s, bool l) {
  return render(l, [&](Dumper& d) {
    for (size_t i = 0; i < s.statements.size(); ++i) {
      if (i) d.text("; ");
      d.statement(s.statements[i]);
    }
    // The flag prints like one more statement: two statements and the flag give a; b;
    // allow-unbounded-state, and the flag alone prints without the separator.
    if (s.allow_unbounded_state) d.text(s.statements.empty() ? "allow-unbounded-state" : "; allow-unbounded-state");
  });
}

}  // namespace rivul::sql::testing
