#include "proxy/transporter/holdings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/concurrent/wait_scale.h"

namespace vlt::zeu::proxy::transporter {
namespace {

// A closed connection still counts among its user's connections, and its requests until they are
// answered, until it is dropped: what it left behind (its client's clean-up) holds them, so that a
// user closing connections at once cannot have more of them in the service than its bound. Another
// connection of the user going away meanwhile must not drop the user's record (the closed
// connection's counts point into it).
TEST(Holdings, AClosedConnectionCountsForItsUserUntilItIsDropped) {
  auto holdings =
      std::make_shared<Holdings>(service_budgets(1024, 2, uint64_t{1} << 30, uint64_t{1} << 32));
  auto closed = holdings->open("uid 7");
  auto other = holdings->open("uid 7");
  ASSERT_TRUE(closed && other);
  closed->take(protocol::make_request(1, protocol::PROXY_REQ_INFER, 4096), 4096, 0);
  closed->close();
  EXPECT_EQ(holdings->user("uid 7").connections, 2u);
  EXPECT_EQ(holdings->open("uid 7"), nullptr) << "the closed connection no longer counted";
  other.reset();
  EXPECT_EQ(holdings->user("uid 7").connections, 1u);
  EXPECT_EQ(holdings->user("uid 7").requests, 1u) << "the closed connection's request was lost";
  EXPECT_EQ(holdings->user("uid 7").bytes, 4096u);
  EXPECT_TRUE(closed->answer(1));
  EXPECT_EQ(holdings->user("uid 7").requests, 0u);
  auto next = holdings->open("uid 7");
  ASSERT_TRUE(next);
  EXPECT_EQ(holdings->open("uid 7"), nullptr);
  closed.reset();
  EXPECT_EQ(holdings->user("uid 7").connections, 1u);
  next.reset();
  EXPECT_EQ(holdings->total().requests, 0u);
  EXPECT_EQ(holdings->total().connections, 0u);
  // A new connection of the user starts from nothing.
  auto again = holdings->open("uid 7");
  ASSERT_TRUE(again);
  EXPECT_EQ(holdings->user("uid 7").requests, 0u);
  EXPECT_EQ(holdings->user("uid 7").connections, 1u);
}

// Every bound the service uses comes from its configuration and descriptor limit through
// service_budgets, and from nowhere else.
TEST(Holdings, ServiceBudgetsSetEveryBound) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  const struct Case {
    const char* what;
    std::size_t descriptor_limit;
    std::size_t connections_per_user;
    uint64_t frame_bytes;
    uint64_t max_payload_size;
    Budgets expected;
  } kCases[] = {
      // connections, requests, bytes, request and registered descriptors, a user's part of the
      // frames' room and its frame descriptors; the service's frames' room, frame descriptors and
      // shared room; the largest frame
      {"the installed unit's limit and the defaults", 65536, 128, 1024 * kMiB, uint64_t{1} << 32,
       {128, 256, 256 * kMiB, 8192, 8192, 64 * kMiB, 4096, 1024 * kMiB, 16384, 448 * kMiB,
        512 * kMiB}},
      {"a lower limit, fewer connections, less frame room", 4096, 16, 64 * kMiB,
       uint64_t{1} << 32,
       {16, 256, 256 * kMiB, 512, 512, 4 * kMiB, 256, 64 * kMiB, 1024, 28 * kMiB, 32 * kMiB}},
      {"frames smaller than a part with the shared room", 65536, 128, 1024 * kMiB, 1 * kMiB,
       {128, 256, 256 * kMiB, 8192, 8192, 64 * kMiB, 4096, 1024 * kMiB, 16384, 448 * kMiB,
        1 * kMiB}},
      {"the least of each: a frame's descriptors, two pieces of frames' room, one connection",
       64, 0, 0, uint64_t{1} << 32,
       {1, 256, 256 * kMiB, 253, 8, kMiB / 8, 63, 2 * kMiB, 253, 7 * kMiB / 8, 1 * kMiB}},
      {"no payload at all", 7, 1, 2 * kMiB, 0,
       {1, 256, 256 * kMiB, 253, 1, kMiB / 8, 63, 2 * kMiB, 253, 7 * kMiB / 8, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const Budgets b = service_budgets(c.descriptor_limit, c.connections_per_user, c.frame_bytes,
                                      c.max_payload_size);
    EXPECT_EQ(b.user_connections, c.expected.user_connections);
    EXPECT_EQ(b.user_requests, c.expected.user_requests);
    EXPECT_EQ(b.user_bytes, c.expected.user_bytes);
    EXPECT_EQ(b.user_request_descriptors, c.expected.user_request_descriptors);
    EXPECT_EQ(b.user_registered_descriptors, c.expected.user_registered_descriptors);
    EXPECT_EQ(b.user_frame_bytes, c.expected.user_frame_bytes);
    EXPECT_EQ(b.user_frame_descriptors, c.expected.user_frame_descriptors);
    EXPECT_EQ(b.frame_bytes, c.expected.frame_bytes);
    EXPECT_EQ(b.frame_descriptors, c.expected.frame_descriptors);
    EXPECT_EQ(b.shared_frame_bytes, c.expected.shared_frame_bytes);
    EXPECT_EQ(b.frame_size, c.expected.frame_size);
  }
}


// ----- the decisions of a connection's holdings, as a table ------------------------------------

constexpr uint64_t kMiB = uint64_t{1} << 20;

// The service's budgets with its default configuration.
Budgets service_defaults() {
  return service_budgets(std::size_t{1} << 16, 128, uint64_t{1} << 30, uint64_t{1} << 32);
}

// Budgets small enough that a user's bounds come before a connection's own.
Budgets small_budgets() {
  Budgets b;
  b.user_connections = 3;
  b.user_requests = 8;
  b.user_bytes = 8 * kMiB;
  b.user_request_descriptors = 8;
  b.user_registered_descriptors = 2;
  b.user_frame_bytes = 2 * kMiB;
  b.user_frame_descriptors = 4;
  b.frame_bytes = 3 * kMiB;
  b.frame_descriptors = 6;
  b.frame_size = b.user_frame_bytes;
  return b;
}

// The service's shape of the frames' room at 16 MiB: a user's part 1 MiB, the shared room 7 MiB
// (the parts of eight users and the privileged peers' kept), a frame at most 8 MiB.
Budgets room_budgets() {
  return service_budgets(std::size_t{1} << 16, 128, 16 * kMiB, uint64_t{1} << 32);
}

// Holdings with three connections, 0 and 1 of user "a", 2 of user "b", and one more of each user
// in `more`, in order ("uid 0" and "uid 77", root and the service's own user, are privileged
// peers). Each counts the times it is told to look again. What each step of the frames' room got
// is kept in `trail`, so that a failing case names the step it failed at.
struct World {
  explicit World(const Budgets& budgets, const std::vector<std::string>& more = {})
      : holdings(std::make_shared<Holdings>(budgets)) {
    for (const char* user : {"a", "a", "b"}) {
      (void)open(user);
    }
    for (const std::string& user : more) {
      (void)open(user);
    }
  }
  // `n` requests of `type` on connection `i`, each with `bytes` and `descriptors`.
  void take(std::size_t i, uint64_t n, uint64_t bytes = 0, uint64_t descriptors = 0,
            uint16_t type = protocol::PROXY_REQ_INFER, uint64_t blk_size = 0) {
    for (uint64_t k = 0; k < n; ++k) {
      protocol::proxy_req header = protocol::make_request(next_id, type, bytes);
      header.u.blk.size = blk_size;
      taken[i].push_back(next_id++);
      c[i]->take(header, bytes, descriptors);
    }
  }
  // Answers the `n` oldest requests of connection `i`.
  void answer(std::size_t i, uint64_t n) {
    for (uint64_t k = 0; k < n; ++k) {
      EXPECT_TRUE(c[i]->answer(taken[i].front()));
      taken[i].erase(taken[i].begin());
    }
  }
  // Connection `i`'s look: `unwritten` reply bytes, `blocked` of them in writes its socket took
  // no more of.
  void settle(std::size_t i, uint64_t unwritten = 0, uint64_t blocked = 0) {
    c[i]->settle(unwritten, blocked);
  }
  // A connection more, of `user`: its index.
  std::size_t open(const std::string& user) {
    const std::size_t i = c.size();
    c.push_back(holdings->open(user, false, user == "uid 0" || user == "uid 77"));
    told.push_back(0);
    taken.emplace_back();
    c[i]->set_listener([this, i] { ++told[i]; });
    return i;
  }
  // Connection `i`'s frame of `whole` bytes asks for its first piece, as the receiver does once
  // its first bytes are in: true when it is let into the room (or needs none).
  bool frame(std::size_t i, uint64_t whole) {
    const bool in = c[i]->grow_frame_or_wait(std::min(whole, kFramePiece), whole);
    trail += "frame(" + std::to_string(i) + ", " + std::to_string(whole / kMiB) + " MiB): " +
             (in ? "in" : "waits") + "; ";
    return in;
  }
  // Connection `i`'s frame ends (or, with `close`, its connection closes).
  void end(std::size_t i, bool close = false) {
    if (close) {
      c[i]->close();
    } else {
      c[i]->set_frame(0, 0);
    }
    trail += (close ? "close(" : "end(") + std::to_string(i) + "); ";
  }
  bool in_room(std::size_t i) {
    const bool in = c[i]->connection().frames == 1;
    trail += "in_room(" + std::to_string(i) + "): " + (in ? "yes" : "no") + "; ";
    return in;
  }

  std::shared_ptr<Holdings> holdings;
  // Before the connections: a connection going away tells others to look.
  std::vector<int> told;
  std::vector<std::shared_ptr<ConnectionHoldings>> c;
  std::vector<std::vector<uint64_t>> taken;
  uint64_t next_id = 1;
  std::vector<std::shared_ptr<void>> registrations;
  std::string trail;
};

TEST(ConnectionHoldings, DecideWhenAConnectionReadsWhatItMayHoldAndWhomToWake) {
  struct Case {
    const char* label;
    Budgets budgets;
    // The steps; what the last ask (grow, descriptor, registration, connection) got, or true.
    std::function<bool(World&)> steps;
    std::size_t connection;  // whose decision and wake-ups are checked
    Reading reading;
    bool granted;
    int told;  // times the connection was told to look again; -1: not checked
    std::vector<std::string> more = {};  // users of the connections opened after the first three
  };
  const std::vector<std::string> kSevenUsers = {"u1", "u2", "u3", "u4", "u5", "u6", "u7"};
  const uint64_t kHalfRequests = kMaxTakenRequests / 2;
  const Case kCases[] = {
      // A connection's own bounds: requests, descriptors, request and reply bytes.
      {"connection: reads below its request bound", service_defaults(),
       [](World& w) { w.take(0, kMaxTakenRequests - 1); w.settle(0); return true; },
       0, Reading::kOn, true, 0},
      {"connection: pauses at its request bound", service_defaults(),
       [](World& w) { w.take(0, kMaxTakenRequests); w.settle(0); return true; },
       0, Reading::kHeldBack, true, 1},
      {"connection: paused above half its requests, though answered", service_defaults(),
       [&](World& w) {
         w.take(0, kMaxTakenRequests); w.settle(0);
         w.answer(0, kHalfRequests - 1); w.settle(0); return true; },
       0, Reading::kHeldBack, true, -1},
      {"connection: reads on at half its requests", service_defaults(),
       [&](World& w) {
         w.take(0, kMaxTakenRequests); w.settle(0);
         w.answer(0, kHalfRequests); w.settle(0); return true; },
       0, Reading::kOn, true, -1},
      {"connection: an answer while held back tells it to look", service_defaults(),
       [](World& w) { w.take(0, kMaxTakenRequests); w.settle(0); w.answer(0, 1); return true; },
       0, Reading::kHeldBack, true, 2},
      {"connection: pauses at the descriptors its requests brought", service_defaults(),
       [](World& w) { w.take(0, 1, 0, kMaxTakenDescriptors); w.settle(0); return true; },
       0, Reading::kHeldBack, true, -1},
      {"connection: reads on under half those descriptors", service_defaults(),
       [](World& w) {
         w.take(0, 1, 0, 200); w.take(0, 1, 0, kMaxTakenDescriptors - 200); w.settle(0);
         w.answer(0, 1); w.settle(0); return true; },
       0, Reading::kOn, true, -1},
      {"connection: pauses at its write high water", service_defaults(),
       [](World& w) { w.settle(0, kWriteHighWater); return true; },
       0, Reading::kHeldBack, true, -1},
      {"connection: request payloads and unwritten replies count together", service_defaults(),
       [](World& w) { w.take(0, 1, kWriteHighWater / 2); w.settle(0, kWriteHighWater / 2); return true; },
       0, Reading::kHeldBack, true, -1},
      {"connection: paused at the low water", service_defaults(),
       [](World& w) { w.settle(0, kWriteHighWater); w.settle(0, kWriteLowWater); return true; },
       0, Reading::kHeldBack, true, -1},
      {"connection: reads on under the low water", service_defaults(),
       [](World& w) { w.settle(0, kWriteHighWater); w.settle(0, kWriteLowWater - 1); return true; },
       0, Reading::kOn, true, -1},
      {"connection: a block read counts the reply it promises", service_defaults(),
       [](World& w) {
         w.take(0, 1, 0, 0, protocol::PROXY_REQ_SONDAR_BLKREAD, kWriteHighWater); w.settle(0);
         return true; },
       0, Reading::kHeldBack, true, -1},
      {"connection: a block read past the bound promises nothing (it is refused)", service_defaults(),
       [](World& w) {
         w.take(0, 1, 0, 0, protocol::PROXY_REQ_SONDAR_BLKREAD, kWriteHighWater + 1); w.settle(0);
         return true; },
       0, Reading::kOn, true, -1},
      {"connection: other requests promise nothing", service_defaults(),
       [](World& w) {
         w.take(0, 1, 0, 0, protocol::PROXY_REQ_INFER, kWriteHighWater); w.settle(0);
         return true; },
       0, Reading::kOn, true, -1},

      // A user's bounds, over its connections; another user is not held back.
      {"user: pauses at its request bound over its connections", small_budgets(),
       [](World& w) { w.take(0, 4); w.take(1, 4); w.settle(0); return true; },
       0, Reading::kHeldBack, true, 1},
      {"user: another user reads on", small_budgets(),
       [](World& w) { w.take(0, 4); w.take(1, 4); w.settle(2); return true; },
       2, Reading::kOn, true, 0},
      {"user: not woken while above half its requests", small_budgets(),
       [](World& w) { w.take(0, 4); w.take(1, 4); w.settle(0); w.answer(1, 3); w.settle(0); return true; },
       0, Reading::kHeldBack, true, 1},
      {"user: woken once at half, and reads on", small_budgets(),
       [](World& w) { w.take(0, 4); w.take(1, 4); w.settle(0); w.answer(1, 4); w.settle(0); return true; },
       0, Reading::kOn, true, 3},
      {"user: pauses at its byte bound", small_budgets(),
       [](World& w) { w.take(1, 1, 8 * kMiB); w.settle(0); return true; },
       0, Reading::kHeldBack, true, -1},
      {"user: the unwritten replies of its connections count", small_budgets(),
       [](World& w) { w.settle(1, 8 * kMiB); w.settle(0); return true; },
       0, Reading::kHeldBack, true, -1},
      {"user: paused until under a quarter of its bytes", small_budgets(),
       [](World& w) { w.settle(1, 8 * kMiB); w.settle(0); w.settle(1, 2 * kMiB); w.settle(0); return true; },
       0, Reading::kHeldBack, true, 1},
      {"user: reads on under a quarter of its bytes", small_budgets(),
       [](World& w) { w.settle(1, 8 * kMiB); w.settle(0); w.settle(1, 2 * kMiB - 1); w.settle(0); return true; },
       0, Reading::kOn, true, 3},
      {"user: pauses at the descriptors its requests brought", small_budgets(),
       [](World& w) { w.take(1, 1, 0, 8); w.settle(0); return true; },
       0, Reading::kHeldBack, true, -1},
      {"user: an answer's reply left to write counts in the step its request leaves",
       small_budgets(),
       [](World& w) {
         w.take(1, 1, kMiB);
         const bool answered = w.c[1]->answer(w.taken[1].front(), 8 * kMiB);
         w.settle(0);
         return answered && w.holdings->user("a").bytes == 8 * kMiB; },
       0, Reading::kHeldBack, true, -1},

      // The frames' room: a frame is let in before it takes more than its first bytes, and then
      // holds its whole size; within its user's part at once, beyond it in the line.
      {"room: the first 64 KiB are granted whatever the room holds", room_budgets(),
       [](World& w) {
         return w.frame(0, 8 * kMiB) && w.c[2]->grow_frame(kAlwaysGrantedFrameBytes, 8 * kMiB) &&
                w.c[2]->connection().frame_room == 0; },
       2, Reading::kOn, true, 0},
      {"room: a frame let in holds its whole size, its buffer the bytes that came", room_budgets(),
       [](World& w) {
         const bool in = w.c[0]->grow_frame(kAlwaysGrantedFrameBytes + 1, 8 * kMiB);
         const Held h = w.c[0]->connection();
         return in && h.frame_room == 8 * kMiB && h.frame_bytes == kAlwaysGrantedFrameBytes + 1 &&
                w.holdings->total().frames == 1; },
       0, Reading::kOn, true, 0},
      {"room: a frame within its part enters while the shared room is taken", room_budgets(),
       [](World& w) { return w.frame(0, 8 * kMiB) && w.frame(2, kMiB); },
       2, Reading::kOn, true, 0},
      {"room: past its part a frame waits, told once, while the shared room is taken",
       room_budgets(),
       [](World& w) { return w.frame(0, 8 * kMiB) && w.frame(2, 2 * kMiB); },
       2, Reading::kWaitingForRoom, false, 1},
      {"room: ... and is let in and told once the frame there ends", room_budgets(),
       [](World& w) {
         const bool waits = w.frame(0, 8 * kMiB) && !w.frame(2, 2 * kMiB);
         w.c[0]->set_frame(0, 0);
         const bool let_in = w.in_room(2);
         w.settle(2);
         return waits && let_in && w.c[2]->grow_frame_or_wait(2 * kMiB, 2 * kMiB); },
       2, Reading::kOn, true, 3},
      {"room: a frame in the room never waits for more", room_budgets(),
       [](World& w) {
         const bool full = w.frame(0, 8 * kMiB) && w.frame(2, kMiB);
         return full && w.c[0]->grow_frame_or_wait(8 * kMiB, 8 * kMiB); },
       0, Reading::kOn, true, 0},
      {"room: one user's frames past its part come one after another", room_budgets(),
       [](World& w) { return w.frame(0, 4 * kMiB) && w.frame(1, 5 * kMiB); },
       1, Reading::kWaitingForRoom, false, 1},
      {"room: ... the second let in once the first ends", room_budgets(),
       [](World& w) {
         const bool waits = w.frame(0, 4 * kMiB) && !w.frame(1, 5 * kMiB);
         w.c[0]->set_frame(0, 0);
         w.settle(1);
         return waits && w.in_room(1); },
       1, Reading::kOn, true, 3},
      {"room: a closed connection's frame leaves the room", room_budgets(),
       [](World& w) {
         (void)w.frame(0, 8 * kMiB);
         w.c[0]->close();
         return w.holdings->total().frame_room == 0 && w.frame(2, 8 * kMiB); },
       2, Reading::kOn, true, 0},
      {"room: past eight users' parts, a frame within its part waits for the room",
       room_budgets(),
       [](World& w) {
         bool full = w.frame(0, 8 * kMiB);
         for (std::size_t u = 3; u < 10; ++u) {
           full = full && w.frame(u, kMiB);
         }
         return full && w.holdings->total().frame_room == 15 * kMiB && w.frame(2, kMiB); },
       2, Reading::kWaitingForRoom, false, 1, kSevenUsers},
      {"room: ... and is let in when one of them ends", room_budgets(),
       [](World& w) {
         bool full = w.frame(0, 8 * kMiB);
         for (std::size_t u = 3; u < 10; ++u) {
           full = full && w.frame(u, kMiB);
         }
         const bool waits = !w.frame(2, kMiB);
         w.end(3);
         w.settle(2);
         return full && waits && w.in_room(2); },
       2, Reading::kOn, true, 3, kSevenUsers},

      // The privileged peers' part is set aside: other peers' frames hold at most the room less
      // it, so root's frames within it enter however many users hold room.
      {"set aside: past eight users, root's frame within the privileged part enters",
       room_budgets(),
       [](World& w) {
         bool full = w.frame(0, 8 * kMiB);
         for (std::size_t u = 3; u < 11; ++u) {
           full = full && (w.frame(u, kMiB) || u == 10);  // the eighth waits
         }
         return full && w.frame(11, kMiB); },
       11, Reading::kOn, true, 0, {"u1", "u2", "u3", "u4", "u5", "u6", "u7", "u8", "uid 0"}},
      {"set aside: root's frame past the privileged part takes from the room and the line",
       room_budgets(),
       [](World& w) {
         const bool b_waits = w.frame(0, 5 * kMiB) && !w.frame(2, 5 * kMiB);
         return b_waits && w.frame(3, 2 * kMiB); },
       3, Reading::kWaitingForRoom, false, 1, {"uid 0"}},

      // One line of users for the shared room and, past eight users, for the room: first come,
      // first served; no frame enters the shared room past the head, and the head's entry sends
      // its user to the back. A frame within its part never waits for the line.
      {"line: no frame enters the shared room past the head", room_budgets(),
       [](World& w) {
         const bool b_waits = w.frame(0, 5 * kMiB) && !w.frame(2, 5 * kMiB);  // 3 MiB left
         return b_waits && w.frame(3, 3 * kMiB); },
       3, Reading::kWaitingForRoom, false, 1, {"c"}},
      {"line: ... though the frame would fit and its user holds less", room_budgets(),
       [](World& w) {
         const bool a_waits = w.frame(0, 5 * kMiB) && !w.frame(1, 5 * kMiB);  // "a" holds 5 MiB
         return a_waits && w.frame(2, 3 * kMiB); },
       2, Reading::kWaitingForRoom, false, 1},
      {"line: ... while other users' frames within their parts enter, root's too", room_budgets(),
       [](World& w) {
         const bool b_waits = w.frame(0, 5 * kMiB) && !w.frame(2, 5 * kMiB);
         return b_waits && w.frame(3, kMiB) && w.frame(4, kMiB); },
       3, Reading::kOn, true, 0, {"c", "uid 0"}},
      {"line: the privileged peers share one part", room_budgets(),
       [](World& w) {
         const bool in = w.frame(0, 8 * kMiB) && w.frame(3, kMiB);
         return in && w.frame(4, kMiB); },
       4, Reading::kWaitingForRoom, false, 1, {"uid 0", "uid 77"}},
      {"line: first come, first served, whatever each user holds", room_budgets(),
       [](World& w) {
         const bool full = w.frame(0, 8 * kMiB) && w.frame(3, kMiB);
         const bool both_wait = !w.frame(2, 7 * kMiB) && !w.frame(4, 7 * kMiB);
         w.end(0);  // the shared room frees: "b" came first, though it holds more
         return full && both_wait && w.in_room(2); },
       4, Reading::kWaitingForRoom, true, 1, {"b", "d"}},
      {"line: the head's entry sends its user behind the others", room_budgets(),
       [](World& w) {
         const std::size_t x = 3;
         const bool all_wait =
             w.frame(x, 8 * kMiB) && !w.frame(0, 7 * kMiB) && !w.frame(1, 7 * kMiB) &&
             !w.frame(2, 7 * kMiB);
         w.end(x);  // "a" enters; "b" waits for the shared room it holds
         const bool a_first = w.in_room(0) && !w.in_room(2);
         w.end(0);
         return all_wait && a_first && w.in_room(2) && !w.in_room(1); },
       1, Reading::kWaitingForRoom, true, 1, {"x"}},
      {"line: a user whose frames are closed and announced again waits behind the others",
       room_budgets(),
       [](World& w) {
         // "a" holds the shared room and waits with a second frame; "b", holding within its
         // part, waits behind it. Each closed frame of "a" is announced again on a new
         // connection: "b" enters before any of them.
         const bool a_waits = w.frame(0, 8 * kMiB) && !w.frame(1, 8 * kMiB);
         const bool b_waits = w.frame(3, kMiB) && !w.frame(2, 2 * kMiB);
         w.end(0, true);
         const bool a_second_in = w.in_room(1);
         const std::size_t again = 4;
         const bool again_waits = !w.frame(again, 8 * kMiB);
         w.end(1, true);
         return a_waits && b_waits && a_second_in && again_waits && w.in_room(2) &&
                !w.in_room(again); },
       2, Reading::kWaitingForRoom, true, 2, {"b", "a"}},
      {"line: the head closed, the next is let in", room_budgets(),
       [](World& w) {
         const bool both_wait =
             w.frame(0, 5 * kMiB) && !w.frame(2, 8 * kMiB) && !w.frame(3, 3 * kMiB);
         w.end(2, true);
         w.settle(3);
         return both_wait && w.in_room(3); },
       3, Reading::kOn, true, 3, {"d"}},
      {"line: a frame within its part that waited for the room enters when the room has it, "
       "behind its own user's frame waiting for the shared room",
       room_budgets(),
       [](World& w) {
         bool full = true;
         for (std::size_t u = 3; u < 12; ++u) {
           full = full && w.frame(u, u == 3 ? 8 * kMiB : kMiB);
         }
         const bool both_wait = !w.frame(0, 4 * kMiB) && !w.frame(1, kMiB);
         w.end(11);  // "u7"'s frame ends
         return full && both_wait && w.in_room(1) && !w.in_room(0); },
       1, Reading::kWaitingForRoom, true, 2,
       {"x", "uid 0", "u1", "u2", "u3", "u4", "u5", "u6", "u7"}},
      {"line: while the head's frame has the shared room but not the room, no other frame takes "
       "the room it needs; root's within its part does",
       room_budgets(),
       [](World& w) {
         bool full = true;
         for (std::size_t u = 3; u < 12; ++u) {
           full = full && w.frame(u, u == 3 ? 6 * kMiB : kMiB);  // "x": 5 MiB of the shared room
         }
         const bool b_waits = !w.frame(2, 2 * kMiB);  // 1 MiB of the room is left
         return full && b_waits && !w.frame(12, kMiB) && w.frame(13, kMiB); },
       12, Reading::kWaitingForRoom, true, 1,
       {"x", "u1", "u2", "u3", "u4", "u5", "u6", "u7", "u8", "u9", "uid 0"}},
      {"line: ... and the head enters once the room has it", room_budgets(),
       [](World& w) {
         bool full = true;
         for (std::size_t u = 3; u < 12; ++u) {
           full = full && w.frame(u, u == 3 ? 6 * kMiB : kMiB);
         }
         const bool waits = !w.frame(2, 2 * kMiB) && !w.frame(12, kMiB);
         w.end(4);  // "u1"'s frame ends
         return full && waits && w.in_room(2) && !w.in_room(12); },
       2, Reading::kWaitingForRoom, true, 2,
       {"x", "u1", "u2", "u3", "u4", "u5", "u6", "u7", "u8", "u9"}},
      // A head that its own user's holdings keep out of even the whole shared room (a frame
      // larger than it: here past 7 MiB) holds no one else, and keeps what it needs of its own
      // user's part, so every wait ends: its own, and each other's.
      {"kept out by its own: a head its user's frame within its part keeps out is passed",
       room_budgets(),
       [](World& w) {
         const bool a_waits = w.frame(0, kMiB / 2) && !w.frame(1, 8 * kMiB);
         return a_waits && w.frame(2, 2 * kMiB); },
       2, Reading::kOn, true, 0},
      {"kept out by its own: its user's frames take nothing it needs of its part, and it enters "
       "once its user's frames end",
       room_budgets(),
       [](World& w) {
         const bool a_waits = w.frame(0, kMiB / 2) && !w.frame(1, 8 * kMiB);
         const bool a_again_waits = !w.frame(3, kMiB / 2) && !w.frame(4, kAlwaysGrantedFrameBytes + 1);
         w.end(0);
         return a_waits && a_again_waits && w.in_room(1) && !w.in_room(3) && !w.in_room(4); },
       1, Reading::kWaitingForRoom, true, 2, {"a", "a"}},
      {"kept out by its own: its user's frame past its part ends, the head leads; the passer in "
       "the shared room ends, the head enters before the frame that came after",
       room_budgets(),
       [](World& w) {
         const bool a_waits = w.frame(0, 3 * kMiB) && !w.frame(1, 8 * kMiB);
         const bool b_passes = w.frame(2, 2 * kMiB);
         w.end(0);
         const bool c_waits = !w.frame(3, 2 * kMiB);
         const bool head_waits = !w.in_room(1);
         w.end(2);
         return a_waits && b_passes && c_waits && head_waits && w.in_room(1) && !w.in_room(3); },
       3, Reading::kWaitingForRoom, true, 1, {"c"}},
      {"kept out by its own: passers fill the shared room; once its user holds nothing it leads, "
       "and enters when they end",
       room_budgets(),
       [](World& w) {
         const bool a_waits = w.frame(0, kMiB / 2) && !w.frame(1, 8 * kMiB);
         const bool passers_in = w.frame(2, 4 * kMiB) && w.frame(3, 4 * kMiB);
         w.end(0);
         const bool d_waits = !w.frame(4, 2 * kMiB);
         w.end(2);
         const bool head_still_waits = !w.in_room(1);
         w.end(3);
         return a_waits && passers_in && d_waits && head_still_waits && w.in_room(1) &&
                !w.in_room(4); },
       4, Reading::kWaitingForRoom, true, 1, {"c", "d"}},
      {"kept out by its own: a passer's entry is its user's turn, as the head's is",
       room_budgets(),
       [](World& w) {
         const bool a_waits = w.frame(0, kMiB / 2) && !w.frame(1, 8 * kMiB);
         const bool x_in = w.frame(3, 7 * kMiB);  // 6 MiB of the shared room
         const bool b_c_wait = !w.frame(2, 6 * kMiB) && !w.frame(4, 6 * kMiB) && !w.frame(5, 6 * kMiB);
         w.end(3);
         const bool b_first = w.in_room(2);
         w.end(2);
         return a_waits && x_in && b_c_wait && b_first && w.in_room(5) && !w.in_room(4); },
       4, Reading::kWaitingForRoom, true, 1, {"x", "b", "c"}},
      {"kept out by its own: closed and announced again, it waits behind the frame that came "
       "after it, which enters once the shared room frees",
       room_budgets(),
       [](World& w) {
         const bool a_waits = w.frame(0, kMiB / 2) && w.frame(3, 5 * kMiB) && !w.frame(1, 8 * kMiB);
         const bool b_waits = !w.frame(2, 8 * kMiB);
         w.end(1, true);
         const bool again_waits = !w.frame(4, 8 * kMiB);
         w.end(3);
         return a_waits && b_waits && again_waits && w.in_room(2) && !w.in_room(4); },
       4, Reading::kWaitingForRoom, true, 1, {"a", "a"}},
      {"kept out by its own: a user entering frames within its part in turn, each before the "
       "other ends, keeps no one out: its next waits, another's passes, its head enters",
       room_budgets(),
       [](World& w) {
         const bool a_waits = w.frame(0, kMiB / 2) && !w.frame(1, 8 * kMiB);
         const bool next_waits = !w.frame(3, kMiB / 2);
         const bool b_passes = w.frame(2, 2 * kMiB);
         w.end(0);
         w.end(2);
         return a_waits && next_waits && b_passes && w.in_room(1) && !w.in_room(3); },
       3, Reading::kWaitingForRoom, true, 1, {"a"}},
      {"line: one of two waiting frames of a user closed leaves neither of its indexes",
       room_budgets(),
       [](World& w) {
         const bool both_wait = w.frame(3, 8 * kMiB) && !w.frame(0, 5 * kMiB) && !w.frame(1, 2 * kMiB);
         w.end(1, true);
         w.end(3);
         return both_wait && w.in_room(0) && !w.in_room(1) &&
                w.holdings->total().frame_room == 5 * kMiB && w.holdings->total().frames == 1; },
       1, Reading::kWaitingForRoom, true, 1, {"x"}},
      {"frames: a frame's descriptors up to the user's share", small_budgets(),
       [](World& w) {
         bool all = true;
         for (int i = 0; i < 4; ++i) { all = all && w.c[i % 2]->add_frame_descriptor(); }
         return all; },
       0, Reading::kOn, true, 0},
      {"frames: no descriptor past the user's share", small_budgets(),
       [](World& w) {
         for (int i = 0; i < 4; ++i) { (void)w.c[i % 2]->add_frame_descriptor(); }
         return w.c[0]->add_frame_descriptor(); },
       0, Reading::kOn, false, 0},
      {"frames: no descriptor past the service's pool", small_budgets(),
       [](World& w) {
         for (int i = 0; i < 4; ++i) { (void)w.c[0]->add_frame_descriptor(); }
         return w.c[2]->add_frame_descriptor() && w.c[2]->add_frame_descriptor() &&
                w.c[2]->add_frame_descriptor(); },
       2, Reading::kOn, false, 0},

      // Registrations and connections: a user's share.
      {"registrations: the user's share", small_budgets(),
       [](World& w) {
         for (int i = 0; i < 2; ++i) { w.registrations.push_back(w.c[i]->hold_registered()); }
         return w.registrations[0] && w.registrations[1] && !w.c[0]->hold_registered() &&
                w.c[2]->hold_registered(); },
       0, Reading::kOn, true, 0},
      {"registrations: a dropped hold gives its place back", small_budgets(),
       [](World& w) {
         w.registrations = {w.c[0]->hold_registered(), w.c[1]->hold_registered()};
         w.registrations.pop_back();
         return w.c[0]->hold_registered() != nullptr; },
       0, Reading::kOn, true, 0},
      {"connections: the user's bound", small_budgets(),
       [](World& w) {
         w.c.push_back(w.holdings->open("a"));
         return w.c.back() && !w.holdings->open("a") && w.holdings->open("b"); },
       0, Reading::kOn, true, 0},
      {"connections: a closed one counts until it is dropped", small_budgets(),
       [](World& w) {
         w.c.push_back(w.holdings->open("a"));
         w.c[1]->close();
         if (w.holdings->open("a") != nullptr) {
           return false;
         }
         w.c[1].reset();
         return w.holdings->open("a") != nullptr; },
       0, Reading::kOn, true, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    World world(c.budgets, c.more);
    if (c.connection >= world.c.size()) {
      ADD_FAILURE() << "no connection " << c.connection;
      continue;
    }
    EXPECT_EQ(c.steps(world), c.granted) << world.trail;
    EXPECT_EQ(world.c[c.connection]->reading(), c.reading) << world.trail;
    if (c.told >= 0) {
      EXPECT_EQ(world.told[c.connection], c.told) << world.trail;
    }
  }
}

// ----- the frames' room, frame by frame, as the receiver grows them ---------------------------

// One client's frame: it announces `whole` payload bytes, starts in phase `starts` and sends `sent`
// of them, and `more` bytes more from phase `more_from` on. A phase begins once the frames of the
// last have gone as far as they go. User "root" is a privileged peer.
struct FrameSend {
  std::string user;
  uint64_t whole;
  uint64_t sent;
  int starts = 0;
  uint64_t more = 0;
  int more_from = 0;
};
enum class Ended { kDelivered, kWaiting, kHolding };

// Frames read side by side as the receiver reads them, a piece of each in turn: its payload
// buffer starts at a piece (its first bytes alone when it may not enter the room yet), grows by a
// piece when the bytes fill it, and waits when it may not enter; one let in reads on once told,
// one whole is delivered. What became of each, and the most the room held at once.
std::vector<Ended> read_side_by_side(Holdings& holdings, const std::vector<FrameSend>& frames,
                                     uint64_t* most_room) {
  struct Frame {
    std::shared_ptr<ConnectionHoldings> c;
    uint64_t buffer = 0;
    uint64_t received = 0;
    bool delivered = false;
    // A frame that waits asks again only once told to look, as the receiver does.
    bool waits = false;
    std::shared_ptr<bool> told = std::make_shared<bool>(false);
  };
  std::vector<Frame> r(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    r[i].c = holdings.open(frames[i].user, false, frames[i].user == "root");
    r[i].c->set_listener([told = r[i].told] { *told = true; });
  }
  *most_room = 0;
  int last_phase = 0;
  for (const FrameSend& send : frames) {
    last_phase = std::max({last_phase, send.starts, send.more == 0 ? 0 : send.more_from});
  }
  int phase = 0;
  for (bool moved = true; moved;) {
    moved = false;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      Frame& f = r[i];
      const FrameSend& send = frames[i];
      if (f.delivered || send.starts > phase) {
        continue;
      }
      if (f.waits && !std::exchange(*f.told, false)) {
        continue;
      }
      f.c->settle(0, 0);  // the look a wake-up brings
      if (f.c->reading() == Reading::kHeldBack) {
        continue;
      }
      const uint64_t sent = send.sent + (phase >= send.more_from ? send.more : 0);
      if (f.received == sent) {
        continue;  // the client sends no more
      }
      if (f.buffer == 0) {
        const uint64_t first = std::min(send.whole, kFramePiece);
        f.buffer = f.c->grow_frame(first, send.whole)
                       ? first
                       : std::min(send.whole, kAlwaysGrantedFrameBytes);
      } else if (f.received == f.buffer) {
        const uint64_t grown = std::min(send.whole, f.received + kFramePiece);
        f.waits = !f.c->grow_frame_or_wait(grown, send.whole);
        if (f.waits) {
          *f.told = false;  // the look its own wait brought
          continue;
        }
        f.buffer = grown;
      }
      f.received = std::min(sent, f.buffer);
      f.c->set_frame(f.buffer, 0);
      *most_room = std::max(*most_room, holdings.total().frame_room);
      if (f.received == send.whole) {
        f.c->set_frame(0, 0);
        f.delivered = true;
      }
      moved = true;
    }
    if (!moved && phase < last_phase) {
      ++phase;
      moved = true;
    }
  }
  std::vector<Ended> ended;
  for (const Frame& f : r) {
    ended.push_back(f.delivered                                    ? Ended::kDelivered
                    : f.c->reading() == Reading::kWaitingForRoom ? Ended::kWaiting
                                                                 : Ended::kHolding);
  }
  return ended;
}

// `n` frames of each of `users` users, each `whole` bytes sent whole.
std::vector<FrameSend> users_frames(int users, int n, uint64_t whole) {
  std::vector<FrameSend> frames;
  for (int k = 0; k < n; ++k) {
    for (int u = 0; u < users; ++u) {
      frames.push_back({"u" + std::to_string(u), whole, whole});
    }
  }
  return frames;
}

// The room's rule, as frames that the service reads side by side meet it: no frame in the room
// waits for more, so the frames sent whole always come whole, however many pass the room
// together; a user's frame within its part enters whatever others hold or wait for.
TEST(Holdings, TheFramesRoomNeverStallsAndKeepsEachUsersPart) {
  constexpr uint64_t kKiB = uint64_t{1} << 10;
  using E = Ended;
  const std::vector<E> kAll(360, E::kDelivered);
  const struct Case {
    const char* label;
    std::vector<FrameSend> frames;
    std::vector<Ended> ended;
  } kCases[] = {
      {"six users' 4 MiB frames, more than the room together: all come whole",
       users_frames(6, 60, 4 * kMiB), kAll},
      {"eight users' ... all come whole", users_frames(8, 45, 4 * kMiB), kAll},
      {"one user's two frames past its part come one after the other",
       {{"u1", 400 * kMiB, 400 * kMiB}, {"u1", 400 * kMiB, 400 * kMiB}},
       {E::kDelivered, E::kDelivered}},
      {"three users' 400 MiB frames come whole one after another",
       {{"u1", 400 * kMiB, 400 * kMiB}, {"u2", 400 * kMiB, 400 * kMiB},
        {"u3", 400 * kMiB, 400 * kMiB}},
       {E::kDelivered, E::kDelivered, E::kDelivered}},
      // A frame of the whole largest size takes the shared room; those of others past their
      // parts wait in the line, and frames within their parts, root's too, come whole meanwhile.
      {"users' 512 MiB frames, half sent: the first holds, the rest wait; 16 MiB frames come",
       {{"daemon", 512 * kMiB, 256 * kMiB}, {"bin", 512 * kMiB, 256 * kMiB},
        {"nobody", 512 * kMiB, 412 * kMiB}, {"sys", 512 * kMiB, 512 * kMiB, 1},
        {"other", 16 * kMiB, 16 * kMiB, 2}, {"root", 16 * kMiB, 16 * kMiB, 2},
        {"nobody", 16 * kMiB, 16 * kMiB, 2}},
       {E::kHolding, E::kWaiting, E::kWaiting, E::kWaiting, E::kDelivered, E::kDelivered,
        E::kDelivered}},
      {"frames announced and barely sent hold their parts and the shared room in the line",
       {{"u1", 512 * kMiB, 65 * kKiB}, {"u2", 512 * kMiB, 65 * kKiB},
        {"u3", 512 * kMiB, 65 * kKiB}, {"u4", 16 * kMiB, 16 * kMiB, 1},
        {"u5", 64 * kMiB, 64 * kMiB, 1}},
       {E::kHolding, E::kWaiting, E::kWaiting, E::kDelivered, E::kDelivered}},
      {"a large frame that stalls in the room and goes on: those behind it come whole after",
       {{"u1", 512 * kMiB, 300 * kMiB, 0, 212 * kMiB, 2}, {"u2", 300 * kMiB, 300 * kMiB, 1},
        {"u3", 300 * kMiB, 300 * kMiB, 1}, {"u4", 60 * kMiB, 60 * kMiB, 1}},
       {E::kDelivered, E::kDelivered, E::kDelivered, E::kDelivered}},
      {"... and its user's next frame, in the shared room left, comes while it stalls",
       {{"u1", 300 * kMiB, 100 * kMiB}, {"u1", 2 * kMiB, 2 * kMiB, 1}},
       {E::kHolding, E::kDelivered}},
      // Past eight users the room open to them is full; the privileged peers' part is not.
      {"nine users: a 512 MiB frame and eight 64 MiB frames; root's 64 MiB frame comes whole",
       {{"u0", 512 * kMiB, 256 * kMiB}, {"u1", 64 * kMiB, 32 * kMiB},
        {"u2", 64 * kMiB, 32 * kMiB}, {"u3", 64 * kMiB, 32 * kMiB}, {"u4", 64 * kMiB, 32 * kMiB},
        {"u5", 64 * kMiB, 32 * kMiB}, {"u6", 64 * kMiB, 32 * kMiB}, {"u7", 64 * kMiB, 32 * kMiB},
        {"u8", 64 * kMiB, 32 * kMiB}, {"root", 64 * kMiB, 64 * kMiB, 1}},
       {E::kHolding, E::kHolding, E::kHolding, E::kHolding, E::kHolding, E::kHolding,
        E::kHolding, E::kHolding, E::kWaiting, E::kDelivered}},
      {"a frame no larger than the first bytes needs no room",
       {{"u1", 512 * kMiB, 512 * kMiB - 1}, {"u2", 512 * kMiB, 0},
        {"u2", kAlwaysGrantedFrameBytes, kAlwaysGrantedFrameBytes, 1}},
       {E::kHolding, E::kHolding, E::kDelivered}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    auto holdings = std::make_shared<Holdings>(service_defaults());
    uint64_t most_room = 0;
    std::vector<Ended> want = c.ended;
    want.resize(c.frames.size(), E::kDelivered);
    EXPECT_EQ(read_side_by_side(*holdings, c.frames, &most_room), want);
    EXPECT_LE(most_room, holdings->budgets().frame_bytes);
  }
}

// The frame clock's rule, as a sender would meet it: each case sends a frame as `sent` says (the
// bytes that came by each second of reading time) and is closed when its deadline passes, or is
// read whole. Bytes that came by one step are handed to the clock at that step, as the receiver
// does after each read.
TEST(FrameClock, AFrameIsReadWholeWhileItKeepsComingAndClosedWhenItStalls) {
  using namespace std::chrono_literals;
  using Clock = FrameClock::Clock;
  constexpr uint64_t kKiB = uint64_t{1} << 10;
  constexpr double kMB = 1e6;
  constexpr double kWhole = -1;  // read whole
  struct Case {
    const char* label;
    double scale;
    uint64_t frame_bytes;                 // with its header
    std::function<double(double)> sent;   // bytes that came by each second of reading time
    double closed_at;                     // seconds after its first bytes, or kWhole
    std::vector<std::pair<double, double>> holds = {};  // from, to: the service held it back
  };
  const auto steady = [](double bytes_per_second, double first = 0) {
    return [=](double t) { return first + bytes_per_second * t; };
  };
  const auto until = [](std::function<double(double)> f, double stop) {
    return [=](double t) { return f(std::min(t, stop)); };
  };
  const double floor = static_cast<double>(kFrameFloorBytesPerSecond);
  const Case kCases[] = {
      // Kept coming at the floor or more: read whole, however large.
      {"512 MiB at the floor (2 h 16 min)", 1.0, 512 * kMiB, steady(floor, 1024), kWhole},
      {"the floor's 640 KiB in one burst at the end of every 10 s", 1.0, 64 * kMiB,
       [&](double t) { return 1024 + 640.0 * kKiB * std::floor(t / 9.9); }, kWhole},
      {"16 MiB at 1 MB/s", 1.0, 16 * kMiB, steady(1 * kMB), kWhole},
      {"64 MiB at 3 MB/s", 1.0, 64 * kMiB, steady(3 * kMB), kWhole},
      {"a small frame whole within its 10 s", 1.0, 4 * kKiB,
       [](double t) { return t < 9.5 ? 16.0 : 4096.0; }, kWhole},
      {"fast, then 29 s without a byte, then the rest", 1.0, 32 * kMiB,
       [](double t) { return t < 29.5 ? 16.0 * kMiB : 32.0 * kMiB; }, kWhole},
      // Fell behind the floor, or stalled: closed.
      {"nothing after its first bytes: 10 s, as a frame had", 1.0, 4 * kKiB,
       [](double) { return 16.0; }, 10},
      {"a byte every 200 ms", 1.0, 4 * kKiB, [](double t) { return 16 + std::floor(t * 5); }, 10},
      {"half the floor: 10 s behind it after 20 s", 1.0, 64 * kMiB, steady(floor / 2), 20},
      {"16 MiB announced, stalled after 1 MiB: 10 s + 16 s", 1.0, 16 * kMiB,
       until(steady(10 * kMB), 1.0 * kMiB / (10 * kMB)), 26},
      {"500 MiB fast, then stalled: 30 s after its last byte", 1.0, 512 * kMiB,
       until(steady(100 * kMB), 5.0), 35},
      {"at the floor, then stalled: 10 s behind after its last byte", 1.0, 64 * kMiB,
       until(steady(floor), 60), 70},
      // Early bytes buy at most 30 s ahead of the floor: 30 s after the fast part, and what the
      // trickle brings meanwhile (1/64 s a second).
      {"came fast, then trickles below the floor: closed", 1.0, 1024 * kMiB,
       [](double t) { return t < 5 ? 100 * kMB * t : 500 * kMB + 1024 * (t - 5); },
       5 + 30.0 * 64 / 63},
      // The service's holds take no time of it.
      {"held back 100 s after its first bytes", 1.0, 4 * kKiB, [](double) { return 16.0; }, 110,
       {{1, 101}}},
      {"a hold from before its first bytes counts from them", 1.0, 4 * kKiB,
       [](double) { return 16.0; }, 12, {{-5, 2}}},
      {"at half the floor, held back 15 s in the middle", 1.0, 64 * kMiB, steady(floor / 2), 35,
       {{10, 25}}},
      // The wait scale: every time, and the floor's rate, scale; never under the least.
      {"scaled by 0.5: nothing after its first bytes", 0.5, 4 * kKiB, [](double) { return 16.0; },
       5},
      {"scaled by 0.5: 64 MiB at 3 MB/s", 0.5, 64 * kMiB, steady(3 * kMB), kWhole},
      {"scaled by 0.5: 16 MiB stalled after 1 MiB: 5 s + 8 s", 0.5, 16 * kMiB,
       until(steady(10 * kMB), 1.0 * kMiB / (10 * kMB)), 13},
      // The floor's rate is 128 KiB/s now: 5 s behind it after 40/7 s.
      {"scaled by 0.5: at a quarter of the floor", 0.5, 64 * kMiB, steady(floor / 4), 40.0 / 7},
      {"scaled by 0.01: never under the least time", 0.01, 4 * kKiB, [](double) { return 16.0; },
       2},
      {"scaled by 0.01: 1 MiB stalled after 64 KiB", 0.01, kMiB, [](double) { return 65536.0; },
       2},
  };
  constexpr double kStep = 0.05;
  const Clock::time_point t0{};
  const auto at = [&](double seconds) {
    return t0 + 1000s + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(seconds));
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    const concurrent::ScopedWaitScale scale(c.scale);
    FrameClock clock;
    double closed = kWhole;
    // Wall time runs on through the holds; `sent` follows reading time, so nothing comes while
    // the service holds the reading back (a frame's first bytes may come with the request that
    // made the hold).
    double wall = -10;
    double reading = 0;
    for (;; wall += kStep) {
      bool held = false;
      for (const auto& [from, to] : c.holds) {
        held = held || (wall >= from && wall < to);
      }
      if (held && !clock.held()) {
        clock.hold(at(wall));
      } else if (!held && clock.held()) {
        clock.release(at(wall));
      }
      if (wall < 0) {
        continue;
      }
      const auto bytes =
          static_cast<uint64_t>(std::min(c.sent(reading), static_cast<double>(c.frame_bytes)));
      clock.came(bytes, at(wall));
      if (!held && at(wall) >= clock.deadline()) {
        closed = wall;
        break;
      }
      if (bytes == c.frame_bytes) {
        break;
      }
      if (!held) {
        reading += kStep;
      }
    }
    if (c.closed_at == kWhole) {
      EXPECT_EQ(closed, kWhole) << "closed after " << closed << " s";
    } else {
      EXPECT_NEAR(closed, c.closed_at, 2 * kStep);
    }
  }
}

// A frame's time runs only while the frame is its client's to send: while the service reads it,
// or while a frame in the room is held back only because its connection or its user would be held
// back counting nothing but the answers their sockets take no more of (the client's to read). It
// never runs while the frame waits in the line, while the service holds it back for requests it
// has yet to answer, or while answers wait for the service's own threads; and it is decided from
// the state alone, whatever the connection's decision was before.
TEST(ConnectionHoldings, AFramesTimeRunsOnlyWhileTheFrameIsItsClientsToSend) {
  constexpr uint64_t kHigh = kWriteHighWater;
  const struct Case {
    const char* label;
    std::function<void(World&)> steps;  // on connection 0, whose frame has begun
    Reading reading;
    bool time_runs;
  } kCases[] = {
      {"read", [](World& w) { (void)w.frame(0, 2 * kMiB); w.settle(0); },
       Reading::kOn, true},
      {"waiting to enter the room", [](World& w) {
         (void)w.frame(2, 8 * kMiB);
         (void)w.frame(0, 2 * kMiB); },
       Reading::kWaitingForRoom, false},
      {"let in, from its look on", [](World& w) {
         (void)w.frame(2, 8 * kMiB);
         (void)w.frame(0, 2 * kMiB);
         w.end(2);
         w.settle(0); },
       Reading::kOn, true},
      {"in the room, held back for answers its socket takes no more of", [](World& w) {
         (void)w.frame(0, 2 * kMiB);
         w.settle(0, kHigh, kHigh); },
       Reading::kHeldBack, true},
      {"in the room, held back for its user's answers on another connection its socket takes "
       "no more of", [](World& w) {
         (void)w.frame(0, 2 * kMiB);
         w.settle(1, 256 * kMiB, 256 * kMiB);
         w.settle(0); },
       Reading::kHeldBack, true},
      {"in the room, held back between the marks for answers left unread", [](World& w) {
         (void)w.frame(0, 2 * kMiB);
         w.settle(0, kHigh, kHigh);
         w.settle(0, kHigh / 2, kHigh / 2); },
       Reading::kHeldBack, true},
      {"in the room, held back by answers the service's loop has not written", [](World& w) {
         (void)w.frame(0, 2 * kMiB);
         w.settle(0, kHigh, 0); },
       Reading::kHeldBack, false},
      {"in the room, held back by its user's answers the service's loop has not written",
       [](World& w) {
         (void)w.frame(0, 2 * kMiB);
         w.settle(1, 256 * kMiB, kWriteLowWater);
         w.settle(0); },
       Reading::kHeldBack, false},
      {"in the room, its client has read below the mark; the loop's writes hold it on",
       [](World& w) {
         (void)w.frame(0, 2 * kMiB);
         w.settle(0, kHigh, kHigh);
         w.settle(0, kHigh, kWriteLowWater - 1); },
       Reading::kHeldBack, false},
      {"in the room, held back for requests the service has yet to answer", [](World& w) {
         (void)w.frame(0, 2 * kMiB);
         w.take(0, kMaxTakenRequests);
         w.settle(0, kHigh); },
       Reading::kHeldBack, false},
      {"in the room, held back for its user's requests yet to answer", [](World& w) {
         (void)w.frame(0, 2 * kMiB);
         w.take(1, 1, 256 * kMiB);
         w.settle(0); },
       Reading::kHeldBack, false},
      {"not in the room, held back for answers left unread", [](World& w) {
         w.settle(0, kHigh, kHigh); },
       Reading::kHeldBack, false},
      // Its state alone decides, whatever the decision before.
      {"waiting, then held back, then reading on with no read between", [](World& w) {
         (void)w.frame(2, 8 * kMiB);
         (void)w.frame(0, 2 * kMiB);
         w.settle(0, kHigh, kHigh);
         w.settle(0); },
       Reading::kWaitingForRoom, false},
      {"held back, its frame then waits for the room", [](World& w) {
         w.settle(0, kHigh, kHigh);
         (void)w.frame(2, 8 * kMiB);
         (void)w.frame(0, 2 * kMiB); },
       Reading::kHeldBack, false},
      {"let in while held back by answers the loop has not written", [](World& w) {
         (void)w.frame(2, 8 * kMiB);
         w.settle(0, kHigh, 0);
         (void)w.frame(0, 2 * kMiB);
         w.end(2);
         w.settle(0, kHigh, 0); },
       Reading::kHeldBack, false},
      {"let in while held back, its client then leaving its answers unread", [](World& w) {
         (void)w.frame(2, 8 * kMiB);
         w.settle(0, kHigh, 0);
         (void)w.frame(0, 2 * kMiB);
         w.end(2);
         w.settle(0, kHigh, kHigh); },
       Reading::kHeldBack, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    World world(room_budgets());
    world.c[0]->frame_came(kAlwaysGrantedFrameBytes, FrameClock::Clock::now());
    c.steps(world);
    EXPECT_EQ(world.c[0]->reading(), c.reading) << world.trail;
    EXPECT_EQ(!world.c[0]->frame_clock().held(), c.time_runs) << world.trail;
  }
}

// No time runs while the frame waits, and it runs again from its look once let in.
TEST(ConnectionHoldings, AFrameLetInHasTheTimeItHadBeforeItWaited) {
  using namespace std::chrono_literals;
  const FrameClock::Clock::time_point t0{};
  World world(room_budgets());
  const FrameClock& clock = world.c[0]->frame_clock();
  world.c[0]->frame_came(0, t0);
  (void)world.c[2]->grow_frame(kMiB, 8 * kMiB);
  EXPECT_FALSE(world.c[0]->grow_frame_or_wait(kMiB, 2 * kMiB, t0 + 1s));
  EXPECT_TRUE(clock.held());
  world.c[2]->set_frame(0, 0);  // the frame in the shared room ends: this one is let in
  world.c[0]->settle(0, 0, t0 + 25s);
  EXPECT_EQ(world.c[0]->reading(), Reading::kOn);
  EXPECT_FALSE(clock.held());
  EXPECT_EQ(clock.deadline() - t0, 34s);  // its 10 s, less the 1 s before it waited, from 25 s
}

// The whole service's default bound and a user's on hosts like those docs/service.md and
// docs/configuration.md name: the least of a quarter of each host-wide thread limit over five
// threads a connection, the cgroup's pids.max less the service's own threads over five, and a
// quarter of the descriptor limit over two descriptors; other hosts half of it; a user at most an
// eighth of it. Users each at their bound fill it: it takes eight of them at least, wherever the
// whole holds eight connections or more.
TEST(Holdings, TheServicesConnectionBoundFollowsWhatTheHostLetsItStart) {
  constexpr uint64_t kThreadsMax = 192694;  // kernel.threads-max of a host of 24 GiB
  const struct Case {
    const char* what;
    HostLimits limits;
    std::size_t connections;
    std::size_t other_hosts;
    std::size_t user;
    std::size_t reserved;
    std::size_t users_to_fill;
  } kCases[] = {
      {"pid_max 32,768, descriptors 65,536",
       {32768, kThreadsMax, std::nullopt, 65536},
       1638,
       819,
       128,
       3,
       13},
      {"pid_max 32,768, descriptors 20,000",
       {32768, kThreadsMax, std::nullopt, 20000},
       1638,
       819,
       128,
       3,
       13},
      {"pid_max 4,194,304, descriptors 65,536",
       {4194304, kThreadsMax, std::nullopt, 65536},
       8192,
       4096,
       128,
       3,
       64},
      {"pid_max 4,194,304, descriptors 20,000",
       {4194304, kThreadsMax, std::nullopt, 20000},
       2500,
       1250,
       128,
       3,
       20},
      {"pids.max 4,915 (systemd's 15 % of 32,768): all of it but the service's own threads",
       {32768, kThreadsMax, 4915, 65536},
       957,
       478,
       119,
       3,
       9},
      {"pids.max 4,915 on a large pid_max",
       {4194304, kThreadsMax, 4915, 20000},
       957,
       478,
       119,
       3,
       9},
      {"pids.max 10,000 under pid_max 32,768: the host's quarter is less",
       {32768, kThreadsMax, 10000, 65536},
       1638,
       819,
       128,
       3,
       13},
      {"pids.max 300: half a user's share kept", {32768, kThreadsMax, 300, 65536}, 34, 17, 4, 2, 8},
      {"threads-max the least", {4194304, 20000, std::nullopt, 65536}, 1000, 500, 125, 3, 8},
      {"descriptors 4,096", {32768, kThreadsMax, std::nullopt, 4096}, 512, 256, 64, 3, 8},
      {"pids.max below the service's own threads still lets one connection in",
       {32768, kThreadsMax, 100, 65536},
       1,
       1,
       1,
       0,
       1},
      {"a tiny host still lets one connection in", {4, 4, 4, 4}, 1, 1, 1, 0, 1},
      {"no limit known", {}, SIZE_MAX, SIZE_MAX / 2, 128, 3, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::size_t host = host_connection_bound(c.limits);
    EXPECT_EQ(host, c.connections);
    const ConnectionBounds bounds = connection_bounds(host, 0, 0, 128);
    EXPECT_EQ(bounds.connections, c.connections);
    EXPECT_EQ(bounds.other_host_connections, c.other_hosts);
    EXPECT_EQ(bounds.user_connections, c.user);
    EXPECT_EQ(bounds.reserved_connections, c.reserved);
    EXPECT_FALSE(bounds.connections_clamped || bounds.other_hosts_clamped);
    if (c.users_to_fill == 0) {
      continue;  // unbounded: no user count fills it
    }
    // Users at their bounds, one after the other, until the service refuses them.
    Budgets budgets = service_defaults();
    budgets.connections = bounds.connections;
    budgets.other_host_connections = bounds.other_host_connections;
    budgets.user_connections = bounds.user_connections;
    budgets.reserved_connections = bounds.reserved_connections;
    auto holdings = std::make_shared<Holdings>(budgets);
    std::vector<std::shared_ptr<ConnectionHoldings>> held;
    std::size_t users = 0;
    const auto by_service = [](Refused r) {
      return r == Refused::kService || r == Refused::kReserve;
    };
    for (Refused refused = Refused::kNot; !by_service(refused);) {
      const std::string user = "uid " + std::to_string(1000 + users);
      ++users;
      while (auto made = holdings->open(user, false, false, &refused)) {
        held.push_back(std::move(made));
      }
      ASSERT_NE(refused, Refused::kOtherHosts);
      ASSERT_LE(users, c.users_to_fill + 1) << "the whole service never filled";
    }
    // The last user was refused by the whole service: those before filled it.
    const std::size_t filled_by = holdings->user("uid " + std::to_string(1000 + users - 1))
                                              .connections == 0
                                      ? users - 1
                                      : users;
    EXPECT_EQ(filled_by, c.users_to_fill);
    EXPECT_EQ(holdings->total().connections, c.connections - c.reserved);
    if (c.connections >= kUsersToFillTheService) {
      EXPECT_GE(filled_by, kUsersToFillTheService);
    }
    // The reserve is the privileged peers' (one of them at its own bound is refused as any user).
    for (std::size_t r = 0; r < c.reserved; ++r) {
      auto made = holdings->open("uid 0", false, true);
      ASSERT_NE(made, nullptr) << "the reserve was not kept";
      held.push_back(std::move(made));
    }
    Refused refused = Refused::kNot;
    EXPECT_EQ(holdings->open("uid 0", false, true, &refused), nullptr);
    EXPECT_EQ(refused, Refused::kService);
    EXPECT_EQ(holdings->total().connections, c.connections);
  }
}

// The keys lower the bounds; a value above what the host allows is clamped (and said so), other
// hosts' share never exceeds the whole, nor a user's an eighth of it.
TEST(Holdings, ConfiguredConnectionBoundsAreClampedToTheHosts) {
  const struct Case {
    const char* what;
    uint64_t configured;
    uint64_t other_hosts;
    uint64_t per_user;
    ConnectionBounds expected;
  } kCases[] = {
      {"defaults", 0, 0, 128, {1638, 819, 128, 3, false, false, false}},
      {"a lower bound", 1000, 0, 128, {1000, 500, 125, 3, false, false, true}},
      {"a bound above the host's", 5000, 0, 128, {1638, 819, 128, 3, true, false, false}},
      {"a host serving other hosts", 1000, 900, 100, {1000, 900, 100, 3, false, false, false}},
      {"other hosts above the whole", 1000, 2000, 128, {1000, 1000, 125, 3, false, true, true}},
      {"other hosts above the host's", 0, 1638, 128, {1638, 1638, 128, 3, false, false, false}},
      {"a user above an eighth of the whole", 0, 0, 8192, {1638, 819, 204, 3, false, false, true}},
      {"a user at an eighth of the whole", 0, 0, 204, {1638, 819, 204, 3, false, false, false}},
      {"a user below it", 0, 0, 16, {1638, 819, 16, 3, false, false, false}},
      {"a user of no connections has one", 0, 0, 0, {1638, 819, 1, 3, false, false, false}},
      {"80: ten a user, three kept", 80, 0, 128, {80, 40, 10, 3, false, false, true}},
      {"16: one kept", 16, 0, 128, {16, 8, 2, 1, false, false, true}},
      {"15 keeps none", 15, 0, 128, {15, 7, 1, 0, false, false, true}},
      {"one connection", 1, 0, 128, {1, 1, 1, 0, false, false, true}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const ConnectionBounds b = connection_bounds(1638, c.configured, c.other_hosts, c.per_user);
    EXPECT_EQ(b.reserved_connections, c.expected.reserved_connections);
    EXPECT_EQ(b.connections, c.expected.connections);
    EXPECT_EQ(b.other_host_connections, c.expected.other_host_connections);
    EXPECT_EQ(b.user_connections, c.expected.user_connections);
    EXPECT_EQ(b.connections_clamped, c.expected.connections_clamped);
    EXPECT_EQ(b.other_hosts_clamped, c.expected.other_hosts_clamped);
    EXPECT_EQ(b.user_clamped, c.expected.user_clamped);
  }
}

// One step of a table of connections: a connection of `user` is refused for `expected`, or made
// (when `expected` is Refused::kNot) and kept in `held`.
void open_expecting(Holdings& holdings, std::vector<std::shared_ptr<ConnectionHoldings>>& held,
                    const char* user, bool other_host, bool privileged, Refused expected) {
  Refused refused = Refused::kNot;
  auto made = holdings.open(user, other_host, privileged, &refused);
  EXPECT_EQ(refused, expected);
  EXPECT_EQ(made != nullptr, expected == Refused::kNot);
  if (made) {
    held.push_back(std::move(made));
  }
}

// The whole service's bound counts every connection (closed ones until dropped); other hosts
// share theirs, each address keeping its own per-user bound; the unknown peer and local users
// count only in the whole.
TEST(Holdings, TheServiceAndOtherHostsTogetherHaveBoundedConnections) {
  Budgets budgets = service_budgets(1024, 2, uint64_t{1} << 30, uint64_t{1} << 32);
  budgets.connections = 5;
  budgets.other_host_connections = 3;
  auto holdings = std::make_shared<Holdings>(budgets);
  std::vector<std::shared_ptr<ConnectionHoldings>> held;
  const struct Step {
    const char* what;
    const char* user;
    bool other_host;
    Refused refused;
  } kSteps[] = {
      {"an address", "tcp a", true, Refused::kNot},
      {"its second", "tcp a", true, Refused::kNot},
      {"its third: its own bound", "tcp a", true, Refused::kUser},
      {"another address", "tcp b", true, Refused::kNot},
      {"a third address: other hosts' share", "tcp c", true, Refused::kOtherHosts},
      {"the unknown peer is no other host", "unknown peer", false, Refused::kNot},
      {"a local user", "uid 7", false, Refused::kNot},
      {"another local user: the whole service's bound", "uid 8", false, Refused::kService},
      {"another host at the whole's bound", "tcp d", true, Refused::kService},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.what);
    open_expecting(*holdings, held, s.user, s.other_host, false, s.refused);
    EXPECT_LE(holdings->total().connections, 5u);
    EXPECT_LE(holdings->other_host_connections(), 3u);
  }
  EXPECT_TRUE(holdings->at_service_bound());
  EXPECT_EQ(holdings->other_host_connections(), 3u);
  // A closed connection counts until it is dropped; then its room is free again, in the whole
  // and in other hosts' share.
  held.front()->close();
  EXPECT_EQ(holdings->open("uid 8"), nullptr);
  held.erase(held.begin());
  EXPECT_FALSE(holdings->at_service_bound());
  EXPECT_EQ(holdings->other_host_connections(), 2u);
  auto again = holdings->open("tcp c", true);
  ASSERT_TRUE(again);
  EXPECT_EQ(holdings->other_host_connections(), 3u);
  again.reset();
  held.clear();
  EXPECT_EQ(holdings->total().connections, 0u);
  EXPECT_EQ(holdings->other_host_connections(), 0u);
}

// The last connections of the whole are the privileged peers': every other peer, local or on
// another host, is refused once only they are left; a privileged peer takes them within its own
// user's bound, and the whole bound holds for it too.
TEST(Holdings, TheReservedConnectionsArePrivilegedPeersOnly) {
  Budgets budgets = service_budgets(1024, 2, uint64_t{1} << 30, uint64_t{1} << 32);
  budgets.connections = 7;
  budgets.reserved_connections = 2;
  auto holdings = std::make_shared<Holdings>(budgets);
  std::vector<std::shared_ptr<ConnectionHoldings>> held;
  const struct Step {
    const char* what;
    const char* user;
    bool other_host;
    bool privileged;
    Refused refused;
    bool reserve_only;  // after the step
  } kSteps[] = {
      {"a user", "uid 7", false, false, Refused::kNot, false},
      {"its second", "uid 7", false, false, Refused::kNot, false},
      {"the privileged take the common room first", "uid 0", false, true, Refused::kNot, false},
      {"another host", "tcp a", true, false, Refused::kNot, false},
      {"another user: only the reserve is left now", "uid 8", false, false, Refused::kNot, true},
      {"a user at the reserve", "uid 9", false, false, Refused::kReserve, true},
      {"another host at the reserve", "tcp b", true, false, Refused::kReserve, true},
      {"a privileged peer takes the reserve", "uid 0", false, true, Refused::kNot, true},
      {"the privileged at their own user's bound", "uid 0", false, true, Refused::kUser, true},
      {"another privileged user", "uid 500", false, true, Refused::kNot, true},
      {"the whole holds for the privileged too", "uid 501", false, true, Refused::kService, true},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.what);
    open_expecting(*holdings, held, s.user, s.other_host, s.privileged, s.refused);
    EXPECT_EQ(holdings->reserve_only(), s.reserve_only);
  }
  EXPECT_TRUE(holdings->at_service_bound());
  // As connections go, the privileged get room first, then every user.
  for (const bool reserve_only : {true, true, false}) {
    held.erase(held.begin());
    EXPECT_FALSE(holdings->at_service_bound());
    EXPECT_EQ(holdings->reserve_only(), reserve_only);
  }
  EXPECT_NE(holdings->open("uid 9"), nullptr);
}

}  // namespace
}  // namespace vlt::zeu::proxy::transporter
