/*
 * Builds the table of crafted Ethernet frames for the fast-path tests, each paired with the
 * fast_path_reason it is expected to get and the family it is judged under. Every case is a
 * frame_case whose optional shape lambda edits a udp_frame_spec before build_frame runs and whose
 * optional spoil lambda edits the built bytes after. crafted_frames runs each case, from five
 * groups, against every one of four base frames (IPv4 or IPv6, with or without an 802.1Q tag) that
 * case_applies admits, starting each time from base_spec. steer_checksum_to_zero runs
 * handle_message itself, so a frame meant to give a zero reply checksum is judged on the reply's
 * real bytes.
 */
#include "tests/fast_path/crafted_frames.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "protocol/reflection.h"
#include "protocol/request.h"
#include "tests/fast_path/frame_builder.h"

namespace reflector::xdp::test {
namespace {

// A message of `length` bytes as a client writes it, with garbage in xport
// and xaddress for the reply to overwrite and a pattern after the header;
// cut short below header_size.
std::vector<std::uint8_t> message(std::uint16_t type, std::size_t length) {
  // The buffer is at least header_size long so write_request always has a whole header to write
  // into; the resize at the end cuts it back, so query(1) writes 40 bytes and returns only the
  // first.
  std::vector<std::uint8_t> m(std::max(length, header_size));
  // One fixed key for every crafted message, so frames differ only in what each case changes.
  const request_key key{{0xaa, 0xbb, 0xcc, 0xdd},
                        {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c}};
  // write_request lays out the header from the type and key; the loops below then overwrite parts
  // of what it wrote.
  write_request(m.data(), type, key);
  // For every type but FORWARD the bytes from xport_offset to the end of the header get a pattern
  // that depends on the index; FORWARD messages keep them as write_request left them.
  if (type != FORWARD) {
    for (std::size_t i = xport_offset; i < header_size; ++i) m[i] = static_cast<std::uint8_t>(0xe0 + i);
  }
  // The cast keeps the low byte of 0x5a ^ i, so byte 40 holds 0x72; this fills only bytes past the
  // header, so a message of 40 bytes or fewer gets none.
  for (std::size_t i = header_size; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(0x5a ^ i);
  // A no-op when length is already at least header_size; otherwise this drops the bytes written
  // past length.
  m.resize(length);
  return m;
}

// Shorthand for a QUERY of the given length, the message most cases start from.
std::vector<std::uint8_t> query(std::size_t length) { return message(QUERY, length); }

// Length fields, each alone or both in agreement.
void set_ip_payload_length(built_frame& f, std::size_t udp_length) {
  // IPv6's payload length counts only what follows its fixed header, so it is the UDP length as it
  // is; IPv4's total length includes its own header, taken from the low nibble times 4, so a
  // 48-byte datagram under a 5-word header gives 20 + 48 = 68.
  if (f.datagram.ipv6) {
    f.write16(f.network + ipv6_field::payload_length, static_cast<std::uint16_t>(udp_length));
  } else {
    const std::size_t header = static_cast<std::size_t>(f.bytes[f.network] & 0x0f) * 4;
    f.write16(f.network + ipv4_field::total_length, static_cast<std::uint16_t>(header + udp_length));
  }
}

// Only the UDP length field changes: the IP length, the checksum and datagram.length stay as they
// were, which is how cases make the two lengths disagree.
void set_udp_length(built_frame& f, std::size_t udp_length) {
  f.write16(f.udp() + udp_field::length, static_cast<std::uint16_t>(udp_length));
}

// Both headers say the datagram is udp_length bytes long, and its checksum
// covers just those: any bytes of it beyond become Ethernet padding.
void set_datagram_length(built_frame& f, std::size_t udp_length) {
  // Both length fields are written first, then datagram.length, which udp_sum and later calls to
  // datagram_length read.
  set_ip_payload_length(f, udp_length);
  set_udp_length(f, udp_length);
  f.datagram.length = udp_length;
  // The checksum is recomputed only when the claimed datagram holds at least a UDP header and lies
  // inside the frame; for 7 bytes, or one byte past the frame, it is left as built.
  if (udp_length >= 8 && f.udp() + udp_length <= f.bytes.size()) f.recompute_udp_checksum();
}

// Reads the recorded length, which set_udp_length and set_ip_payload_length leave alone, so a case
// adding 1 to it starts from the length the frame was built with.
std::size_t datagram_length(const built_frame& f) { return f.datagram.length; }

// The version sits in the high nibble of the first network byte; the header length in the low
// nibble is kept.
void set_version(built_frame& f, unsigned version) {
  f.bytes[f.network] = static_cast<std::uint8_t>(version << 4 | (f.bytes[f.network] & 0x0f));
}

// Rewrites the whole first byte as version 4 with the given header length in 32-bit words, so 6
// claims a 24-byte header though no options were built.
void set_ipv4_header_words(built_frame& f, unsigned words) {
  f.bytes[f.network] = static_cast<std::uint8_t>(0x40 | words);
}

// Two bytes before the network header is the ethertype that introduces IP: in a tagged frame that
// is the one after the tag, not the outer 802.1Q one.
void set_ethertype(built_frame& f, std::uint16_t ethertype) { f.write16(f.network - 2, ethertype); }

// The 802.1Q tag control information: priority, drop eligibility, VLAN id.
void set_vlan_tag(built_frame& f, std::uint16_t tag_control) { f.write16(ethertype_offset + 2, tag_control); }

// Moves the prefix (payload bytes 0-1, which the reply carries back as they
// are) so that the sum over the request, or over its reply, comes to ffff:
// that datagram's checksum then computes to 0 and is sent as ffff.
void steer_checksum_to_zero(built_frame& f, bool of_reply) {
  // The sum is taken over this copy, so the frame itself changes only in its prefix and its
  // checksum.
  std::vector<std::uint8_t> judged = f.bytes;
  if (of_reply) {
    // Bytes 20-39 as handle_message writes them; swapping the addresses and
    // the ports leaves the sum as it is.
    address16 source{};
    // The source goes to handle_message as 16 bytes: an IPv6 source from offset 8 of its header,
    // an IPv4 one from offset 12 placed after ff ff as ::ffff:a.b.c.d.
    if (f.datagram.ipv6) {
      std::copy_n(f.bytes.begin() + static_cast<std::ptrdiff_t>(f.network + 8), 16, source.begin());
    } else {
      source[10] = source[11] = 0xff;
      std::copy_n(f.bytes.begin() + static_cast<std::ptrdiff_t>(f.network + 12), 4, source.begin() + 12);
    }
    // memcpy takes the source port bytes as they lie in the frame, in network order, without
    // converting them.
    std::uint16_t port;
    std::memcpy(&port, &f.bytes[f.udp()], sizeof port);
    // The buffer holds longest_request bytes for handle_message to work in; length is the UDP
    // payload, the datagram less its 8-byte header.
    std::array<std::uint8_t, longest_request> buffer{};
    const auto length = static_cast<std::uint32_t>(f.datagram.length - 8);
    std::copy_n(f.bytes.begin() + static_cast<std::ptrdiff_t>(f.payload()), length, buffer.begin());
    // drop starts true; if handle_message leaves it so, the frame was not answered and there is no
    // reply to steer, so the throw stops the table from being built.
    bool drop = true;
    handle_message(source, port, buffer.data(), length, drop);
    if (drop) throw std::logic_error("steering the checksum of a reply to a frame not answered");
    // Only the payload is swapped for the reply's; the headers stay the request's, which the
    // existing comment shows gives the same sum.
    std::copy_n(buffer.begin(), length, judged.begin() + static_cast<std::ptrdiff_t>(f.payload()));
  }
  // The sum of the request as built, or of its reply when of_reply is set.
  const std::uint16_t sum = udp_sum(judged, f.datagram, false);
  const std::uint16_t prefix = f.read16(f.payload());
  // Adding the complement of the sum to the prefix word adds it to the total, so a sum of 1234
  // with prefix 0001 gives a prefix of edcc and a total of 1234 + edcb = ffff; the 64-bit addition
  // goes through fold to come back to 16 bits.
  f.write16(f.payload(), fold(std::uint64_t{prefix} + static_cast<std::uint16_t>(~sum)));
  // The request's own checksum must be recomputed after its prefix changed, or the frame would
  // carry a checksum for the old bytes.
  f.recompute_udp_checksum();
}

// Which base frames a case runs on: all four, one family, or the two tagged ones of either family.
enum class applies { always, ipv4, ipv6, tagged };

// One row of the table: a name, the reason the fast path should give, and the edits that turn a
// base frame into this case.
struct frame_case {
  std::string name;
  fast_path_reason reason;
  // An empty shape or spoil is skipped by crafted_frames, so a case with neither is the base frame
  // unchanged.
  std::function<void(udp_frame_spec&)> shape = nullptr;  // before the frame is built
  std::function<void(built_frame&)> spoil = nullptr;     // after
  applies to = applies::always;
  // Set for frames whose ethertype no longer leads to IP, which crafted_frames reports as
  // family_other whatever the base.
  bool not_ip = false;  // judged as family other
};

// address_of turns the text into the 16-byte form the spec stores; the two setters differ only in
// the field they write.
void set_source(udp_frame_spec& s, const char* address) { s.source = address_of(address); }
void set_destination(udp_frame_spec& s, const char* address) { s.destination = address_of(address); }

// Cases on the message inside the datagram; those without a shape keep base_spec's 40-byte QUERY.
std::vector<frame_case> payload_cases() {
  // The table expects type and magic to be judged before size (a 1300-byte unknown type or bad
  // magic is dropped for that, not passed as oversize) and shortness before magic (bad magic at 39
  // bytes is dropped as short).
  std::vector<frame_case> cases{
      {.name = "FORWARD", .reason = reason_passed_forward,
       .shape = [](auto& s) { s.payload = message(FORWARD, 40); }},
      {.name = "FORWARD of 1233 bytes", .reason = reason_passed_forward,
       .shape = [](auto& s) { s.payload = message(FORWARD, 1233); }},
      {.name = "FORWARD of 39 bytes", .reason = reason_dropped_short,
       .shape = [](auto& s) { s.payload = message(FORWARD, 39); }},
      {.name = "unknown type, oversize", .reason = reason_dropped_type,
       .shape = [](auto& s) { s.payload = message(0x0003, 1300); }},
      {.name = "bad magic, oversize", .reason = reason_dropped_magic,
       .shape = [](auto& s) { s.payload = query(1300); s.payload[magic_offset] ^= 0x80; }},
      {.name = "bad magic, 39 bytes", .reason = reason_dropped_short,
       .shape = [](auto& s) { s.payload = query(39); s.payload[magic_offset] ^= 0x80; }},
      {.name = "magic byte-swapped", .reason = reason_dropped_magic,
       .shape = [](auto& s) { std::swap(s.payload[4], s.payload[5]); std::swap(s.payload[6], s.payload[7]); }},
  };
  // Every edge of the QUERY's length, odd lengths among them.
  for (const auto& [length, reason] :
       {std::pair{0, reason_dropped_short}, std::pair{1, reason_dropped_short},
        std::pair{39, reason_dropped_short}, std::pair{40, reason_answered}, std::pair{41, reason_answered},
        std::pair{43, reason_answered}, std::pair{555, reason_answered}, std::pair{1231, reason_answered},
        std::pair{1232, reason_answered}, std::pair{1233, reason_passed_oversize},
        std::pair{1300, reason_passed_oversize}}) {
    // The int from the pair becomes a size_t so the lambda captures it ready for query.
    const auto bytes = static_cast<std::size_t>(length);
    // Per the table 0 to 39 bytes are dropped as short, 40 to 1232 answered and 1233 or more
    // passed as oversize; 41, 43 and 1231 check odd lengths.
    cases.push_back({.name = "QUERY of " + std::to_string(bytes) + " bytes", .reason = reason,
                     .shape = [bytes](auto& s) { s.payload = query(bytes); }});
  }
  // Each type gets a 40-byte message, so only the type word differs from a valid QUERY; the two
  // reply types are dropped like any other.
  for (const std::uint16_t type : {QUERY_REPLY, FORWARD_REPLY, std::uint16_t{0x0000}, std::uint16_t{0x0003},
                                   std::uint16_t{0x0100}, std::uint16_t{0x0200}, std::uint16_t{0x0201},
                                   std::uint16_t{0xffff}}) {
    // 0100 and 0200 are QUERY and FORWARD with their bytes swapped.
    cases.push_back({.name = "other message types", .reason = reason_dropped_type,
                     .shape = [type](auto& s) { s.payload = message(type, 40); }});
  }
  // Each of the four magic bytes, from magic_offset, is flipped in its low bit and in all its
  // bits: eight cases on the base QUERY.
  for (std::size_t byte = magic_offset; byte < magic_offset + 4; ++byte) {
    for (const std::uint8_t change : {std::uint8_t{0x01}, std::uint8_t{0xff}}) {
      cases.push_back({.name = "one magic byte changed", .reason = reason_dropped_magic,
                       .shape = [byte, change](auto& s) { s.payload[byte] ^= change; }});
    }
  }
  return cases;
}

// Cases on UDP checksums and on bytes after the datagram that the lengths do not cover.
std::vector<frame_case> checksum_and_padding_cases() {
  // In the set_datagram_length cases the length includes the 8-byte UDP header, so 48 leaves 40
  // payload bytes and 20 as padding, and 1241 claims 1233 of the 1240 built; the empty-datagram
  // case pads with zeros to 60 bytes while both lengths still say 8.
  return {
      {.name = "invalid UDP checksum, answered with one still invalid", .reason = reason_answered,
       .shape = [](auto& s) { s.checksum = checksum_kind::invalid; }},
      {.name = "invalid UDP checksum, odd length", .reason = reason_answered,
       .shape = [](auto& s) { s.checksum = checksum_kind::invalid; s.payload = query(77); }},
      {.name = "no UDP checksum over IPv4", .reason = reason_answered,
       .shape = [](auto& s) { s.checksum = checksum_kind::zero; }, .to = applies::ipv4},
      {.name = "no UDP checksum over IPv6", .reason = reason_passed_zero_checksum,
       .shape = [](auto& s) { s.checksum = checksum_kind::zero; }, .to = applies::ipv6},
      {.name = "no UDP checksum over IPv6, 39 bytes", .reason = reason_passed_zero_checksum,
       .shape = [](auto& s) { s.checksum = checksum_kind::zero; s.payload = query(39); }, .to = applies::ipv6},
      {.name = "request checksum computes to 0, sent as ffff", .reason = reason_answered,
       .spoil = [](auto& f) { steer_checksum_to_zero(f, false); }},
      {.name = "reply checksum computes to 0", .reason = reason_answered,
       .spoil = [](auto& f) { steer_checksum_to_zero(f, true); }},
      {.name = "reply checksum computes to 0, odd length", .reason = reason_answered,
       .shape = [](auto& s) { s.payload = query(123); },
       .spoil = [](auto& f) { steer_checksum_to_zero(f, true); }},
      {.name = "reply checksum computes to 0, longest", .reason = reason_answered,
       .shape = [](auto& s) { s.payload = query(1232); },
       .spoil = [](auto& f) { steer_checksum_to_zero(f, true); }},
      {.name = "IPv4 header checksum wrong, carried over", .reason = reason_answered,
       .shape = [](auto& s) { s.ipv4_header_checksum_valid = false; }, .to = applies::ipv4},
      {.name = "1 byte of Ethernet padding", .reason = reason_answered,
       .shape = [](auto& s) { s.trailer = {0xee}; }},
      {.name = "18 bytes of Ethernet padding after an odd payload", .reason = reason_answered,
       .shape = [](auto& s) { s.payload = query(41); s.trailer.assign(18, 0xee); }},
      {.name = "empty datagram padded to the Ethernet minimum", .reason = reason_dropped_short,
       .shape = [](auto& s) { s.payload = {}; },
       .spoil = [](auto& f) { f.bytes.resize(std::max<std::size_t>(f.bytes.size(), 60), 0); }},
      {.name = "lengths agree on 40 of 60 payload bytes, the rest padding", .reason = reason_answered,
       .shape = [](auto& s) { s.payload = query(60); }, .spoil = [](auto& f) { set_datagram_length(f, 48); }},
      {.name = "lengths agree on 39 of 60 payload bytes", .reason = reason_dropped_short,
       .shape = [](auto& s) { s.payload = query(60); }, .spoil = [](auto& f) { set_datagram_length(f, 47); }},
      {.name = "lengths agree on 1232 of 1240 payload bytes", .reason = reason_answered,
       .shape = [](auto& s) { s.payload = query(1240); },
       .spoil = [](auto& f) { set_datagram_length(f, 1240); }},
      {.name = "lengths agree on 1233 of 1240 payload bytes", .reason = reason_passed_oversize,
       .shape = [](auto& s) { s.payload = query(1240); },
       .spoil = [](auto& f) { set_datagram_length(f, 1241); }},
  };
}

// Cases on who sent the frame and to whom, some of whose expectations rest on the local addresses,
// subnets and guarded ranges of the host passed in.
std::vector<frame_case> address_cases(const test_host& host) {
  // Pairs in this table fix an order of checks: a foreign MAC beats a malformed length, a
  // malformed length beats a bad source, and a bad source beats bad magic and a missing IPv6
  // checksum.
  std::vector<frame_case> cases{
      {.name = "foreign destination MAC", .reason = reason_passed_not_local,
       .shape = [](auto& s) { s.destination_mac = {0x02, 0x00, 0x5e, 0x00, 0x53, 0x99}; }},
      {.name = "broadcast destination MAC", .reason = reason_passed_not_local,
       .shape = [](auto& s) { s.destination_mac = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}; }},
      {.name = "destination MAC one bit off in the last byte", .reason = reason_passed_not_local,
       .shape = [](auto& s) { s.destination_mac[5] ^= 0x01; }},
      {.name = "destination MAC with the group bit added", .reason = reason_passed_not_local,
       .shape = [](auto& s) { s.destination_mac[0] |= 0x01; }},
      {.name = "group source MAC", .reason = reason_passed_bad_source,
       .shape = [](auto& s) { s.source_mac = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}; }},
      {.name = "broadcast source MAC", .reason = reason_passed_bad_source,
       .shape = [](auto& s) { s.source_mac = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}; }},
      {.name = "source MAC of the interface itself", .reason = reason_answered,
       .shape = [](auto& s) { s.source_mac = s.destination_mac; }},
      {.name = "foreign IPv4 destination", .reason = reason_passed_not_local,
       .shape = [](auto& s) { set_destination(s, "192.0.2.11"); }, .to = applies::ipv4},
      {.name = "IPv4 broadcast destination", .reason = reason_passed_not_local,
       .shape = [](auto& s) { set_destination(s, "255.255.255.255"); }, .to = applies::ipv4},
      {.name = "foreign IPv6 destination", .reason = reason_passed_not_local,
       .shape = [](auto& s) { set_destination(s, "2001:db8::11"); }, .to = applies::ipv6},
      {.name = "all-nodes IPv6 destination", .reason = reason_passed_not_local,
       .shape = [](auto& s) { set_destination(s, "ff02::1"); }, .to = applies::ipv6},
      {.name = "foreign MAC and a malformed length", .reason = reason_passed_not_local,
       .shape = [](auto& s) { s.destination_mac[5] ^= 0x01; }, .spoil = [](auto& f) { set_udp_length(f, 7); }},
      {.name = "source port 0", .reason = reason_passed_bad_source,
       .shape = [](auto& s) { s.source_port = 0; }},
      {.name = "source port 1", .reason = reason_answered, .shape = [](auto& s) { s.source_port = 1; }},
      {.name = "source port 1213", .reason = reason_answered, .shape = [](auto& s) { s.source_port = 1213; }},
      {.name = "bad source and a malformed length", .reason = reason_passed_malformed,
       .shape = [](auto& s) { s.source_port = 0; }, .spoil = [](auto& f) { set_udp_length(f, 7); }},
      {.name = "bad source and bad magic", .reason = reason_passed_bad_source,
       .shape = [](auto& s) { s.source_port = 0; s.payload[magic_offset] = 0; }},
      {.name = "bad source and no UDP checksum over IPv6", .reason = reason_passed_bad_source,
       .shape = [](auto& s) { s.source_port = 0; s.checksum = checksum_kind::zero; }, .to = applies::ipv6},
      {.name = "source the same as the destination", .reason = reason_passed_bad_source,
       .shape = [](auto& s) { s.source = s.destination; }},
  };
  // A subnet's own and broadcast address answered would reach its every
  // host; inside the subnet, and in a /31, every address is a host's.
  for (const auto& [source, reason] :
       {std::pair{"192.0.2.255", reason_passed_bad_source}, std::pair{"192.0.2.0", reason_passed_bad_source},
        std::pair{"192.0.2.254", reason_answered}, std::pair{"192.0.2.1", reason_answered},
        std::pair{"198.51.100.6", reason_answered}, std::pair{"198.51.100.255", reason_answered}}) {
    // The lambda captures the pointer to the literal, not a copy of the text.
    const char* address = source;
    cases.push_back({.name = std::string("source ") + address + " beside the host's subnets", .reason = reason,
                     .shape = [address](auto& s) { set_source(s, address); }, .to = applies::ipv4});
  }
  // Multicast group, subnet broadcast, subnet and reserved-range destinations are all expected to
  // be passed as not local.
  for (const char* destination : {"224.0.0.1", "239.255.255.250", "192.0.2.255", "192.0.2.0", "240.0.0.1"}) {
    cases.push_back({.name = "IPv4 group or subnet destination", .reason = reason_passed_not_local,
                     .shape = [destination](auto& s) { set_destination(s, destination); }, .to = applies::ipv4});
  }
  cases.push_back({.name = "IPv6 multicast destination", .reason = reason_passed_not_local,
                   .shape = [](auto& s) { set_destination(s, "ff05::1:3"); }, .to = applies::ipv6});
  // Only the VLANs the host is on (100 and 4094) are its; the priority and
  // drop eligibility bits say nothing of that.
  for (const auto& [tag, reason] :
       {std::pair{0x0064, reason_answered}, std::pair{0xf064, reason_answered}, std::pair{0x1064, reason_answered},
        std::pair{0x0ffe, reason_answered}, std::pair{0x0065, reason_passed_not_local},
        std::pair{0x00c8, reason_passed_not_local}, std::pair{0x0000, reason_passed_not_local},
        std::pair{0x2000, reason_passed_not_local}, std::pair{0x0fff, reason_passed_not_local},
        std::pair{0xefff, reason_passed_not_local}, std::pair{0x0164, reason_passed_not_local}}) {
    // The tag is written after the build, so only the tag control changes from base_spec's 0x2064;
    // 0x2000 is priority 1 on VLAN 0 and 0x0164 is VLAN 356.
    const auto tag_control = static_cast<std::uint16_t>(tag);
    cases.push_back({.name = "802.1Q tags", .reason = reason,
                     .spoil = [tag_control](auto& f) { set_vlan_tag(f, tag_control); }, .to = applies::tagged});
  }
  // A foreign VLAN with the wrong port is still passed as other, while with a bad source it is not
  // local: the port is judged first and the source last.
  cases.push_back({.name = "VLAN not the host's, other port", .reason = reason_passed_other,
                   .shape = [](auto& s) { s.destination_port = 1214; },
                   .spoil = [](auto& f) { set_vlan_tag(f, 0x00c8); }, .to = applies::tagged});
  cases.push_back({.name = "VLAN not the host's, bad source", .reason = reason_passed_not_local,
                   .shape = [](auto& s) { s.source_port = 0; },
                   .spoil = [](auto& f) { set_vlan_tag(f, 0x0fff); }, .to = applies::tagged});
  // Every local address answers; the first of each family is the default.
  // A local IPv4 address written as ::ffff:a.b.c.d in an IPv6 header is not.
  for (const address16& local : host.local_addresses) {
    // IPv4 addresses are held as ::ffff:a.b.c.d, so ff in bytes 10 and 11 marks one; first_local
    // uses the same test.
    const bool mapped = local[10] == 0xff && local[11] == 0xff;
    // Each local address is tried as the destination of a frame of its own family.
    cases.push_back({.name = "each local destination", .reason = reason_answered,
                     .shape = [local](auto& s) { s.destination = local; },
                     .to = mapped ? applies::ipv4 : applies::ipv6});
    // Only IPv4 addresses get this extra case: written in mapped form in an IPv6 header they must
    // not count as local.
    if (mapped) {
      cases.push_back({.name = "local IPv4 address as an IPv6 destination", .reason = reason_passed_not_local,
                       .shape = [local](auto& s) { s.destination = local; }, .to = applies::ipv6});
    }
    // A frame claiming to come from the host itself is passed as a bad source.
    cases.push_back({.name = "one of the host's own addresses as the source", .reason = reason_passed_bad_source,
                     .shape = [local](auto& s) { s.source = local; },
                     .to = mapped ? applies::ipv4 : applies::ipv6});
  }
  // The ends of the well-known unspecified, loopback, multicast and reserved IPv4 ranges, and the
  // limited broadcast address.
  for (const char* source : {"0.0.0.0", "0.255.255.255", "127.0.0.1", "127.255.255.254", "224.0.0.1",
                             "239.255.255.255", "240.0.0.1", "255.255.255.255"}) {
    cases.push_back({.name = "bad IPv4 source", .reason = reason_passed_bad_source,
                     .shape = [source](auto& s) { set_source(s, source); }, .to = applies::ipv4});
  }
  for (const char* source : {"1.0.0.0", "10.0.0.1", "126.255.255.255", "128.0.0.0", "223.255.255.255",
                             "100.63.255.255", "100.128.0.0", "192.0.1.0", "192.88.98.255", "192.88.100.0",
                             "198.17.255.255", "198.20.0.0"}) {
    cases.push_back({.name = "IPv4 source next to a bad or guarded range", .reason = reason_answered,
                     .shape = [source](auto& s) { set_source(s, source); }, .to = applies::ipv4});
  }
  // IPv6 multicast, unspecified, loopback and IPv4-mapped sources; a mapped source is rejected
  // even when its IPv4 part is an ordinary host address.
  for (const char* source : {"ff02::1", "ff00::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::", "::1",
                             "::ffff:192.0.2.1", "::ffff:0.0.0.0", "::ffff:255.255.255.255"}) {
    cases.push_back({.name = "bad IPv6 source", .reason = reason_passed_bad_source,
                     .shape = [source](auto& s) { set_source(s, source); }, .to = applies::ipv6});
  }
  // The IPv6 counterparts of the neighbours above, each just outside a rejected or guarded range
  // and expected to be answered.
  for (const char* source : {"::1:0:0:0", "::1:ffff:c000:201", "::fffe:c000:201", "1::", "64:ff9b::1:0:0",
                             "64:ff9b:2::", "100:0:0:1::", "2001:1::1", "2001:3::", "2001:30::", "2001:db8::1",
                             "2003::", "5eff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "5f01::", "fe80::1",
                             "febf:ffff::1", "fdff:ffff::1"}) {
    cases.push_back({.name = "IPv6 source next to a bad or guarded range", .reason = reason_answered,
                     .shape = [source](auto& s) { set_source(s, source); }, .to = applies::ipv6});
  }
  // Each end of every range the egress guard keeps.
  for (const address_prefix& range : host.guarded_sources) {
    // Both ends of each range, so a range check that is off by one at either end shows; the family
    // follows range.ipv4.
    for (const address16& source : {range.first, range.last()}) {
      cases.push_back({.name = "source in a range the egress guard keeps", .reason = reason_passed_bad_source,
                       .shape = [source](auto& s) { s.source = source; },
                       .to = range.ipv4 ? applies::ipv4 : applies::ipv6});
    }
  }
  // 1212 and 1214 flank 1213; 0 and ffff are the ends of the port range.
  for (const std::uint16_t port : {std::uint16_t{1212}, std::uint16_t{1214}, std::uint16_t{0},
                                   std::uint16_t{0xbd04}, std::uint16_t{0xffff}}) {
    // bd04 is 1213 with its bytes swapped.
    cases.push_back({.name = "other destination ports", .reason = reason_passed_other,
                     .shape = [port](auto& s) { s.destination_port = port; }});
  }
  // A wrong port with a foreign MAC is still passed as other, so the port is judged before the
  // MAC.
  cases.push_back({.name = "other destination port, foreign MAC", .reason = reason_passed_other,
                   .shape = [](auto& s) { s.destination_port = 1214; s.destination_mac[0] ^= 0x02; }});
  return cases;
}

