// The fuzzer's bytes choose the gate's size and the tasks' steps (acquire, promote, cancel,
// release, move a turn, run the loop); a disagreement with the model is a finding.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "gate_model.hpp"
#include "model_picks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  edge_test::ProviderPicks picks(provider, 512);
  edge_test::Trace trace(false);
  try {
    gate_model::drive(picks, trace);
  } catch (const edge_test::Mismatch& e) {
    std::fprintf(stderr, "gate model: step %zu: %s\n", picks.step(), e.what());
    std::abort();
  }
  return 0;
}
