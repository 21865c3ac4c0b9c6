// Decode-and-dispatch cost of data changes: a large Publish response (as a server sends it:
// one DataChangeNotification, every value with status-less DataValue, source and server time
// stamps) is decoded and each item handed to a SubscriptionHandler, repeatedly. Prints CPU
// time per item. Usage: opcua_publish_bench [items] [rounds]
#include <time.h>

#include <boost/asio.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "opcua/messages.hpp"
#include "opcua/subscription.hpp"
#include "opcua_responses.hpp"

using namespace opcua;
namespace asio = boost::asio;

namespace {

// CPU time of all threads of the process in seconds, with the nanosecond part scaled by 1e-9.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Stands in for a real subscriber at almost no cost, so the dispatch figure is mainly the delivery
// itself. main compares items with the number of notifications it sent through.
class CountingHandler : public SubscriptionHandler {
 public:
  std::size_t items = 0, numeric = 0;
  awaitable<void> datachange_notification(const NodeId& node, const Variant& value,
                                          const MonitoredItemNotification&) override {
    ++items;
    // Looks at the value and the node as a real handler would. Booleans count as numeric here,
    // since only strings, non-scalars and null nodes are left out.
    if (value.is_scalar() && value.type() != BuiltinType::String && !node.is_null()) ++numeric;
    co_return;
  }
  void event_notification(const EventFieldList&) override {}
  void status_change_notification(const StatusChangeNotification&) override {}
};

// Builds one response in memory and returns its encoded bytes. The values cycle through double,
// Int32, boolean and string by i % 4, so the decoder meets fixed-size and variable-length values
// in equal shares.
std::vector<std::uint8_t> recorded_publish_response(std::size_t items) {
  PublishResponse resp;
  resp.subscription_id = 1;
  resp.message.sequence_number = 42;
  resp.message.publish_time = DateTime::now();
  for (std::size_t i = 0; i < items; ++i) {
    MonitoredItemNotification n;
    // Handles run from 1 to items, in the same order as the node list in main.
    n.client_handle = static_cast<std::uint32_t>(i + 1);
    switch (i % 4) {
      case 0:
        n.value.value = Variant(static_cast<double>(i) * 0.5);
        break;
      case 1:
        n.value.value = Variant(static_cast<std::int32_t>(i));
        break;
      case 2:
        // Alternates between the booleans: true for i = 2, false for 6, true for 10.
        n.value.value = Variant(i % 8 == 2);
        break;
      default:
        // The text repeats with the last digit of i: item 3 gives "state 3", item 11 gives "state
        // 1".
        n.value.value = Variant(std::string("state ") + std::to_string(i % 10));
        break;
    }
    n.value.source_timestamp = DateTime::now();
    n.value.server_timestamp = DateTime::now();
    resp.message.data_changes.push_back(std::move(n));
  }
  std::vector<std::uint8_t> body;
  Writer w(body);
  edge_test::encode_publish_response(w, resp);
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t items = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
  // Encoded once, outside the timed rounds, so encoding is not part of any figure.
  auto body = recorded_publish_response(items);
  std::vector<NodeId> nodes;
  for (std::size_t i = 0; i < items; ++i)
    nodes.emplace_back(2, "Line1.Station" + std::to_string(i % 50) + ".Tag" + std::to_string(i));
  CountingHandler handler;
  std::function<void(std::string_view)> log;
  double decode_s = 0, total_s = 0;
  asio::io_context ctx;
  asio::co_spawn(
      ctx,
      [&]() -> awaitable<void> {
        for (int r = 0; r < rounds; ++r) {
          double t0 = cpu_seconds();
          // A new reader each round starts again at the first byte of the same body.
          Reader rd(body);
          // Consumes the type id at the head of the body; decode_publish_response must start right
          // behind it.
          rd.node_id();
          auto resp = decode_publish_response(rd);
          double t1 = cpu_seconds();
          co_await deliver_notifications(handler, nodes, resp.message, log);
          double t2 = cpu_seconds();
          decode_s += t1 - t0;
          // Counts from t0, so it includes decoding, and the dispatch figure is the difference.
          // With 3 ms in total and 2 ms of decoding, dispatch took 1 ms.
          total_s += t2 - t0;
        }
      },
      asio::detached);
  ctx.run();
  // Items over all rounds: the defaults give 10000 * 200 = 2,000,000, so 1 s of decoding prints as
  // 0.5 us per item.
  double n = static_cast<double>(items) * rounds;
  std::printf("%-34s %12s\n", "measure", "value");
  std::printf("%-34s %12zu\n", "items per Publish response", items);
  std::printf("%-34s %12zu\n", "response bytes", body.size());
  std::printf("%-34s %12d\n", "rounds", rounds);
  std::printf("%-34s %12.3f\n", "decode, us CPU per item", decode_s / n * 1e6);
  std::printf("%-34s %12.3f\n", "dispatch, us CPU per item", (total_s - decode_s) / n * 1e6);
  std::printf("%-34s %12.3f\n", "decode+dispatch, us CPU per item", total_s / n * 1e6);
  // The coroutine is started detached, which discards an exception from it. A round cut short by
  // one shows up here as a count that is too low, and the exit code becomes 1.
  if (handler.items != items * static_cast<std::size_t>(rounds)) {
    std::fprintf(stderr, "handler saw %zu items\n", handler.items);
    return 1;
  }
  return 0;
}
