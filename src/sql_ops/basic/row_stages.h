/*
 * Tells the compiler that the row versions of these templates are instantiated elsewhere, so that
 * files using them do not each generate their own copy. The definitions are in row_stages.cpp, and
 * a program that uses a declared member has to link that object. The graph functions of Dag take
 * operators, sources and sinks over rows and return the stage handles that later calls connect to.
 */
#pragma once

// The runtime's stages, emitters and graph builders for SQL rows, and the
// operator, two-input operator, source and sink bases over rows, instantiated
// once here.

#include <string>

#include "capture/capture.h"
#include "operators/co_operator.h"
#include "operators/map_filter_operators.h"
#include "operators/operator_base.h"
#include "operators/sink_operator.h"
#include "operators/source_operator.h"
#include "runtime/base/bounded_channel.h"
#include "runtime/dag.h"
#include "runtime/base/emitter.h"
#include "runtime/co_operator_stage.h"
#include "runtime/operator_stage.h"
#include "runtime/sink_stage.h"
#include "runtime/source_stage.h"
#include "sql/rows/row.h"

namespace rivul {

// An extern declaration stops implicit instantiation but does not stop the compiler from inlining
// members that are defined inline.
extern template class BoundedChannel<StreamElement<sql::Row>>;
extern template class SubtaskEmitter<sql::Row>;
extern template class Emitter<sql::Row>;
extern template class Operator<sql::Row, sql::Row>;
extern template class Operator<std::string, sql::Row>;
extern template class Operator<sql::Row, std::string>;
extern template class MapOperator<sql::Row, sql::Row>;
// This pair of map operators, text to row and row to text, is what the JSON operators in
// row_text_operators.cpp are made of.
extern template class MapOperator<std::string, sql::Row>;
extern template class MapOperator<sql::Row, std::string>;
extern template class CoOperator<sql::Row, sql::Row, sql::Row>;
extern template class Source<sql::Row>;
extern template class Sink<sql::Row>;

namespace capture {
extern template class EpochCaptureBuffer<sql::Row>;
}  // namespace capture

namespace detail {
// The stages cover the same three input and output pairs as Operator; a pair added to one list
// belongs in the other too.
extern template class OperatorStage<sql::Row, sql::Row>;
extern template class OperatorStage<std::string, sql::Row>;
extern template class OperatorStage<sql::Row, std::string>;
extern template class CoOperatorStage<sql::Row, sql::Row, sql::Row>;
extern template class SourceStage<sql::Row>;
extern template class SinkExitGuard<sql::Row>;
extern template class SinkStage<sql::Row>;
}  // namespace detail

// run_row_scan uses add_source and add_sink for its two-stage graph.
extern template StageHandle<sql::Row> Dag::add_source<sql::Row>(std::shared_ptr<Source<sql::Row>>);
extern template StageHandle<sql::Row> Dag::add_sink<sql::Row>(const StageHandle<sql::Row>&,
                                                              std::shared_ptr<Sink<sql::Row>>);
extern template StageHandle<sql::Row> Dag::add_operator<sql::Row, sql::Row>(
    const StageHandle<sql::Row>&, std::shared_ptr<Operator<sql::Row, sql::Row>>, std::shared_ptr<const Codec<sql::Row>>);
extern template StageHandle<sql::Row> Dag::add_operator<std::string, sql::Row>(
    const StageHandle<std::string>&, std::shared_ptr<Operator<std::string, sql::Row>>,
    std::shared_ptr<const Codec<std::string>>);
extern template StageHandle<std::string> Dag::add_operator<sql::Row, std::string>(
    const StageHandle<sql::Row>&, std::shared_ptr<Operator<sql::Row, std::string>>,
    std::shared_ptr<const Codec<sql::Row>>);
extern template StageHandle<sql::Row> Dag::add_co_operator<sql::Row, sql::Row, sql::Row>(
    const StageHandle<sql::Row>&, const StageHandle<sql::Row>&,
    std::shared_ptr<CoOperator<sql::Row, sql::Row, sql::Row>>, std::optional<Codec<sql::Row>>,
    std::optional<Codec<sql::Row>>);
// This overload takes SideInputs where the one before it takes a single stage handle per input.
extern template StageHandle<sql::Row> Dag::add_co_operator<sql::Row, sql::Row, sql::Row>(
    Dag::SideInputs<sql::Row>, Dag::SideInputs<sql::Row>, std::shared_ptr<CoOperator<sql::Row, sql::Row, sql::Row>>,
    std::optional<Codec<sql::Row>>, std::optional<Codec<sql::Row>>);

}  // namespace rivul
