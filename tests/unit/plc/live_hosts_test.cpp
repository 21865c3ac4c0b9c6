// The order of the openings by signs of life: the live set, the readers of ARP packets and of
// the neighbour table, and the gate's two queues. No sockets.
#include "services/plc/live_hosts.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <fstream>
#include <string>
#include <vector>

#include "fake_clock.hpp"
#include "services/plc/live_host_watch.hpp"
#include "services/plc/opcua_client.hpp"
#include "services/plc/opening_gate.hpp"
#include "temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using services::plc::LiveHosts;
using services::plc::OpeningGate;

std::uint32_t ip(const char* text) { return *services::utils::parse_ipv4_address(text); }

LiveHosts slash16(std::size_t capacity = 16) {
  return LiveHosts(services::utils::parse_ipv4_network("10.80.0.0/16"), ip("10.80.0.1"), capacity, 600s);
}

TEST(LiveHosts, OnlyHostsOfTheSubnetOtherThanOurOwnCount) {
  struct Case {
    const char* cidr;
    const char* address;
    bool counts;
  } cases[] = {
      {"10.80.0.0/16", "10.80.200.7", true},     {"10.80.0.0/16", "10.80.0.1", false},  // own address
      {"10.80.0.0/16", "10.80.0.0", false},      {"10.80.0.0/16", "10.80.255.255", false},
      {"10.80.0.0/16", "10.81.0.5", false},      {"10.80.0.0/16", "192.168.1.5", false},
      {"10.80.0.0/16", "10.80.255.254", true},   {"10.0.0.4/31", "10.0.0.4", true},
      {"10.0.0.4/31", "10.0.0.5", true},         {"10.0.0.9/32", "10.0.0.9", true},
      {"192.168.1.57/24", "192.168.1.57", true},  // host bits of the text are no own address
  };
  for (const Case& c : cases) {
    const LiveHosts live(services::utils::parse_ipv4_network(c.cidr), ip("10.80.0.1"), 8, 600s);
    EXPECT_EQ(live.counts(ip(c.address)), c.counts) << c.cidr << " " << c.address;
  }
}

TEST(LiveHosts, NewLifeOnceUntilItExpires) {
  LiveHosts live = slash16();
  const auto t0 = LiveHosts::Clock::time_point{} + 1h;
  const std::uint32_t plc = ip("10.80.77.3");
  EXPECT_FALSE(live.is_live(plc, t0));
  EXPECT_TRUE(live.note(plc, t0));
  EXPECT_FALSE(live.note(plc, t0 + 599s));  // still live, refreshed
  EXPECT_TRUE(live.is_live(plc, t0 + 599s + 599s));
  EXPECT_FALSE(live.is_live(plc, t0 + 599s + 600s));
  EXPECT_TRUE(live.note(plc, t0 + 599s + 600s));  // live anew after a silence
  EXPECT_FALSE(live.note(ip("10.81.0.1"), t0));
  EXPECT_EQ(live.size(), 1u);
}

// A host that announces its own address (it came up again) is news at most every 10 s.
TEST(LiveHosts, AnnouncementsAreNewsAgainAfterTheirGap) {
  LiveHosts live = slash16();
  const auto t = LiveHosts::Clock::time_point{} + 1h;
  const std::uint32_t plc = ip("10.80.77.3");
  struct Step {
    std::chrono::seconds at;
    bool announcement;
    bool news;
  } steps[] = {
      {0s, false, true},    // first seen in the neighbour table
      {1s, false, false},   // seen again
      {2s, true, true},     // its first announcement: it restarted
      {5s, true, false},    // a repeat within the gap
      {11s, false, false},  // seen
      {12s, true, true},    // the gap has passed since the last announcement that counted
      {13s, true, false},
  };
  for (const Step& s : steps) EXPECT_EQ(live.note(plc, t + s.at, s.announcement), s.news) << s.at.count();
  EXPECT_TRUE(live.note(ip("10.80.77.4"), t, true));
  EXPECT_FALSE(live.note(ip("10.80.77.4"), t + 9s, true));
}

