/*
 * Fixes the run's request type, random tag and forward target once, then stamps each request with
 * the tag, its socket, sequence and send time, and derives the reply that the run's checker must
 * expect.
 */
#include "tools/reflect_bench/load_requests.h"

#include <span>

#include "protocol/request.h"
#include "tools/common/random_bytes.h"
#include "tools/reflect_bench/request_stamp.h"

namespace reflector::tools {

load_requests::load_requests(const load_plan& plan)
    : type_(plan.forward_target ? FORWARD : QUERY) {
  fill_random(std::span(reinterpret_cast<std::uint8_t*>(&run_tag_), sizeof run_tag_));
  if (plan.forward_target) target_ = plan.forward_target->wire();
  expected_ = {reply_type_for(type_), plan.request_size, run_tag_, plan.sockets};
}

void load_requests::write(datagram_batch& batch, unsigned count, std::uint16_t socket_index,
                          std::uint32_t first_sequence, std::uint64_t sent_ns) const {
  for (unsigned k = 0; k < count; ++k) {
    // Request k gets first_sequence + k, which wraps from 2^32 - 1 to 0 as unsigned arithmetic
    // does.
    const request_stamp stamp{run_tag_, socket_index, first_sequence + k, sent_ns};
    write_request(batch.buffer(k), type_, key_of(stamp), target_);
  }
}

}  // namespace reflector::tools
