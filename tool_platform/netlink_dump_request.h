// A netlink request for a whole table (a dump): the header every such
// request carries, then what the family asks about (a link's family, a
// socket's family and protocol). Linux only.
#pragma once

#include <linux/netlink.h>

#include <cstdint>

namespace reflector {

template <typename Query>
struct netlink_dump_request {
  nlmsghdr header;
  Query query;
};

template <typename Query>
netlink_dump_request<Query> dump_request(std::uint16_t type, std::uint32_t sequence, const Query& query) {
  netlink_dump_request<Query> request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = sequence;
  request.query = query;
  return request;
}

}  // namespace reflector
