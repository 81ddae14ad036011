#pragma once

// The replay driver of a registered operator: its factory, given a build
// context that holds the captured parameters, makes the operator that
// capture::make_operator_replay runs again.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "capture/replay_driver.h"
#include "operators/build_context.h"

namespace rivul::plugin::detail {

template <typename In, typename Out>
capture::ReplayDriver make_replay_driver(
    std::function<std::shared_ptr<Operator<In, Out>>(const BuildContext&)> factory, Codec<In> in_codec,
    Codec<Out> out_codec) {
  return capture::make_operator_replay<In, Out>(
      [factory = std::move(factory)](const std::map<std::string, std::string>& params) {
        BuildContext build;
        build.params = params;
        return factory(build);
      },
      std::move(in_codec), std::move(out_codec));
}

}  // namespace rivul::plugin::detail
