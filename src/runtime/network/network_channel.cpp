#include "runtime/network/network_channel_impl.h"

#include <cstdio>


namespace rivul::network {

namespace detail {
void write_stderr_line(const std::string& line) {
  // stderr is unbuffered: one fwrite is one write, so lines never interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
}
}  // namespace detail

template class NetworkChannelSink<std::int64_t>;
template class NetworkChannelSink<std::string>;
template class NetworkChannelSource<std::int64_t>;
template class NetworkChannelSource<std::string>;

}  // namespace rivul::network