// Cases on the IPv4 and IPv6 headers: options, version, fragments, protocol and ethertype.
std::vector<frame_case> ip_header_cases() {
  // Any IPv4 header length over 5 words is passed for options, even with none built, and under 5
  // is malformed; options with a fragment are passed for options, so options are judged first.
  std::vector<frame_case> cases{
      {.name = "IPv4 options, 4 bytes", .reason = reason_passed_ip_options,
       .shape = [](auto& s) { s.ipv4_options = {1, 1, 1, 1}; }, .to = applies::ipv4},
      {.name = "IPv4 options, 40 bytes", .reason = reason_passed_ip_options,
       .shape = [](auto& s) { s.ipv4_options.assign(40, 1); }, .to = applies::ipv4},
      {.name = "IPv4 header length 6 words without options", .reason = reason_passed_ip_options,
       .spoil = [](auto& f) { set_ipv4_header_words(f, 6); }, .to = applies::ipv4},
      {.name = "IPv4 options and a fragment", .reason = reason_passed_ip_options,
       .shape = [](auto& s) { s.ipv4_options = {1, 1, 1, 1}; s.fragment = 0x2000; }, .to = applies::ipv4},
      {.name = "IPv4 header length 4 words", .reason = reason_passed_malformed,
       .spoil = [](auto& f) { set_ipv4_header_words(f, 4); }, .to = applies::ipv4},
      {.name = "IPv4 header length 0", .reason = reason_passed_malformed,
       .spoil = [](auto& f) { set_ipv4_header_words(f, 0); }, .to = applies::ipv4},
      {.name = "version 6 under the IPv4 ethertype", .reason = reason_passed_malformed,
       .spoil = [](auto& f) { set_version(f, 6); }, .to = applies::ipv4},
      {.name = "version 5 under the IPv4 ethertype", .reason = reason_passed_malformed,
       .spoil = [](auto& f) { set_version(f, 5); }, .to = applies::ipv4},
      {.name = "version 4 under the IPv6 ethertype", .reason = reason_passed_malformed,
       .spoil = [](auto& f) { set_version(f, 4); }, .to = applies::ipv6},
      {.name = "version 0 under the IPv6 ethertype", .reason = reason_passed_malformed,
       .spoil = [](auto& f) { set_version(f, 0); }, .to = applies::ipv6},
      {.name = "version 7 under the IPv6 ethertype", .reason = reason_passed_malformed,
       .spoil = [](auto& f) { set_version(f, 7); }, .to = applies::ipv6},
      {.name = "don't fragment", .reason = reason_answered,
       .shape = [](auto& s) { s.fragment = 0x4000; }, .to = applies::ipv4},
      {.name = "the reserved fragment flag", .reason = reason_answered,
       .shape = [](auto& s) { s.fragment = 0x8000; }, .to = applies::ipv4},
      {.name = "not UDP, other port", .reason = reason_passed_other,
       .shape = [](auto& s) { s.destination_port = 80; }, .spoil = [](auto& f) { f.bytes[f.network + 9] = 6; },
       .to = applies::ipv4},
      {.name = "a fragment, not UDP", .reason = reason_passed_fragment,
       .shape = [](auto& s) { s.fragment = 0x2000; }, .spoil = [](auto& f) { f.bytes[f.network + 9] = 6; },
       .to = applies::ipv4},
  };
  // In the IPv4 flags and offset word 2000 is more-fragments, 0001 and 1fff are the smallest and
  // largest offsets, 6000 and 4001 add don't-fragment, and bfff sets the reserved flag too; any of
  // them makes a fragment.
  for (const std::uint16_t fragment : {std::uint16_t{0x2000}, std::uint16_t{0x0001}, std::uint16_t{0x1fff},
                                       std::uint16_t{0x6000}, std::uint16_t{0x4001}, std::uint16_t{0xbfff}}) {
    cases.push_back({.name = "IPv4 fragments", .reason = reason_passed_fragment,
                     .shape = [fragment](auto& s) { s.fragment = fragment; }, .to = applies::ipv4});
  }
  // Protocol numbers other than UDP's 17, among them 16 and 18 on either side of it.
  for (const std::uint8_t protocol : {0, 1, 6, 16, 18, 136, 255}) {
    cases.push_back({.name = "IPv4 protocols other than UDP", .reason = reason_passed_other,
                     .spoil = [protocol](auto& f) { f.bytes[f.network + ipv4_field::protocol] = protocol; },
                     .to = applies::ipv4});
  }
  // Covers 16 and 18 beside UDP's 17 and, among others, the hop-by-hop, routing, fragment and
  // destination-options headers.
  for (const std::uint8_t next : {0, 6, 16, 18, 43, 44, 58, 59, 60, 136}) {
    // Extension headers are not followed: a UDP datagram behind one is passed.
    cases.push_back({.name = "IPv6 next headers other than UDP", .reason = reason_passed_other,
                     .spoil = [next](auto& f) { f.bytes[f.network + ipv6_field::next_header] = next; },
                     .to = applies::ipv6});
  }
  // ARP, other tag types and numbers one away from each IP ethertype; in a tagged base it is the
  // ethertype after the tag that changes.
  for (const std::uint16_t ethertype : {std::uint16_t{0x0806}, std::uint16_t{0x88a8}, std::uint16_t{0x9100},
                                        std::uint16_t{0x0801}, std::uint16_t{0x86dc}, std::uint16_t{0x0008},
                                        std::uint16_t{0xdd86}, std::uint16_t{0x0000}, std::uint16_t{0xffff}}) {
    // 0008 and dd86 are the IP ethertypes with their bytes swapped.
    cases.push_back({.name = "ethertypes other than IP", .reason = reason_passed_other,
                     .spoil = [ethertype](auto& f) { set_ethertype(f, ethertype); }, .not_ip = true});
  }
  // The ethertype after the first tag becomes another 802.1Q tag, which the table expects to be
  // passed without being followed.
  cases.push_back({.name = "a second 802.1Q tag", .reason = reason_passed_other,
                   .spoil = [](auto& f) { set_ethertype(f, 0x8100); }, .to = applies::tagged, .not_ip = true});
  return cases;
}

