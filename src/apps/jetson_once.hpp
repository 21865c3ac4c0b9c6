#pragma once
// The commissioning sample of jetson_service: one snapshot, no server link.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "core/json_text.hpp"

namespace apps {

// The longest wait between the two CPU readings of the single sample, in seconds.
inline constexpr double ONCE_MAX_INTERVAL = 2.0;

// Runs the configured collector (with its interval, at most ONCE_MAX_INTERVAL, and
// EDGE_SYSROOT, as the service does) until it hands over its first snapshot, whose CPU figures
// cover that interval on either collector (the generic one reads the CPU counters once before
// it waits), then prints the metrics payload {"data": snapshot} as JSON
// indented by two spaces on standard output and returns 0. Standard output holds that JSON
// alone: the monitor's own lines go to standard error meanwhile. Returns 1, after the
// monitor's failure line, when the collector ends without a snapshot. `unused` is the option's
// empty value.
boost::asio::awaitable<int> sample_once(std::string unused);

// JSON text of `value` indented by two spaces per level, with the system's number rules.
std::string indented_json(const core::Json& value);

}  // namespace apps
