#pragma once

// The factories of the line-file connector kinds over strings, one string
// per line: "file_text_source", "file_text_sink" and "file_2pc_sink_string".

#include <memory>
#include <string>

#include "operators/build_context.h"
#include "operators/sink_operator.h"
#include "operators/source_operator.h"

namespace rivul::connectors {

// "path" (required), "batch_size" (256); parallelism 1 only.
std::shared_ptr<Source<std::string>> make_file_text_source(const plugin::BuildContext& ctx);
// "path" (required; ".<subtask>" appended at parallelism 2 or more), "append".
std::shared_ptr<Sink<std::string>> make_file_text_sink(const plugin::BuildContext& ctx);
// "dir" (required): the base of staging/ and committed/.
std::shared_ptr<Sink<std::string>> make_file_2pc_sink_string(const plugin::BuildContext& ctx);

}  // namespace rivul::connectors
