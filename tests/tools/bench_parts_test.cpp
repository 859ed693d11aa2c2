// The load generator's parts: the stamp a request carries, the verdict on
// what comes back, telling first replies from duplicates, what a sending
// socket has settled, the open loop's pace, the split of what was lost, the
// exit status a run earns, and the latency histogram.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <csignal>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "protocol/reflection.h"
#include "tests/support/addresses.h"
#include "tools/common/tool_errors.h"
#include "tools/reflect_bench/answered_window.h"
#include "tools/reflect_bench/bench_help.h"
#include "tools/reflect_bench/bench_options.h"
#include "tools/reflect_bench/bench_report.h"
#include "tools/reflect_bench/latency_histogram.h"
#include "tools/reflect_bench/load_result.h"
#include "tools/reflect_bench/load_sender.h"
#include "tools/reflect_bench/open_loop_schedule.h"
#include "tools/reflect_bench/reply_check.h"
#include "tools/reflect_bench/request_stamp.h"

namespace reflector::tools {
namespace {

using test::address_of;

// Unit tests for the parts of the load generator, driven by tables of cases. Each JudgeReply
// fixture reply is made by running a real request through the service's handle_message. It is then
// checked the way a load run checks it: attribute_reply recovers the stamp, and judge_reply
// compares the reply with the sender that the stamp names. A local sending_socket couples a
// sequence counter with answered_window, and LoadSender does the same kind of check against
// load_sender's in-flight accounting. The remaining tests check pacing, the loss split, run
// verdicts, report text, histogram accuracy and the --size bounds.
TEST(RequestStamp, SurvivesTheTripThroughTheKeyAtItsExtremes) {
  // The three stamps are all zeros, every field at its maximum, and mixed values. Every field must
  // come back unchanged, which would fail if the packed fields overlapped or were cut short.
  for (const request_stamp stamp :
       {request_stamp{0, 0, 0, 0}, request_stamp{0xffff, 0xffff, 0xffffffff, UINT64_MAX},
        request_stamp{0x1234, 7, 0x80000001, 1'700'000'000'123'456'789ULL}}) {
    const request_stamp back = stamp_of(key_of(stamp));
    EXPECT_EQ(back.run_tag, stamp.run_tag);
    EXPECT_EQ(back.socket_index, stamp.socket_index);
    EXPECT_EQ(back.sequence, stamp.sequence);
    EXPECT_EQ(back.sent_ns, stamp.sent_ns);
  }
}

// Sender 1 at 192.0.2.1:40001 has sent sequences 10..19; the service's own
// handler turns its request into the reply under judgement.
class JudgeReply : public testing::Test {
 protected:
  static constexpr std::uint16_t tag = 0xbeef;

  // The second and third fields act as the count sent and the next sequence. Sender 1 therefore
  // sent 10 requests ending before 20, which is sequences 10 to 19. Sender 0, with both fields at
  // 0, has sent nothing.
  void SetUp() override {
    senders[0] = {{port_bytes(40000), address_of("192.0.2.1")}, 0, 0};
    senders[1] = {{port_bytes(40001), address_of("192.0.2.1")}, 10, 20};
  }

  // Builds a request of longest_request bytes carrying the stamp's key and hands it to
  // handle_message as if it came from sender 1's address and port. The buffer is then cut to the
  // requested length. The port bytes are copied into the integer unchanged. The drop flag the
  // handler may set is ignored.
  std::vector<std::uint8_t> reply(request_stamp stamp, std::size_t length = 48) const {
    std::vector<std::uint8_t> message(longest_request);
    write_request(message.data(), QUERY, key_of(stamp));
    std::array<std::uint8_t, 16> address = senders[1].own.address;
    std::uint16_t port;
    std::memcpy(&port, senders[1].own.port.data(), 2);
    bool drop = true;
    const auto received = static_cast<std::uint32_t>(length);
    handle_message(address, port, message.data(), received, drop);
    message.resize(length);
    return message;
  }

