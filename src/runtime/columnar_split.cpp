/*
 * Compiles the keyed split and the gather for int64 and string elements, so that code including
 * only the declaring header links against these copies.
 */
#include "runtime/columnar_split_impl.h"

namespace rivul {

// Another element type needs its own lines here, with matching extern declarations in the header,
// as includers there see no definitions.
template struct KeyedColumnarSplit<std::int64_t>;
template struct KeyedColumnarSplit<std::string>;
template ColumnarSplitter<std::int64_t> make_keyed_columnar_split(ColumnarKeyFn<std::int64_t>, std::size_t);
template ColumnarSplitter<std::string> make_keyed_columnar_split(ColumnarKeyFn<std::string>, std::size_t);
template std::optional<std::vector<Batch<std::int64_t>>> gather_columnar_by_target(const Batch<std::int64_t>&,
                                                                                     const std::vector<int>&,
                                                                                     std::size_t);
template std::optional<std::vector<Batch<std::string>>> gather_columnar_by_target(const Batch<std::string>&,
                                                                                   const std::vector<int>&,
                                                                                   std::size_t);

}  // namespace rivul
