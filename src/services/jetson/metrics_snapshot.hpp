#pragma once
// MetricsSnapshot: one sample of the board's resources, an insertion-ordered JSON object of
// eight sections (cpu, gpu, ram, swap, disk, temperatures, power, fan) and a time stamp.
// Each section is either complete or the empty object. The native and the generic
// collector insert the members in their own fixed orders (see native_collector.hpp and
// generic_collector.hpp). Built on the sampling thread, handed to the event loop once,
// never changed afterwards.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_text.hpp"

namespace services::jetson {

using MetricsSnapshot = core::Json;

inline constexpr double BYTES_PER_MIB = 1048576.0;
inline constexpr double BYTES_PER_GIB = 1073741824.0;

// KiB to whole MiB: kb / 1024 rounded half to even (512 -> 0, 768 -> 1, 1536 -> 2).
// `kb` must be a JSON number (a boolean counts as 0 or 1); otherwise it throws.
std::int64_t _kb_to_mb(const core::Json& kb);

// "2026-12-15T04:40:45.123456+00:00"; the fraction is left out when the microseconds are 0.
std::string utc_timestamp(std::chrono::system_clock::time_point t);
std::string utc_timestamp_now();

// Accessors of the telemetry readings, after the rules "absent takes the default, a value
// of the wrong kind fails". `what` names the value in the failure text.
namespace reading {

// The member `key` of `obj`, or `fallback` when absent. Throws when `obj` is not an object.
const core::Json& member(const core::Json& obj, std::string_view key, const core::Json& fallback,
                         std::string_view what);

// The value as a double (a boolean counts as 0 or 1). Throws for null and non-numbers.
double number(const core::Json& v, std::string_view what);

// Present: neither null, false, zero nor empty.
bool present(const core::Json& v);

}  // namespace reading

}  // namespace services::jetson
