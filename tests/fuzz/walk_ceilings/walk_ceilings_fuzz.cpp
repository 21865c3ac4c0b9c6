// The fuzzer's bytes shape an address space (Objects, variables, repeats, cycles, failures);
// the walk runs on it without ceilings and with each at its size and one either side, twice
// into the same catalogue. A disagreement with the reference walk is a finding. The walk's
// lines are read back from standard output, which stays captured.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "model_picks.hpp"
#include "walk_model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static walk_model::LineCapture lines;
  FuzzedDataProvider provider(data, size);
  edge_test::ProviderPicks picks(provider, 2);
  edge_test::Trace trace(false);
  try {
    walk_model::drive(picks, trace, [] { return lines.take(); });
  } catch (const edge_test::Mismatch& e) {
    std::fprintf(stderr, "walk model: tree %zu: %s\n", picks.step(), e.what());
    std::abort();
  }
  return 0;
}