TEST(LiveHosts, BoundedByDroppingTheLeastRecentlySeen) {
  LiveHosts live = slash16(3);
  const auto t = LiveHosts::Clock::time_point{} + 1h;
  for (const char* a : {"10.80.0.10", "10.80.0.11", "10.80.0.12"}) EXPECT_TRUE(live.note(ip(a), t));
  EXPECT_FALSE(live.note(ip("10.80.0.10"), t + 1s));  // .10 is now the most recent
  EXPECT_TRUE(live.note(ip("10.80.0.13"), t + 2s));   // drops .11
  EXPECT_EQ(live.size(), 3u);
  EXPECT_FALSE(live.is_live(ip("10.80.0.11"), t + 2s));
  for (const char* a : {"10.80.0.10", "10.80.0.12", "10.80.0.13"})
    EXPECT_TRUE(live.is_live(ip(a), t + 2s)) << a;
  // A flood of distinct senders never grows the set.
  for (std::uint32_t a = ip("10.80.1.0"); a < ip("10.80.9.0"); ++a) live.note(a, t + 3s);
  EXPECT_EQ(live.size(), 3u);
}

std::vector<std::uint8_t> arp(unsigned oper, const char* sender, std::size_t size = 28) {
  std::vector<std::uint8_t> p = {0, 1, 8, 0, 6, 4, 0, static_cast<std::uint8_t>(oper), 2, 0, 0, 0, 0, 7};
  const std::uint32_t s = ip(sender);
  for (int shift : {24, 16, 8, 0}) p.push_back(static_cast<std::uint8_t>(s >> shift));
  p.insert(p.end(), {0, 0, 0, 0, 0, 0, 10, 80, 0, 1});
  p.resize(size, 0);
  return p;
}

TEST(ArpSender, TakesTheSenderOfWellFormedRequestsAndRepliesOnly) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> packet;
    std::optional<std::uint32_t> sender;
  };
  std::vector<Case> cases = {
      {"request", arp(1, "10.80.3.4"), ip("10.80.3.4")},
      {"reply", arp(2, "10.80.3.5"), ip("10.80.3.5")},
      {"padded to the Ethernet minimum", arp(1, "10.80.3.6", 46), ip("10.80.3.6")},
      {"one byte short", arp(1, "10.80.3.4", 27), std::nullopt},
      {"empty", {}, std::nullopt},
      {"address probe (sender 0.0.0.0)", arp(1, "0.0.0.0"), std::nullopt},
      {"RARP operation", arp(3, "10.80.3.4"), std::nullopt},
      {"operation 0", arp(0, "10.80.3.4"), std::nullopt},
  };
  auto with = [](std::vector<std::uint8_t> p, std::size_t at, std::uint8_t v) {
    p[at] = v;
    return p;
  };
  cases.push_back({"hardware type 6", with(arp(1, "10.80.3.4"), 1, 6), std::nullopt});
  cases.push_back({"protocol IPv6", with(with(arp(1, "10.80.3.4"), 2, 0x86), 3, 0xdd), std::nullopt});
  cases.push_back({"hardware length 8", with(arp(1, "10.80.3.4"), 4, 8), std::nullopt});
  cases.push_back({"protocol length 16", with(arp(1, "10.80.3.4"), 5, 16), std::nullopt});
  for (const Case& c : cases) EXPECT_EQ(services::plc::arp_sender(c.packet), c.sender) << c.what;

  std::vector<std::uint8_t> gratuitous = arp(1, "10.80.0.1");  // target 10.80.0.1 too
  EXPECT_TRUE(services::plc::arp_announcement(gratuitous));
  EXPECT_TRUE(services::plc::arp_announcement(with(arp(2, "10.80.0.1"), 13, 9)));  // a reply
  EXPECT_FALSE(services::plc::arp_announcement(arp(1, "10.80.3.4")));
  EXPECT_FALSE(services::plc::arp_announcement(arp(1, "10.80.0.1", 27)));
  EXPECT_FALSE(services::plc::arp_announcement(arp(1, "0.0.0.0")));
}

TEST(CompleteNeighbours, ReadsCompleteEntriesAndSkipsTheRest) {
  const std::string listing =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "10.80.0.20       0x1         0x2         aa:bb:cc:00:00:14     *        br0\n"
      "10.80.9.9        0x1         0x0         00:00:00:00:00:00     *        br0\n"
      "10.80.0.21\t0x1\t0x6\taa:bb:cc:00:00:15\t*\tbr0\n"  // permanent entry: complete too
      "10.80.0.22       0x1         0x2zz       aa:bb:cc:00:00:16     *        br0\n"
      "300.80.0.23      0x1         0x2         aa:bb:cc:00:00:17     *        br0\n"
      "10.80.0.24       0x1\n"
      "\n"
      "garbage\x01\xff line\n"
      "10.80.0.25       0x1         0x2         aa:bb:cc:00:00:19     *        br0";  // no final line feed
  EXPECT_EQ(services::plc::complete_neighbours(listing, 100),
            (std::vector<std::uint32_t>{ip("10.80.0.20"), ip("10.80.0.21"), ip("10.80.0.25")}));
  EXPECT_EQ(services::plc::complete_neighbours(listing, 1), (std::vector<std::uint32_t>{ip("10.80.0.20")}));
  EXPECT_TRUE(services::plc::complete_neighbours("", 10).empty());
}

