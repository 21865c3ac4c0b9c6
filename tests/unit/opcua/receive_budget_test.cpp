// The receive budget that the sessions of a process share: chunks of messages in progress are
// charged to it, a session that would go past it fails alone, and what an abandoned request had
// received is given back at once, its further chunks dropped unkept.
#include <gtest/gtest.h>

#include "opcua/framing.hpp"

namespace {

using namespace opcua;

// The chunks of one answer of `size` body bytes to request `id`, each at most 1 KiB.
std::vector<std::vector<std::uint8_t>> answer(std::uint32_t id, std::size_t size, std::uint32_t& seq) {
  const auto stream =
      build_chunks("MSG", 5, 1, seq, id, std::vector<std::uint8_t>(size, 7), SendLimits{1024, 0, 0});
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t at = 0; at < stream.size();) {
    const auto h = parse_chunk_header(std::span<const std::uint8_t, 8>(stream.data() + at, 8), 65536);
    out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                     stream.begin() + static_cast<std::ptrdiff_t>(at + h.size));
    at += h.size;
  }
  return out;
}

std::optional<Assembled> feed(Assembler& a, const std::vector<std::uint8_t>& chunk) {
  return a.feed(parse_chunk_header(std::span<const std::uint8_t, 8>(chunk.data(), 8), 65536), chunk);
}

TEST(ReceiveBudget, SessionsShareItAndTheOneThatWouldPassItFailsAlone) {
  ReceiveBudget budget(9'500);
  Assembler first(TransportLimits{}, {}, {}, &budget);
  std::optional<Assembler> second(std::in_place, TransportLimits{}, DecodeLimits{}, Assembler::Expected{},
                                  &budget);
  std::uint32_t seq1 = 1, seq2 = 1;
  const auto big = answer(1, 8'000, seq1);    // 8 chunks of about 1000 bytes
  const auto other = answer(1, 4'000, seq2);  // 4 more: together past the budget
  for (std::size_t i = 0; i + 1 < big.size(); ++i) EXPECT_FALSE(feed(first, big[i]));
  const std::size_t held = budget.used();
  EXPECT_EQ(held, first.partial_bytes());
  EXPECT_FALSE(feed(*second, other[0]));
  EXPECT_FALSE(feed(*second, other[1]));
  try {
    feed(*second, other[2]);
    ADD_FAILURE() << "the budget let a third chunk in";
  } catch (const StatusError& e) {
    EXPECT_EQ(e.code(), status::BadResourceUnavailable);
    EXPECT_NE(std::string(e.what()).find("receive budget"), std::string::npos) << e.what();
  }
  EXPECT_EQ(budget.used(), held + 2 * (other[0].size() - 24));
  // Its connection is dropped with its assembler (moved first: the charge moves with it, once).
  {
    Assembler gone = std::move(*second);
    second.reset();
    EXPECT_EQ(budget.used(), held + gone.partial_bytes());
  }
  EXPECT_EQ(budget.used(), held);
  // The first session goes on; a finished message is no longer charged as a partial one.
  auto done = feed(first, big.back());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body.size(), 8'000u);
  EXPECT_EQ(budget.used(), 0u);
}

TEST(ReceiveBudget, AnAbandonedRequestGivesItsBytesBackAndKeepsNoMore) {
  ReceiveBudget budget(1u << 20);
  Assembler a(TransportLimits{}, {}, {}, &budget);
  std::uint32_t seq = 1;
  const auto chunks = answer(7, 5'000, seq);
  EXPECT_FALSE(feed(a, chunks[0]));
  EXPECT_FALSE(feed(a, chunks[1]));
  EXPECT_GT(budget.used(), 0u);
  a.abandon(7);
  EXPECT_EQ(a.partial_bytes(), 0u);
  EXPECT_EQ(budget.used(), 0u);
  for (std::size_t i = 2; i + 1 < chunks.size(); ++i) {
    EXPECT_FALSE(feed(a, chunks[i]));
    EXPECT_EQ(budget.used(), 0u);
  }
  auto last = feed(a, chunks.back());
  ASSERT_TRUE(last);  // the end of the answer, empty, so the session forgets the request
  EXPECT_EQ(last->request_id, 7u);
  EXPECT_TRUE(last->body.empty());
  // An answer to the same id later is taken again (ids are not reused while in use).
  const auto again = answer(7, 100, seq);
  auto whole = feed(a, again.front());
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body.size(), 100u);
}

TEST(ReceiveBudget, TakeAndGiveAtItsEdges) {
  ReceiveBudget b(100);
  EXPECT_TRUE(b.take(100));
  EXPECT_FALSE(b.take(1));
  b.give(40);
  EXPECT_FALSE(b.take(41));
  EXPECT_TRUE(b.take(40));
  EXPECT_FALSE(b.take(std::size_t(-1)));
  EXPECT_EQ(b.used(), 100u);
  EXPECT_EQ(ReceiveBudget::process().limit(), std::size_t{256} << 20);
}

}  // namespace
