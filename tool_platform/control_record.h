// Finding one record in the control data a receive left in a message (a
// timestamp, a drop count), for the readers of each. The data is checked
// to lie whole within the buffer before it is read: a record the buffer cut
// short keeps, on FreeBSD, its full length.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace reflector {

enum class control_record_state {
  none,    // no record of that kind
  whole,   // found, and data holds it
  broken,  // found cut short, or a malformed record came before it
};

template <typename Data>
struct control_record_search {
  control_record_state state = control_record_state::none;
  Data data{};
};

// The first record of level and type in message's control data, its data
// read as a Data.
template <typename Data>
control_record_search<Data> find_control_record(const msghdr& message, int level, int type) noexcept {
  static_assert(std::is_trivially_copyable_v<Data>);
  control_record_search<Data> search;
  const auto* end = static_cast<const std::uint8_t*>(message.msg_control) + message.msg_controllen;
  for (const cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(c))) {
    // A record shorter than its header would make the walk stand still.
    if (c->cmsg_len < CMSG_LEN(0)) {
      search.state = control_record_state::broken;
      return search;
    }
    if (c->cmsg_level != level || c->cmsg_type != type) continue;
    if (c->cmsg_len < CMSG_LEN(sizeof(Data)) ||
        reinterpret_cast<const std::uint8_t*>(CMSG_DATA(c)) + sizeof(Data) > end) {
      search.state = control_record_state::broken;
      return search;
    }
    std::memcpy(&search.data, CMSG_DATA(c), sizeof(Data));
    search.state = control_record_state::whole;
    return search;
  }
  return search;
}

}  // namespace reflector
