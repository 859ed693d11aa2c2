/*
 * Sums the port's sockets. drops starts engaged at zero; once any socket's drops are unknown it is
 * reset and stays nullopt, so an empty list totals 0 drops.
 */
#include "tools/reflect_stats/service_snapshot.h"

namespace reflector::tools {

socket_totals total_over(const std::vector<socket_view>& sockets) {
  socket_totals totals;
  totals.drops = 0;
  for (const auto& one : sockets) {
    totals.queued_bytes += one.socket.queued_bytes;
    totals.receive_buffer_bytes += one.socket.receive_buffer_bytes;
    if (one.socket.drops && totals.drops) {
      *totals.drops += *one.socket.drops;
    } else {
      totals.drops.reset();
    }
  }
  return totals;
}

}  // namespace reflector::tools