  // What the load run concludes: attributed by the stamp, then judged
  // against the sender the stamp names.
  reply_verdict judge(const std::vector<std::uint8_t>& datagram) const {
    // Attribution comes first. Without a stamp the reply is foreign, and senders.at is only
    // reached for a socket index that attribution accepted.
    const std::optional<request_stamp> stamp = attribute_reply(datagram, expected);
    if (!stamp) return reply_verdict::foreign;
    return judge_reply(datagram, expected, *stamp, senders.at(stamp->socket_index));
  }

  std::array<sender_view, 2> senders;
  // The final 2 matches the two senders: a stamp that names socket 2 is judged foreign instead of
  // making senders.at throw.
  reply_expectation expected{QUERY_REPLY, 48, tag, 2};
  // Socket 1, sequence 15 (inside 10 to 19), sent at 123 ns.
  request_stamp sent{tag, 1, 15, 123};
};

TEST_F(JudgeReply, AcceptsTheReplyToASentRequest) {
  const std::optional<request_stamp> stamp = attribute_reply(reply(sent), expected);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(judge_reply(reply(sent), expected, *stamp, senders[1]), reply_verdict::good);
  EXPECT_EQ(stamp->sequence, 15u);
  EXPECT_EQ(stamp->sent_ns, 123u);
  EXPECT_EQ(judge(reply({tag, 1, 10, 0})), reply_verdict::good) << "oldest sent";
  EXPECT_EQ(judge(reply({tag, 1, 19, 0})), reply_verdict::good) << "newest sent";
}

TEST_F(JudgeReply, NamesEachKindOfMismatch) {
  auto wrong_type = reply(sent);
  write_type(wrong_type.data(), FORWARD_REPLY);
  EXPECT_EQ(judge(wrong_type), reply_verdict::wrong_type);
  // 47 and 49 bracket the expected 48 bytes, so a single byte either way is caught.
  EXPECT_EQ(judge(reply(sent, 47)), reply_verdict::wrong_length);
  EXPECT_EQ(judge(reply(sent, 49)), reply_verdict::wrong_length);
  auto wrong_address = reply(sent);
  // Flipping the low bit of the sixteenth byte of the reflected address must be noticed; a changed
  // port is reported as the same wrong_address verdict.
  wrong_address[xaddress_offset + 15] ^= 1;
  EXPECT_EQ(judge(wrong_address), reply_verdict::wrong_address);
  auto wrong_port = reply(sent);
  wrong_port[xport_offset] ^= 1;
  EXPECT_EQ(judge(wrong_port), reply_verdict::wrong_address);
}

TEST_F(JudgeReply, WhatThisRunDidNotSendIsForeign) {
  EXPECT_EQ(judge(reply({tag ^ 1, 1, 15, 0})), reply_verdict::foreign) << "other run";
  EXPECT_EQ(judge(reply({tag, 2, 15, 0})), reply_verdict::foreign) << "no such socket";
  EXPECT_EQ(judge(reply({tag, 1, 20, 0})), reply_verdict::foreign) << "not sent yet";
  EXPECT_EQ(judge(reply({tag, 1, 9, 0})), reply_verdict::foreign) << "before the first";
  // Socket 0 has sent nothing, so even sequence 0 does not belong to it.
  EXPECT_EQ(judge(reply({tag, 0, 0, 0})), reply_verdict::foreign) << "socket sent nothing";
  auto bad_magic = reply(sent);
  bad_magic[magic_offset] ^= 1;
  EXPECT_EQ(judge(bad_magic), reply_verdict::foreign);
  // A zero-filled 39-byte datagram carries no valid stamp for this run, so it counts as foreign
  // and not as a wrong length.
  EXPECT_EQ(judge(std::vector<std::uint8_t>(39)), reply_verdict::foreign);
}

TEST_F(JudgeReply, SequenceNumbersWrapAround) {
  // 3 minus the 10 sent wraps to 0xfffffff9. That makes 0xfffffffa and 2 sent sequences, while 3
  // has not been sent yet.
  senders[1].next_sequence = 3;  // sent 0xfffffff9 .. 2
  EXPECT_EQ(judge(reply({tag, 1, 0xfffffffa, 0})), reply_verdict::good);
  EXPECT_EQ(judge(reply({tag, 1, 2, 0})), reply_verdict::good);
  EXPECT_EQ(judge(reply({tag, 1, 3, 0})), reply_verdict::foreign);
}

// Whatever holds the 20 bytes of the stamp is attributed, so a reply cut
// short, even below the header, is a reply of the wrong length; only what
// cannot carry the stamp is foreign.
TEST_F(JudgeReply, EveryLengthThatCarriesTheStampIsJudgedOnItsLength) {
  // Below 20 bytes the stamp is incomplete, so the reply is foreign. From 20 up, only exactly 48
  // is good, including lengths shorter than header_size.
  const struct {
    std::size_t length;
    reply_verdict expected;
  } cases[] = {
      {0, reply_verdict::foreign},       {4, reply_verdict::foreign},
      {19, reply_verdict::foreign},      {20, reply_verdict::wrong_length},
      {39, reply_verdict::wrong_length}, {header_size, reply_verdict::wrong_length},
      {47, reply_verdict::wrong_length}, {48, reply_verdict::good},
      {49, reply_verdict::wrong_length}, {longest_request, reply_verdict::wrong_length},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judge(reply(sent, c.length)), c.expected) << c.length << " bytes";
  }
}

// Even when the length is already wrong, attribution still checks the run tag, whether the
// sequence was sent, and the magic.
TEST_F(JudgeReply, AShortDatagramOfAnotherRunOrWithoutMagicIsForeign) {
  EXPECT_EQ(judge(reply({tag ^ 1, 1, 15, 0}, 39)), reply_verdict::foreign) << "other run";
  EXPECT_EQ(judge(reply({tag, 1, 20, 0}, 20)), reply_verdict::foreign) << "not sent yet";
  auto bad_magic = reply(sent, 39);
  bad_magic[magic_offset + 3] ^= 1;
  EXPECT_EQ(judge(bad_magic), reply_verdict::foreign);
}

// One socket's history: what it sent, into a window of 64 sequences.
class sending_socket {
 public:
  explicit sending_socket(std::uint32_t first) : next_(first) {}
  // Opens the window for count sequences starting at the next one, then advances, so reply()
  // always judges against everything sent so far.
  void send(std::uint32_t count) {
    window_.open(next_, count);
    next_ += count;
  }
  reply_order reply(std::uint32_t sequence) { return window_.record(sequence, next_); }

