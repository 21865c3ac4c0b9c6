// The input is the stream of choices of one model run (see tests/unit/sio/outbox_model.hpp):
// the queue's bound first, then every operation and its sizes. Any disagreement with the plain
// model aborts with the operations that led to it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>

#include "outbox_model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  auto choose = [&in](std::size_t lo, std::size_t hi) {
    return in.ConsumeIntegralInRange<std::size_t>(lo, hi);
  };
  const std::size_t bound = choose(1'000, 2u << 20);
  outbox_model::Run run(bound, choose);
  for (int step = 0; step < 400 && in.remaining_bytes() > 0; ++step) {
    if (!run.step()) {
      std::fprintf(stderr, "outbox model: step %d, bound %zu: %s\n", step, bound, run.why().c_str());
      for (const auto& op : run.log()) std::fprintf(stderr, "  %s\n", op.c_str());
      std::abort();
    }
  }
  return 0;
}
