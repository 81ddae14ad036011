#pragma once

// What the sources of the GROUP BY operator share beside its header;
// included by them only.

#include <algorithm>
#include <iterator>
#include <vector>

#include "state/snapshot_stream.h"

namespace rivul::sql::aggregate_row_detail {

// Room for n elements, doubling: the tables of groups are reached at random,
// so large ones ask for huge pages before their pages are first written.
template <typename T>
void reserve_huge(std::vector<T>& v, std::size_t n) {
  if (n <= v.capacity()) return;
  std::vector<T> next;
  next.reserve(std::max(n, 2 * v.capacity()));
  rivul::detail::advise_huge_pages(next.data(), next.capacity() * sizeof(T));
  next.insert(next.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
  v.swap(next);
}

}  // namespace rivul::sql::aggregate_row_detail