 private:
  answered_window window_{64};
  std::uint32_t next_;
};

struct window_step {
  std::uint32_t send = 0;      // requests sent first, then
  std::uint32_t sequence = 0;  // a good reply to this one comes back
  reply_order expected = reply_order::first;
};

struct window_case {
  const char* name;
  std::uint32_t first_sequence;
  std::vector<window_step> steps;
};

// With a window of 64, after 100 sends (0 to 99) it reaches 36 to 99, so 35 is too_old. Slot
// reuse: after 100 sends, 67 shares 3's slot, yet it is a first answer. After 68 sends the window
// starts at 4, so 3 is too_old while 67 is new. Wrap: 64 sends from 0xffffffe0 cover up to 0x1f,
// and one more send pushes 0xffffffe0 out.
TEST(AnsweredWindow, TellsFirstRepliesFromDuplicatesAndTooOldOnes) {
  using enum reply_order;
  const window_case cases[] = {
      {"repeats_of_one_request",
       0,
       {{10, 5, first}, {0, 5, duplicate}, {0, 5, duplicate}, {0, 6, first}}},
      {"out_of_order", 0, {{10, 9, first}, {0, 0, first}, {0, 9, duplicate}, {0, 0, duplicate}}},
      {"reach_is_the_last_64_sent", 0, {{100, 36, first}, {0, 35, too_old}, {0, 99, first}}},
      {"too_old_stays_too_old_when_repeated", 0, {{100, 35, too_old}, {0, 35, too_old}}},
      {"a_reused_slot_forgets_its_old_answer",
       0,
       {{10, 3, first}, {90, 67, first}, {0, 67, duplicate}}},
      {"an_answer_made_before_the_slot_was_reused_is_gone",
       0,
       {{10, 3, first}, {58, 3, too_old}, {0, 67, first}}},
      {"across_the_sequence_wrap",
       0xffffffe0,
       {{64, 0xffffffe0, first}, {0, 0x1f, first}, {0, 0x1f, duplicate}, {1, 0xffffffe0, too_old}}},
  };
  for (const auto& c : cases) {
    sending_socket socket(c.first_sequence);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      socket.send(c.steps[i].send);
      EXPECT_EQ(socket.reply(c.steps[i].sequence), c.steps[i].expected) << c.name << " step " << i;
    }
  }
}

