/*
 * Instantiates both bridge templates for int64 and string, matching the extern declarations in the
 * header, and picks the data-plane bind host from the environment.
 */
#include "runtime/network/network_bridge_impl.h"

#include <cstdlib>

namespace rivul::network {

std::string data_bind_host() {
  const char* host = std::getenv("RIVUL_DATA_BIND_HOST");
  return host != nullptr && host[0] != '\0' ? std::string(host) : std::string("127.0.0.1");
}

template class NetworkBridgeSink<std::int64_t>;
template class NetworkBridgeSink<std::string>;
template class NetworkBridgeSource<std::int64_t>;
template class NetworkBridgeSource<std::string>;

}  // namespace rivul::network