// Holds the gate's one turn until released, then records who was served in which order.
struct Served {
  std::vector<std::uint32_t> order;
};

asio::awaitable<void> wait_turn(OpeningGate& gate, OpeningGate::Place place, Served& served) {
  auto [ec, turn] = co_await gate.async_acquire(place, asio::as_tuple(asio::use_awaitable));
  if (!ec) served.order.push_back(place.key);
}

TEST(OpeningGate, LiveWaitersFirstAndPromotionsInTheirOrder) {
  struct Waiter {
    std::uint32_t key;
    bool first;
  };
  struct Case {
    const char* what;
    std::vector<Waiter> queued;             // in arrival order
    std::vector<std::uint32_t> promotions;  // while they all wait
    std::vector<std::uint32_t> served;
  } cases[] = {
      {"plain arrival order", {{1, false}, {2, false}, {3, false}}, {}, {1, 2, 3}},
      {"live ones first, each queue in arrival order",
       {{1, false}, {2, true}, {3, false}, {4, true}},
       {},
       {2, 4, 1, 3}},
      {"a promotion goes behind the live ones already queued",
       {{1, false}, {2, true}, {3, false}, {4, false}},
       {4},
       {2, 4, 1, 3}},
      {"promotions keep their own order", {{1, false}, {2, false}, {3, false}}, {3, 2}, {3, 2, 1}},
      {"promoting a live, unknown or twice-promoted key changes nothing",
       {{1, false}, {2, true}, {3, false}},
       {2, 9, 3, 3},
       {2, 3, 1}},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    OpeningGate gate(1);
    Served served;
    std::optional<OpeningGate::Turn> holder;
    gate.async_acquire(asio::bind_executor(
        io, [&](boost::system::error_code, OpeningGate::Turn t) { holder = std::move(t); }));
    for (const Waiter& w : c.queued)
      asio::co_spawn(io, wait_turn(gate, {w.key, true, w.first}, served), asio::detached);
    io.poll();
    ASSERT_TRUE(holder.has_value()) << c.what;
    for (std::uint32_t key : c.promotions) gate.promote(key);
    holder->reset();  // each served waiter drops its turn at once, handing it on
    io.run();
    EXPECT_EQ(served.order, c.served) << c.what;
    EXPECT_EQ(gate.in_use(), 0u) << c.what;
    EXPECT_EQ(gate.waiting(), 0u) << c.what;
  }
}