// The span must be a power of two of at least 65536, and span times sockets must stay within the
// larger of 2^25 and 65536 per socket. At 1024 sockets that bound is 2^26, which leaves exactly
// 65536.
TEST(AnsweredWindow, SpanReachesPastTheWidestWindowAndKeepsMemoryBounded) {
  for (const unsigned sockets : {1u, 7u, 8u, 100u, 1024u}) {
    const std::uint32_t span = answered_window_span(sockets);
    EXPECT_TRUE(std::has_single_bit(span)) << sockets;
    EXPECT_GE(span, 65536u) << sockets;
    EXPECT_LE(std::uint64_t{span} * sockets, std::max<std::uint64_t>(1u << 25, 65536ull * sockets))
        << sockets;
    EXPECT_NO_THROW(answered_window{span});
  }
  // 32 is a power of two and is still rejected, so a lower bound applies beside the power-of-two
  // rule. 63 and 100 fail that rule.
  for (const std::uint32_t bad : {0u, 32u, 63u, 100u}) {
    EXPECT_THROW(answered_window{bad}, std::invalid_argument) << bad;
  }
}

// One sending socket's sequence numbers and what has settled of them. The
// socket is connected to a port on loopback where nothing answers.
class LoadSender : public testing::Test {
 protected:
  static constexpr std::uint64_t t0 = 1'000'000'000;
  static constexpr std::uint64_t ms = 1'000'000;

  // Window width 64, as in the steps below; nothing answers at port 9, so only what the test
  // records counts as a reply.
  load_sender sender{socket_endpoint::from_wire({port_bytes(9), address_of("127.0.0.1")}), 64};
};

struct sender_step {
  std::uint32_t send = 0;      // requests sent first, then
  std::uint32_t sequence = 0;  // a good reply to this one comes back
  reply_order order = reply_order::first;
  std::uint32_t in_flight = 0;  // what is left in flight after it
};

// After 10 sends (0 to 9), a reply to 0 leaves 9 in flight. A reply to 4 settles 1 to 3 as lost,
// leaving 5. The late reply to 2 is still a first answer, but nothing more settles. After 70 more
// sends the window starts at 16, so 9 is too_old, and the reply to 79 settles everything.
TEST_F(LoadSender, AReplySettlesEverythingBeforeItButALateOneSettlesNothing) {
  using enum reply_order;
  const sender_step steps[] = {
      {10, 0, first, 9},   // the oldest answered
      {0, 4, first, 5},    // a jump: 1 to 3 count as lost
      {0, 2, first, 5},    // late after all: counted, nothing more settles
      {0, 4, duplicate, 5},
      {0, 9, first, 0},
      {70, 9, too_old, 70},
      {0, 79, first, 0},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    sender.note_sent(steps[i].send, t0);
    EXPECT_EQ(sender.note_reply(steps[i].sequence, t0), steps[i].order) << "step " << i;
    EXPECT_EQ(sender.in_flight(), steps[i].in_flight) << "step " << i;
  }
  EXPECT_EQ(sender.view().sent, 80u);
  EXPECT_EQ(sender.next_sequence(), 80u);
}

