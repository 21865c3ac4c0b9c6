#pragma once
// The commissioning probe of plc_service: one PLC, one walk, one table, no server link.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace apps {

// A probe's target: HOST[:PORT] or opc.tcp://HOST[:PORT][/] (the scheme in any letter case), the
// host an IPv4 address or a name. None for any other text (a path after the port, an IPv6
// address, a port outside 1..65535).
struct ProbeTarget {
  std::string host;
  std::optional<std::uint16_t> port;  // none: the configured one
};
std::optional<ProbeTarget> parse_probe_target(std::string_view target);

// `target` is HOST[:PORT] or opc.tcp://HOST[:PORT][/] (the port otherwise from the configuration). Opens a
// session to that PLC with the configuration's login as a device task does, walks its address space and reads
// every catalogued variable once. Prints the catalogue as an aligned table (NodeId, built-in type, display
// name, the value as a plcEvent would carry it or "not sent") and then the plcId of its plcSync; returns 0.
// On failure prints the device task's failure line and returns 1; a malformed target gives a usage line
// and 2.
boost::asio::awaitable<int> probe_plc(std::string target);

}  // namespace apps