// Cases where the frame is cut short or its length fields disagree with each other or with the
// frame.
std::vector<frame_case> length_cases() {
  // A tagged frame is cut at 14 bytes (MACs and outer ethertype), 16 (tag control but no inner
  // ethertype) and 17; the IP and UDP headers are cut one byte short of 20, 40 and 8; base frames
  // have no padding, so pop_back removes a payload byte the lengths still claim.
  std::vector<frame_case> cases{
      {.name = "802.1Q tag cut after 0 bytes", .reason = reason_passed_malformed,
       .spoil = [](auto& f) { f.bytes.resize(14); }, .to = applies::tagged, .not_ip = true},
      {.name = "802.1Q tag cut after 2 bytes", .reason = reason_passed_malformed,
       .spoil = [](auto& f) { f.bytes.resize(16); }, .to = applies::tagged, .not_ip = true},
      {.name = "802.1Q tag cut after 3 bytes", .reason = reason_passed_malformed,
       .spoil = [](auto& f) { f.bytes.resize(17); }, .to = applies::tagged, .not_ip = true},
      {.name = "Ethernet header alone", .reason = reason_passed_malformed,
       .spoil = [](auto& f) { f.bytes.resize(f.network); }},
      {.name = "IPv4 header cut to 19 bytes", .reason = reason_passed_malformed,
       .spoil = [](auto& f) { f.bytes.resize(f.network + 19); }, .to = applies::ipv4},
      {.name = "IPv6 header cut to 39 bytes", .reason = reason_passed_malformed,
       .spoil = [](auto& f) { f.bytes.resize(f.network + 39); }, .to = applies::ipv6},
      {.name = "UDP header cut to 7 bytes", .reason = reason_passed_malformed,
       .spoil = [](auto& f) { f.bytes.resize(f.udp() + 7); }},
      {.name = "UDP header cut to 7 bytes, IPv4 length to match", .reason = reason_passed_malformed,
       .spoil = [](auto& f) { f.bytes.resize(f.udp() + 7); set_ip_payload_length(f, 7); }, .to = applies::ipv4},
      {.name = "payload cut short", .reason = reason_passed_malformed,
       .spoil = [](auto& f) { f.bytes.resize(f.payload() + 20); }},
      {.name = "payload cut by one byte", .reason = reason_passed_malformed,
       .spoil = [](auto& f) { f.bytes.pop_back(); }},
      {.name = "IPv4 total length 0", .reason = reason_passed_malformed,
       .spoil = [](auto& f) { f.write16(f.network + ipv4_field::total_length, 0); }, .to = applies::ipv4},
      {.name = "IPv4 total length 19", .reason = reason_passed_malformed,
       .spoil = [](auto& f) { f.write16(f.network + ipv4_field::total_length, 19); }, .to = applies::ipv4},
      {.name = "IPv4 total length 20, no room for UDP", .reason = reason_passed_malformed,
       .spoil = [](auto& f) { f.write16(f.network + ipv4_field::total_length, 20); }, .to = applies::ipv4},
      {.name = "IPv6 payload length 0", .reason = reason_passed_malformed,
       .spoil = [](auto& f) { set_ip_payload_length(f, 0); }, .to = applies::ipv6},
      {.name = "IP length one beyond the frame", .reason = reason_passed_malformed,
       .spoil = [](auto& f) { set_ip_payload_length(f, datagram_length(f) + 1); }},
      {.name = "IP length one short of the UDP length", .reason = reason_passed_malformed,
       .spoil = [](auto& f) { set_ip_payload_length(f, datagram_length(f) - 1); }},
      {.name = "IP length covers the padding, UDP length does not", .reason = reason_passed_malformed,
       .shape = [](auto& s) { s.trailer.assign(4, 0); },
       .spoil = [](auto& f) { set_ip_payload_length(f, datagram_length(f) + 4); }},
      {.name = "UDP length 0", .reason = reason_passed_malformed,
       .spoil = [](auto& f) { set_udp_length(f, 0); }},
      {.name = "UDP length 7", .reason = reason_passed_malformed,
       .spoil = [](auto& f) { set_udp_length(f, 7); }},
      {.name = "UDP length 8 in a longer datagram", .reason = reason_passed_malformed,
       .spoil = [](auto& f) { set_udp_length(f, 8); }},
      {.name = "UDP length one more than the IP length", .reason = reason_passed_malformed,
       .spoil = [](auto& f) { set_udp_length(f, datagram_length(f) + 1); }},
      {.name = "UDP length one less than the IP length", .reason = reason_passed_malformed,
       .spoil = [](auto& f) { set_udp_length(f, datagram_length(f) - 1); }},
      {.name = "UDP length ffff", .reason = reason_passed_malformed,
       .spoil = [](auto& f) { set_udp_length(f, 0xffff); }},
      {.name = "lengths agree on 7 bytes", .reason = reason_passed_malformed,
       .spoil = [](auto& f) { set_datagram_length(f, 7); }},
      {.name = "lengths agree, one byte beyond the frame", .reason = reason_passed_malformed,
       .spoil = [](auto& f) { set_datagram_length(f, datagram_length(f) + 1); }},
  };
  return cases;
}