// Exactly 200 ms is not enough. The reply at 150 ms settles 0 and 1 and restarts the clock, so the
// wait runs out at 351 ms (201 ms later) and not at 300. The 4 sent at 400 ms survive until
// exactly 600 ms.
TEST_F(LoadSender, WhatStallsForMoreThan200MsIsWrittenOff) {
  sender.note_sent(8, t0);
  sender.write_off_if_stalled(t0 + 200 * ms);
  EXPECT_EQ(sender.in_flight(), 8u) << "not yet";
  sender.note_reply(1, t0 + 150 * ms);
  sender.write_off_if_stalled(t0 + 300 * ms);
  EXPECT_EQ(sender.in_flight(), 6u) << "a reply restarts the wait";
  sender.write_off_if_stalled(t0 + 351 * ms);
  EXPECT_EQ(sender.in_flight(), 0u);
  sender.note_sent(4, t0 + 400 * ms);
  sender.write_off_if_stalled(t0 + 600 * ms);
  EXPECT_EQ(sender.in_flight(), 4u) << "the wait starts with the first send after a lull";
}

// The sender's view carries its real local endpoint, a nonzero loopback port, which the service
// will see as the source.
TEST_F(LoadSender, TheServiceShouldSeeItAsItsOwnLocalEndpoint) {
  const socket_endpoint own = socket_endpoint::from_wire(sender.view().own);
  EXPECT_EQ(own.text().rfind("127.0.0.1:", 0), 0u) << own.text();
  EXPECT_NE(own.port(), 0);
}

struct schedule_case {
  const char* name;
  double rate;
  std::uint64_t now_ms, sent;
  std::uint64_t due;
  bool fell_behind;
  std::uint64_t next_send_us;  // from the start, with due more sent
};

