// Takes every byte string (after its first byte) as the output of `ip route`: fed to the
// scanner whole and in chunks of the size the first byte chooses, both must agree (the same
// subnet, or both refuse with std::runtime_error). A subnet found, the first line and the
// last line are then expanded as host enumeration does (narrowed to a /24 so that one run
// stays short, around the line's src address when it has one), and the first line is taken
// as a local address for the /24 guess.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "../quiet_stdout.hpp"
#include "services/utils/utils.hpp"

namespace utils = services::utils;

namespace {

struct Outcome {
  std::optional<std::string> subnet;
  bool refused = false;
  std::string source;  // the matching line's src address (chunked scan only)
  bool operator==(const Outcome& o) const { return subnet == o.subnet && refused == o.refused; }
};

Outcome scan_whole(std::string_view listing) {
  try {
    return {utils::find_subnet_in_route_listing(listing), false};
  } catch (const std::runtime_error&) {
    return {std::nullopt, true};
  }
}

Outcome scan_in_chunks(std::string_view listing, std::size_t chunk) {
  utils::RouteListingScanner scanner;
  try {
    for (std::size_t i = 0; i < listing.size(); i += chunk) scanner.feed(listing.substr(i, chunk));
    auto subnet = scanner.finish();
    return {std::move(subnet), false, scanner.source_address()};
  } catch (const std::runtime_error&) {
    return {std::nullopt, true};
  }
}

void expand(std::string_view network, std::string_view own_address = {}) {
  const auto hosts = utils::arp_scan(network, 24, own_address);
  if (hosts.size() > 256) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  edge_fuzz::quiet_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const std::string_view listing(reinterpret_cast<const char*>(data + 1), size - 1);

  const Outcome whole = scan_whole(listing);
  const Outcome chunked = scan_in_chunks(listing, chunk);
  if (chunked != whole) std::abort();
  // A source address is only ever a dotted-decimal address taken from the listing.
  if (!chunked.source.empty() &&
      (!utils::parse_ipv4_address(chunked.source) || listing.find(chunked.source) == std::string_view::npos))
    std::abort();
  if (whole.subnet) {
    if (listing.find(*whole.subnet) == std::string_view::npos) std::abort();
    expand(*whole.subnet, chunked.source);
  }

  const std::string_view first = listing.substr(0, listing.find('\n'));
  const std::string_view last = listing.substr(listing.rfind('\n') + 1);
  expand(first);
  expand(last);
  if (auto guess = utils::subnet_from_local_address(first)) expand(*guess);
  return 0;
}
