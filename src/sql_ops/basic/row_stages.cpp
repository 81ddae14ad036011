/*
 * Compiles the runtime's templates for SQL rows once, as the explicit instantiation definitions
 * that answer the extern template declarations in row_stages.h. The _impl headers are included
 * here because an explicit instantiation needs the member bodies in view. A new operator shape,
 * such as another input or output type, needs its lines in both files: declared there alone it
 * fails to link.
 */
#include "sql_ops/basic/row_stages.h"

#include "capture/capture_impl.h"
#include "operators/map_filter_operators_impl.h"
#include "runtime/base/bounded_channel_impl.h"
#include "runtime/co_operator_stage_impl.h"
#include "runtime/dag_impl.h"
#include "runtime/emitter_impl.h"
#include "runtime/gated_timer_fire_impl.h"
#include "runtime/operator_stage_impl.h"
#include "runtime/sink_stage_impl.h"
#include "runtime/source_stage_impl.h"

namespace rivul {

template class BoundedChannel<StreamElement<sql::Row>>;
template class SubtaskEmitter<sql::Row>;
template class Emitter<sql::Row>;
template class Operator<sql::Row, sql::Row>;
template class Operator<std::string, sql::Row>;
template class Operator<sql::Row, std::string>;
template class MapOperator<sql::Row, sql::Row>;
template class MapOperator<std::string, sql::Row>;
template class MapOperator<sql::Row, std::string>;
template class CoOperator<sql::Row, sql::Row, sql::Row>;
template class Source<sql::Row>;
template class Sink<sql::Row>;

namespace capture {
RIVUL_CAPTURE_INSTANTIATE(sql::Row)
}  // namespace capture

namespace detail {
// One line per input and output pair, the same three pairs as the OperatorStage instantiations
// that follow.
RIVUL_GATED_TIMERS(sql::Row, sql::Row)
RIVUL_GATED_TIMERS(std::string, sql::Row)
RIVUL_GATED_TIMERS(sql::Row, std::string)
template class OperatorStage<sql::Row, sql::Row>;
template class OperatorStage<std::string, sql::Row>;
template class OperatorStage<sql::Row, std::string>;
template class CoOperatorStage<sql::Row, sql::Row, sql::Row>;
template class SourceStage<sql::Row>;
template class SinkExitGuard<sql::Row>;
template class SinkStage<sql::Row>;
}  // namespace detail

// Dag is an ordinary class with member templates, so no class instantiation covers these; each
// function is named with its full signature, which has to agree with the header's declaration.
template StageHandle<sql::Row> Dag::add_source<sql::Row>(std::shared_ptr<Source<sql::Row>>);
template StageHandle<sql::Row> Dag::add_sink<sql::Row>(const StageHandle<sql::Row>&, std::shared_ptr<Sink<sql::Row>>);
template StageHandle<sql::Row> Dag::add_operator<sql::Row, sql::Row>(const StageHandle<sql::Row>&,
                                                                     std::shared_ptr<Operator<sql::Row, sql::Row>>,
                                                                     std::shared_ptr<const Codec<sql::Row>>);
// The codec is that of the operator's input, so text to row takes a Codec<std::string>, while row
// to text takes a Codec<Row>.
template StageHandle<sql::Row> Dag::add_operator<std::string, sql::Row>(
    const StageHandle<std::string>&, std::shared_ptr<Operator<std::string, sql::Row>>,
    std::shared_ptr<const Codec<std::string>>);
template StageHandle<std::string> Dag::add_operator<sql::Row, std::string>(
    const StageHandle<sql::Row>&, std::shared_ptr<Operator<sql::Row, std::string>>,
    std::shared_ptr<const Codec<sql::Row>>);
template StageHandle<sql::Row> Dag::add_co_operator<sql::Row, sql::Row, sql::Row>(
    const StageHandle<sql::Row>&, const StageHandle<sql::Row>&,
    std::shared_ptr<CoOperator<sql::Row, sql::Row, sql::Row>>, std::optional<Codec<sql::Row>>,
    std::optional<Codec<sql::Row>>);
// Same template arguments as the function before it; the SideInputs parameters make it a separate
// overload that needs its own instantiation.
template StageHandle<sql::Row> Dag::add_co_operator<sql::Row, sql::Row, sql::Row>(
    Dag::SideInputs<sql::Row>, Dag::SideInputs<sql::Row>, std::shared_ptr<CoOperator<sql::Row, sql::Row, sql::Row>>,
    std::optional<Codec<sql::Row>>, std::optional<Codec<sql::Row>>);

}  // namespace rivul
