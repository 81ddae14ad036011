#pragma once

// Readable one-line renderings of syntax-tree values, for comparing trees in tests.
//
//   column refs   a  t.a  t.*  *          literals  5  float(2.50|2.5)  'x'  true  null
//   operators     (= a 1) (and a b) (not a) (is-null a) (is-not-null a) (+ a b) (neg a)
//   calls         (call sum v) (call count distinct x) (call sum v (over (partition k)
//                 (order ts desc) rows 5))
//   others        (cast decimal(10,2) x) (case (when c r) (else e)) (in x (select ...))
//                 (not-in (a b) (select ...)) (exists (select ...)) (scalar (select ...))
//                 (array 1 2) (subscript a 1) (row n:1 2) (field r f)
//   FROM items    t  s.t  t as o  (inner-join a b on (= ...))  (subquery s (select ...))
//   types         pg_catalog.numeric(10,2)[]  row<a pg_catalog.int4, b map<k, v>>[]
//   select        (select <targets> [from ...] [where ...] [group ...] [having ...]
//                 [order ...] [limit n] [offset n] [distinct]) or (union-all L R)
//   lifted        (match-recognize t [(partition k)] [order o] [(measures [e as a])] [(pattern A{1,-1})]
//                 [(define [A: p])] [all-rows] [as m]) (ptf f t [(partition k)] [order o] [as a])
//                 (ml-predict t model m [(a b)]) (vector-search t in v [query q] [index i] [top k] [(with ..)])
//   statements    (create-table [if-not-exists] s.t (a T, b T) [(with k='v')])
//                 (insert t [(a b)] (select ...)) (drop-table|drop-matview|drop-view [if-exists] n)
//                 (create-view [or-replace] v [(x y)] (select ...)) (create-matview m [(with ..)] (select ..))
//                 (create-function|create-aggregate f (a T) returns T language l (as 'd'))
//                 (alter-table t (add-column c T) (drop-column c) (alter-type c T) (set k='v') (reset k=''))
//                 (rename-table t u) (rename-column t a b) (analyze t [(a b)]) (explain <statement>)
//   script        statements joined by "; ", then "; allow-unbounded-state" when set
//
// With locations, every node with a loc is followed by @offset.

#include <string>

#include "sql/front/ast.h"

namespace rivul::sql::testing {

std::string dump(const ast::Expr& e, bool locations = false);
std::string dump(const ast::FromItem& f, bool locations = false);
std::string dump(const ast::TypeName& t, bool locations = false);
std::string dump(const ast::ColumnDef& c, bool locations = false);
std::string dump(const ast::StorageOption& o, bool locations = false);
std::string dump(const ast::SelectStmt& s, bool locations = false);
std::string dump(const ast::Statement& s, bool locations = false);
std::string dump(const ast::Script& s, bool locations = false);

}  // namespace rivul::sql::testing