struct base_frame {
  const char* name;
  bool ipv6;
  bool tagged;
};

// The order here is the order each case's frames appear in, and so in their numbers.
constexpr std::array<base_frame, 4> bases{{{"IPv4", false, false},
                                           {"IPv4 802.1Q", false, true},
                                           {"IPv6", true, false},
                                           {"IPv6 802.1Q", true, true}}};

// Decides from the case's applies value whether the case is built on this base; the final return
// covers a value outside the enum.
bool case_applies(const frame_case& c, const base_frame& base) {
  switch (c.to) {
    case applies::always: return true;
    case applies::ipv4: return !base.ipv6;
    case applies::ipv6: return base.ipv6;
    case applies::tagged: return base.tagged;
  }
  // Reached only for a value that none of the four labels matches.
  return false;
}

// Returns the first local address of the wanted family, so the order of host.local_addresses picks
// the destination of every base frame.
const address16& first_local(const test_host& host, bool ipv6) {
  for (const auto& address : host.local_addresses) {
    if ((address[10] == 0xff && address[11] == 0xff) != ipv6) return address;
  }
  // A host without an address of each family cannot give either base family a destination, so
  // building the table stops here.
  throw std::invalid_argument("the test host needs a local address of each family");
}

// A valid 40-byte QUERY to the host, with header fields the reply must
// carry over set to something other than their defaults.
udp_frame_spec base_spec(const test_host& host, const base_frame& base) {
  // Each call builds a fresh spec, so one case's shape never leaks into another.
  udp_frame_spec s;
  // The interface's own MAC makes the base frame local, so only the cases that change it are
  // passed as not local.
  s.destination_mac = host.interface_mac;
  s.source_mac = {0x02, 0x00, 0x5e, 0x00, 0x53, 0x01};
  // 0x2064 is VLAN 100 with priority 1.
  if (base.tagged) s.vlan_tag = 0x2064;
  s.ipv6 = base.ipv6;
  // Sources from the documentation ranges, outside the rejected ranges the address cases probe.
  s.source = address_of(base.ipv6 ? "2001:db8:5::5" : "203.0.113.5");
  s.destination = first_local(host, base.ipv6);
  s.source_port = 40000;
  // query(header_size) is the shortest QUERY the table answers.
  s.payload = query(header_size);
  s.traffic_class = 0x2a;
  s.hop_limit = 57;
  s.flow_label = 0xabcde;
  s.identification = 0x1234;
  return s;
}

}  // namespace