// Falling behind skips the backlog beyond 50 ms of schedule, or beyond two
// requests where that is more, and the schedule stays shifted by the skip.
TEST(OpenLoopSchedule, KeepsThePaceAndSkipsWhatItCannotCatchUpOn) {
  const schedule_case cases[] = {
      {"on_time", 1000, 10, 0, 10, false, 11'000},
      {"ahead", 1000, 10, 20, 0, false, 21'000},
      {"behind", 1000, 500, 0, 50, true, 501'000},
      {"a_batch_at_most_per_wake", 1'000'000, 1, 0, 1000, false, 1'064},
      {"slow_rate_sends_one_at_a_time", 5, 200, 0, 1, false, 400'000},
      {"slow_rate_allows_two", 5, 1000, 0, 2, true, 1'200'000},
  };
  for (const auto& c : cases) {
    constexpr std::uint64_t start_ns = 7'000'000'000;
    open_loop_schedule schedule(c.rate, 64, start_ns);
    EXPECT_EQ(schedule.due(start_ns + c.now_ms * 1'000'000, c.sent), c.due) << c.name;
    EXPECT_EQ(schedule.fell_behind(), c.fell_behind) << c.name;
    EXPECT_EQ(schedule.next_send_ns(c.sent + c.due), start_ns + c.next_send_us * 1000) << c.name;
  }
}

// Drops at the tool's own sockets can include duplicates and strangers, so
// they explain at most the whole loss; without a count, neither part is known.
TEST(LoadResult, LostSplitsIntoDropsAtTheGeneratorAndTheRest) {
  using count = std::optional<std::uint64_t>;
  const struct {
    std::uint64_t sent, answered;
    count dropped, at_generator, beyond;
  } cases[] = {
      {100, 60, std::nullopt, std::nullopt, std::nullopt},
      {100, 60, 0, 0, 40},
      {100, 60, 25, 25, 15},
      {100, 60, 40, 40, 0},
      {100, 60, 1000, 40, 0},
      {100, 100, 7, 0, 0},
      {0, 0, 5, 0, 0},
  };
  for (const auto& c : cases) {
    load_result result;
    result.sent = c.sent;
    result.answered = c.answered;
    result.dropped_at_generator = c.dropped;
    EXPECT_EQ(result.lost_at_generator(), c.at_generator) << c.sent << "/" << c.answered;
    EXPECT_EQ(result.lost_beyond(), c.beyond) << c.sent << "/" << c.answered;
  }
}

struct run_case {
  const char* name;
  std::uint64_t sent, answered, duplicated;
  // From the cases, the second count is wrong lengths, the third rewritten addresses and the
  // fourth strangers.
  mismatch_counts mismatched;
  int stopped_by_signal;
  int expected_status;
  std::vector<std::string> expected_messages;  // each a part of one line, in order
};

// Loss alone still exits ok, as with 1 of 10 answered. Mismatches and unanswered runs get their
// own statuses. A signal overrides both with 128 plus the signal number, so SIGINT's 2 gives 130
// and SIGTERM's 15 gives 143, but the messages are still given.
TEST(JudgeRun, AFailedRunIsNotReportedAsSuccess) {
  const std::string server = "192.0.2.1:1213";
  const run_case cases[] = {
      {"all_answered", 10, 10, 0, {}, 0, exit_ok, {}},
      {"some_lost", 10, 1, 0, {}, 0, exit_ok, {}},
      {"nothing_answered", 10, 0, 0, {}, 0, exit_no_answer,
       {"nothing was answered: is a reflector running at 192.0.2.1:1213?"}},
      {"nothing_sent", 0, 0, 0, {}, 0, exit_no_answer, {"nothing could be sent to 192.0.2.1:1213"}},
      {"addresses_rewritten", 10, 0, 0, {0, 0, 10, 0}, 0, exit_mismatched,
       {"10 replies mismatched: is an address translator"}},
      {"one_stranger_among_answers", 10, 9, 0, {0, 0, 0, 1}, 0, exit_mismatched,
       {"1 replies mismatched: is something other than a reflector answering at 192.0.2.1:1213?"}},
      {"wrong_lengths", 10, 0, 0, {0, 3, 0, 0}, 0, exit_mismatched, {"3 replies mismatched"}},
      {"duplicates_warn_only", 10, 10, 20, {}, 0, exit_ok, {"20 duplicate replies"}},
      {"duplicates_beside_a_failure", 10, 0, 20, {0, 0, 10, 0}, 0, exit_mismatched,
       {"replies mismatched", "20 duplicate replies"}},
      {"interrupted", 10, 10, 0, {}, SIGINT, 130, {}},
      {"interrupted_before_any_answer", 10, 0, 0, {}, SIGINT, 130, {"nothing was answered"}},
      {"terminated", 10, 0, 0, {0, 0, 1, 0}, SIGTERM, 143, {"replies mismatched"}},
  };
  for (const auto& c : cases) {
    load_result result;
    result.sent = c.sent;
    result.answered = c.answered;
    result.duplicated = c.duplicated;
    result.mismatched = c.mismatched;
    result.stopped_by_signal = c.stopped_by_signal;
    const run_verdict verdict = judge_run(result, server);
    EXPECT_EQ(verdict.status, c.expected_status) << c.name;
    ASSERT_EQ(verdict.messages.size(), c.expected_messages.size()) << c.name;
    for (std::size_t i = 0; i < c.expected_messages.size(); ++i) {
      EXPECT_NE(verdict.messages[i].find(c.expected_messages[i]), std::string::npos)
          << c.name << ": " << verdict.messages[i];
      // Every message must fit on a single line so that each one reads as one stderr line.
      EXPECT_EQ(verdict.messages[i].find('\n'), std::string::npos) << c.name << ": one line";
    }
  }
}

// No count of the tool's own drops must not read as "none dropped".
TEST(BenchReport, DropsThatCannotBeCountedShowAsUnavailableNotAsZero) {
  const bench_options options = *read_bench_options({"192.0.2.1"});
  load_result result;
  result.sent = 100;
  result.answered = 90;
  result.duplicated = 180;
  const bench_summary summary{options, result, std::nullopt, 0};
  EXPECT_NE(summary_json(summary).find("\"lost_at_generator\":null,\"lost_beyond\":null"),
            std::string::npos)
      << summary_json(summary);
  EXPECT_NE(summary_table(summary).find("at generator n/a"), std::string::npos)
      << summary_table(summary);

  result.dropped_at_generator = 4;
  EXPECT_NE(summary_json(summary).find("\"lost_at_generator\":4,\"lost_beyond\":6"),
            std::string::npos)
      << summary_json(summary);
  EXPECT_NE(summary_json(summary).find("\"duplicated\":180"), std::string::npos);
}

TEST(LatencyHistogram, EmptyHasNoPercentiles) {
  const latency_histogram empty;
  EXPECT_EQ(empty.count(), 0u);
  // Without samples, percentiles and max both read 0 instead of failing.
  EXPECT_EQ(empty.percentile(0.5), 0u);
  EXPECT_EQ(empty.max(), 0u);
}

TEST(LatencyHistogram, PercentilesStayWithinThreePercentOfTheTruth) {
  std::mt19937_64 random(42);
  // The log-scale mean of 11 puts the median near e^11, about 60000, so the samples are in
  // nanoseconds. The fixed seed makes every run see the same samples.
  std::lognormal_distribution<double> spread(11.0, 1.5);  // around 60 us, long tail
  std::vector<std::uint64_t> samples(100'000);
  latency_histogram histogram;
  for (auto& sample : samples) {
    sample = static_cast<std::uint64_t>(spread(random));
    histogram.record(sample);
  }
  std::sort(samples.begin(), samples.end());
  for (const double q : {0.5, 0.9, 0.99, 0.999}) {
    // The true q-percentile is the sorted sample at q·n−1; for 0.5 that is index 49999, the
    // 50000th smallest value.
    const double truth = static_cast<double>(samples[static_cast<std::size_t>(q * samples.size()) - 1]);
    EXPECT_NEAR(static_cast<double>(histogram.percentile(q)), truth, truth * 0.03) << q;
  }
  // The maximum and the top percentile are exact, not bucket estimates.
  EXPECT_EQ(histogram.max(), samples.back());
  EXPECT_EQ(histogram.percentile(1.0), samples.back());
}

TEST(LatencyHistogram, SmallAndHugeValuesLandExactlyOrCapped) {
  latency_histogram histogram;
  for (std::uint64_t v = 0; v < 64; ++v) histogram.record(v);
  // 0 to 63 are stored exactly, and the median of 64 values is the 32nd, which is 31.
  EXPECT_EQ(histogram.percentile(0.5), 31u);
  histogram.record(UINT64_MAX);
  EXPECT_EQ(histogram.max(), UINT64_MAX);
  EXPECT_EQ(histogram.percentile(1.0), UINT64_MAX);
  // draw() still renders something once an extreme value is present.
  EXPECT_FALSE(histogram.draw().empty());
}

// --size takes a header up to the longest request the service answers, and
// the help says so.
TEST(BenchOptions, SizeRunsFromAHeaderToTheLongestRequest) {
  // The default size is header_size, and both ends of the range are accepted. One byte below or
  // above throws usage_error. The help text has to give the same range and, after a line break,
  // the default port. find_first_of flags either brace, so any leftover format placeholder fails.
  const auto size_of = [](std::size_t size) {
    return read_bench_options({"--size", std::to_string(size), "192.0.2.1"})->plan.request_size;
  };
  EXPECT_EQ(read_bench_options({"192.0.2.1"})->plan.request_size, header_size);
  EXPECT_EQ(size_of(header_size), header_size);
  EXPECT_EQ(size_of(longest_request), longest_request);
  EXPECT_THROW(size_of(header_size - 1), usage_error);
  EXPECT_THROW(size_of(longest_request + 1), usage_error);
  EXPECT_EQ(read_bench_options({"192.0.2.1"})->plan.server.port(), service_port);

  const std::string range = std::to_string(header_size) + " to " + std::to_string(longest_request);
  EXPECT_NE(bench_help.find("request size, " + range), std::string::npos) << bench_help;
  EXPECT_NE(bench_help.find("(default\n" + std::to_string(service_port) + ")"), std::string::npos);
  EXPECT_EQ(bench_help.find_first_of("{}"), std::string::npos);
}

}  // namespace
}  // namespace reflector::tools
