#pragma once

// Where one peer subtask's data-plane listener waits for a sender: carried by
// the control protocol's deployment records and handed to the bridges.

#include <cstdint>
#include <string>

namespace rivul::cluster {

struct PeerAddress {
  std::string role;
  std::uint32_t subtask_idx = 0;  // job-global
  std::string host;
  std::uint16_t port = 0;
  std::string token;  // what the peer's inbound bridge admits over TCP

  bool operator==(const PeerAddress&) const = default;
};

}  // namespace rivul::cluster
