#pragma once

#include <cstdint>

// Data-plane bridge metrics in the global registry, labelled by direction.
namespace rivul::metrics::net {

void connect_attempt(const char* direction);
void reconnect(const char* direction);

// Sending side (direction "sink").
void close_send();
void send_error();
void bytes_sent_inc(std::uint64_t bytes);
void records_sent_inc(std::uint64_t records);
void credit_exhaustion();

// Receiving side (direction "source").
void recv_error();
// A connection closed unadmitted: no edge token in time, or another first frame.
void peer_refused();
void bytes_received_inc(std::uint64_t bytes);
void records_received_inc(std::uint64_t records);

}  // namespace rivul::metrics::net
