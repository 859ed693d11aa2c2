// The requests of one load run and what their replies must be: all of one
// type (QUERY, or FORWARD to the run's target), each stamped with the run's
// random tag, so that replies meant for another run are told apart, and with
// its socket, sequence number and send time.
#pragma once

#include <cstdint>

#include "protocol/endpoint_encoding.h"
#include "tools/reflect_bench/datagram_batch.h"
#include "tools/reflect_bench/load_plan.h"
#include "tools/reflect_bench/reply_check.h"

namespace reflector::tools {

class load_requests {
 public:
  explicit load_requests(const load_plan& plan);

  // Writes count requests into batch for the socket at socket_index,
  // numbered from first_sequence on and stamped sent_ns.
  void write(datagram_batch& batch, unsigned count, std::uint16_t socket_index,
             std::uint32_t first_sequence, std::uint64_t sent_ns) const;

  const reply_expectation& expected_reply() const { return expected_; }

 private:
  std::uint16_t type_;
  std::uint16_t run_tag_ = 0;
  wire_endpoint target_;
  reply_expectation expected_;
};

}  // namespace reflector::tools
