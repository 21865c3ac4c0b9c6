// The fuzzer's bytes choose the assembler's limits and the server's steps (answers started,
// chunks interleaved, aborts, bursts, strays, sequence numbers); a disagreement with the model
// is a finding.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "framing_model.hpp"
#include "model_picks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  edge_test::ProviderPicks picks(provider, 512);
  edge_test::Trace trace(false);
  try {
    framing_model::drive(picks, trace);
  } catch (const edge_test::Mismatch& e) {
    std::fprintf(stderr, "framing model: step %zu: %s\n", picks.step(), e.what());
    std::abort();
  }
  return 0;
}