// Gathers every case, builds each on every base it applies to, and returns the frames with their
// names, bytes, expected reasons and families.
std::vector<crafted_frame> crafted_frames(const test_host& host) {
  std::vector<frame_case> cases = payload_cases();
  // The four further groups follow the payload cases in this order, which fixes the numbering of
  // the frames.
  for (auto group : {checksum_and_padding_cases(), address_cases(host), ip_header_cases(), length_cases()}) {
    cases.insert(cases.end(), group.begin(), group.end());
  }
  std::vector<crafted_frame> frames;
  for (const frame_case& c : cases) {
    for (const base_frame& base : bases) {
      if (!case_applies(c, base)) continue;
      udp_frame_spec plan = base_spec(host, base);
      // shape runs before build_frame so the lengths and checksum are computed over the edited
      // spec; spoil runs after so its edits stay as written.
      if (c.shape) c.shape(plan);
      built_frame built = build_frame(plan);
      if (c.spoil) c.spoil(built);
      // not_ip overrides the base: those frames are judged as family_other though built on an IPv4
      // or IPv6 base.
      const fast_path_family family = c.not_ip ? family_other : base.ipv6 ? family_ipv6 : family_ipv4;
      // Many cases share a name, such as every 802.1Q tag, so the running count of frames built so
      // far is added to keep each name distinct.
      frames.push_back({std::string(base.name) + ": " + c.name + " #" + std::to_string(frames.size()),
                        std::move(built.bytes), c.reason, family});
    }
  }
  return frames;
}

}  // namespace reflector::xdp::test