TEST(OpeningGate, CancelledPromotedWaiterLeavesItsQueue) {
  asio::io_context io;
  OpeningGate gate(1);
  Served served;
  std::optional<OpeningGate::Turn> holder;
  gate.async_acquire(asio::bind_executor(
      io, [&](boost::system::error_code, OpeningGate::Turn t) { holder = std::move(t); }));
  asio::cancellation_signal cancel;
  asio::co_spawn(io, wait_turn(gate, {1, true, false}, served), asio::detached);
  asio::co_spawn(io, wait_turn(gate, {2, true, false}, served),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(io, wait_turn(gate, {3, true, false}, served), asio::detached);
  io.poll();
  EXPECT_TRUE(gate.promote(2));
  EXPECT_EQ(gate.waiting_first(), 1u);
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(gate.waiting_first(), 0u);
  EXPECT_FALSE(gate.promote(2));
  EXPECT_TRUE(gate.promote(3));
  holder->reset();
  io.run();
  EXPECT_EQ(served.order, (std::vector<std::uint32_t>{3, 1}));
  EXPECT_EQ(gate.waiting(), 0u);
}

// A host that shows life anew: its queued task moves ahead, or its back-off ends; a host that
// was live already changes nothing, and neither does anything before the order is started.
TEST(LiveHostOrder, NewLifePromotesOrWakesOnce) {
  auto& order = services::plc::live_host_order();
  auto& gate = services::plc::opening_gate();
  const std::uint32_t waiting = ip("10.80.50.1"), backing_off = ip("10.80.50.2");
  EXPECT_FALSE(order.place_for(waiting).keyed);  // no watch: the plain order

  order.start(services::utils::parse_ipv4_network("10.80.0.0/16"), ip("10.80.0.1"), 16, 600s);
  asio::io_context io;
  asio::steady_timer timer(io, 1h);
  services::plc::BackOffWake wake{&timer};
  bool timer_done = false;
  timer.async_wait([&](boost::system::error_code) { timer_done = true; });
  {
    const services::plc::LiveHostOrder::BackOffGuard guard(order, backing_off, &wake);
    order.show_life(backing_off);
    EXPECT_TRUE(wake.woken);
    io.poll();
    EXPECT_TRUE(timer_done);
    wake.woken = false;
    order.show_life(backing_off);  // live already
    EXPECT_FALSE(wake.woken);
  }
  EXPECT_TRUE(order.place_for(backing_off).first);
  EXPECT_FALSE(order.place_for(waiting).first);

  // Every turn of the process-wide gate taken, so that the task waits.
  std::vector<OpeningGate::Turn> turns;
  while (gate.in_use() < services::plc::MAX_OPENING_SESSIONS)
    gate.async_acquire(asio::bind_executor(
        io, [&](boost::system::error_code, OpeningGate::Turn t) { turns.push_back(std::move(t)); }));
  io.restart();  // a poll that ran out of work leaves the context stopped
  io.poll();
  Served served;
  asio::co_spawn(io, wait_turn(gate, order.place_for(waiting), served), asio::detached);
  io.restart();
  io.poll();
  EXPECT_EQ(gate.waiting_first(), 0u);
  order.show_life(waiting);
  EXPECT_EQ(gate.waiting_first(), 1u);
  turns.clear();
  io.restart();
  io.run();
  EXPECT_EQ(served.order, (std::vector<std::uint32_t>{waiting}));
  order.stop();
  EXPECT_FALSE(order.place_for(waiting).keyed);
}

// The watch on a clock that the test moves: its start line on the given console, the neighbour
// table read again each period, and a sign of life that lapses after its ttl on that clock; the
// order goes back to plain when the cancelled watch is gone.
TEST(LiveHostWatch, ReadsTheTableEachPeriodAndSignsLapseOnItsClock) {
  edge_test::TempDir dir("watch");
  const std::string table = (dir.path() / "arp").string();
  const std::string header =
      "IP address       HW type     Flags       HW address            Mask     Device\n";
  const auto entry = [](const char* address) {
    return std::string(address) + "      0x1         0x2         aa:bb:cc:00:00:01     *        br0\n";
  };
  std::ofstream(table) << header << entry("10.80.1.5");

  plc_test::MovedClock clock;
  plc_test::CapturedConsole console;
  OpeningGate gate(1);
  services::plc::LiveHostOrder order(gate, clock);
  services::plc::LiveWatchSettings settings{table, std::chrono::milliseconds(2'000), false};
  settings.ttl = 600s;
  auto watch = std::make_shared<services::plc::LiveHostWatch>(
      services::utils::LocalSubnet("10.80.0.0/16", "10.80.0.1"), settings, order, console, clock);
  EXPECT_EQ(console.lines, (std::vector<std::string>{"Hosts that show life are opened first: neighbour "
                                                     "table read, ARP traffic not watched."}));
  EXPECT_TRUE(order.place_for(ip("10.80.1.5")).first);
  EXPECT_FALSE(order.place_for(ip("10.80.1.6")).first);

  asio::io_context io;
  const auto settle = [&] {
    do io.restart();
    while (io.poll() > 0);
  };
  asio::cancellation_signal cancel;
  bool ended = false;
  asio::co_spawn(io, services::plc::LiveHostWatch::run(std::move(watch)),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  settle();
  std::ofstream(table) << header << entry("10.80.1.6");
  clock.advance(1'999ms);
  settle();
  EXPECT_FALSE(order.place_for(ip("10.80.1.6")).first);
  clock.advance(1ms);  // t = 2 s: the second reading
  settle();
  EXPECT_TRUE(order.place_for(ip("10.80.1.6")).first);
  EXPECT_EQ(clock.waits, (std::vector<std::chrono::milliseconds>(2, 2s)));

  // 10.80.1.5 was last seen at 0 s: live up to its ttl, not at it.
  clock.advance(597s);
  settle();
  EXPECT_TRUE(order.place_for(ip("10.80.1.5")).first);
  EXPECT_TRUE(order.place_for(ip("10.80.1.6")).first);
  clock.advance(1s);
  EXPECT_FALSE(order.place_for(ip("10.80.1.5")).first);

  asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  settle();
  EXPECT_TRUE(ended);
  EXPECT_EQ(clock.pending(), 0u);
  EXPECT_FALSE(order.active());
  EXPECT_EQ(console.lines.size(), 1u);
}

}  // namespace
