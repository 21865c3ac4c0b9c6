// The fuzzer's bytes choose the subnet, own address, capacity and time to live, then the notes,
// lookups and clock steps; a disagreement with the reference LRU is a finding.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "live_hosts_model.hpp"
#include "model_picks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  edge_test::ProviderPicks picks(provider, 512);
  edge_test::Trace trace(false);
  try {
    live_hosts_model::drive(picks, trace);
  } catch (const edge_test::Mismatch& e) {
    std::fprintf(stderr, "live hosts model: step %zu: %s\n", picks.step(), e.what());
    std::abort();
  }
  return 0;
}
