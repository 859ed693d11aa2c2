/*
 * Lists the UDP sockets bound to one local port by asking the kernel's sock_diag netlink interface
 * to dump every UDP socket of a family. It does this once for IPv6 and once for IPv4, each time
 * over a fresh netlink socket. collect_dump walks each received buffer message by message.
 * socket_from drops entries for other ports and fills the rest from the entry itself.
 * read_memory_figures then overwrites the queue figures from the SK_MEMINFO attribute when one is
 * present. A failing system call or a kernel error message throws std::system_error.
 */
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "tool_platform/netlink_dump_request.h"
#include "tool_platform/owned_descriptor.h"
#include "tool_platform/udp_port_sockets.h"

namespace reflector {
namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

owned_descriptor open_diag_socket() {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd == -1) fail("sock_diag socket");
  return owned_descriptor(fd);
}

// Asks for every UDP socket of the family, with its memory figures; the
// kernel has no cheaper filter by port than its bytecode, and a host's UDP
// sockets are few.
void send_dump_request(int fd, int family) {
  inet_diag_req_v2 sockets{};
  sockets.sdiag_family = static_cast<std::uint8_t>(family);
  sockets.sdiag_protocol = IPPROTO_UDP;
  // Setting every state bit keeps any socket from being left out because of its state.
  sockets.idiag_states = ~0u;
  // The extension flags are numbered from one, so bit INET_DIAG_SKMEMINFO - 1 requests the memory
  // attribute.
  sockets.idiag_ext = 1u << (INET_DIAG_SKMEMINFO - 1);
  const auto message = dump_request(SOCK_DIAG_BY_FAMILY, 0, sockets);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == -1) {
    fail("sock_diag request");
  }
}

std::string printed_address(int family, const inet_diag_sockid& id) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, id.idiag_src, text, sizeof text);
  return text;
}

void read_memory_figures(const inet_diag_msg& entry, std::uint32_t length, udp_port_socket& socket) {
  const auto* attribute = reinterpret_cast<const rtattr*>(&entry + 1);
  // The attributes follow the entry inside the message, so their space is the message length less
  // the netlink header and the entry.
  auto remaining = static_cast<int>(length - NLMSG_LENGTH(sizeof entry));
  for (; RTA_OK(attribute, remaining); attribute = RTA_NEXT(attribute, remaining)) {
    if (attribute->rta_type != INET_DIAG_SKMEMINFO) continue;
    std::uint32_t memory[SK_MEMINFO_VARS] = {};
    const auto size = std::min<std::size_t>(RTA_PAYLOAD(attribute), sizeof memory);
    std::memcpy(memory, RTA_DATA(attribute), size);
    socket.queued_bytes = memory[SK_MEMINFO_RMEM_ALLOC];
    socket.receive_buffer_bytes = memory[SK_MEMINFO_RCVBUF];
    // drops is set only when the copied bytes reach past word SK_MEMINFO_DROPS, so a shorter
    // attribute leaves it nullopt.
    if (size > SK_MEMINFO_DROPS * sizeof(std::uint32_t)) socket.drops = memory[SK_MEMINFO_DROPS];
  }
}

// One entry of the dump, or nothing when it is for another port.
std::optional<udp_port_socket> socket_from(const nlmsghdr& header, std::uint16_t port) {
  // A message too short to hold an inet_diag_msg is passed over rather than read past its end.
  if (header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
  const auto& entry = *static_cast<const inet_diag_msg*>(NLMSG_DATA(&header));
  if (ntohs(entry.id.idiag_sport) != port) return std::nullopt;
  udp_port_socket socket;
  socket.id = entry.idiag_inode;
  socket.family = entry.idiag_family;
  socket.local_address = printed_address(entry.idiag_family, entry.id);
  socket.uid = entry.idiag_uid;
  // This value is a fallback: the memory attribute, when sent, replaces it.
  socket.queued_bytes = entry.idiag_rqueue;
  read_memory_figures(entry, header.nlmsg_len, socket);
  return socket;
}

// Reads the dump's answers until its end, keeping the port's sockets.
void collect_dump(int fd, std::uint16_t port, std::vector<udp_port_socket>& found) {
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    const ssize_t received = recv(fd, buffer, sizeof buffer, 0);
    if (received == -1) {
      if (errno == EINTR) continue;
      fail("sock_diag answer");
    }
    auto remaining = static_cast<std::uint32_t>(received);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
      if (header->nlmsg_type == NLMSG_DONE) return;
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        // The kernel reports a negative errno. A message too short to carry it is reported as
        // EPROTO.
        errno = header->nlmsg_len >= NLMSG_LENGTH(sizeof *error) ? -error->error : EPROTO;
        fail("sock_diag dump");
      }
      if (auto socket = socket_from(*header, port)) found.push_back(std::move(*socket));
    }
    // A zero-length receive means nothing more will come, so the dump ends even without an
    // NLMSG_DONE.
    if (received == 0) return;
  }
}

}  // namespace

std::vector<udp_port_socket> udp_sockets_on_port(std::uint16_t port) {
  std::vector<udp_port_socket> found;
  for (const int family : {AF_INET6, AF_INET}) {
    const owned_descriptor diag = open_diag_socket();
    send_dump_request(diag.get(), family);
    collect_dump(diag.get(), port, found);
  }
  return found;
}

}  // namespace reflector
