#include "sysinfo/memory.hpp"

#include <charconv>
#include <cstdint>
#include <string_view>

#include "core/json_text.hpp"
#include "sysinfo/files.hpp"

namespace sysinfo {

namespace {
constexpr std::uint64_t MAX_KIB = UINT64_MAX / 1024;
}  // namespace

std::optional<std::uint64_t> MemInfo::find(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (k == name) return v;
  return std::nullopt;
}

std::uint64_t MemInfo::at(std::string_view name) const {
  if (auto v = find(name)) return *v;
  throw ReadError(source + " has no " + std::string(name) + " line");
}

MemInfo read_meminfo(OpenFiles& files, const std::filesystem::path& root) {
  const auto path = under_root(root, "/proc/meminfo");
  return parse_meminfo(files.read(path), path.string());
}

MemInfo parse_meminfo(std::string_view text, std::string source) {
  MemInfo out;
  out.source = std::move(source);
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view value = trim(line.substr(colon + 1));
    if (value.size() > 3 && value.substr(value.size() - 3) == " kB")
      value = trim(value.substr(0, value.size() - 3));
    // A line whose value is not a plain count is not one of ours: skip it; a field that is
    // needed and missing fails where it is asked for, with its name.
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (value.empty() || ptr != value.data() + value.size()) continue;
    // A count of KiB must stay a count of bytes: beyond that the byte figures would wrap
    // round to small numbers (used above total, a share over 100 %).
    if (ec == std::errc::result_out_of_range || v > MAX_KIB)
      throw ReadError(out.source + ": " + std::string(line.substr(0, colon)) + " is out of range");
    if (ec != std::errc{}) continue;
    out.fields.emplace_back(std::string(line.substr(0, colon)), v);
    if (out.fields.size() > 1000) throw ReadError(out.source + ": too many lines");
  }
  return out;
}

namespace {
double percent_of(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return 0.0;
  return core::round_half_even(static_cast<double>(part) / static_cast<double>(whole) * 100.0, 1);
}
}  // namespace

MemoryUsage memory_usage(const MemInfo& info) {
  MemoryUsage m;
  const std::uint64_t total = info.at("MemTotal");
  const std::uint64_t free = info.at("MemFree");
  std::uint64_t available = 0;
  if (auto a = info.find("MemAvailable")) {
    available = *a;
  } else {
    available = free + info.find("Buffers").value_or(0) + info.find("Cached").value_or(0) +
                info.find("SReclaimable").value_or(0);
  }
  if (available > total) available = total;
  m.total = total * 1024;
  m.available = available * 1024;
  m.free = free * 1024;
  m.used = m.total - m.available;
  m.percent = percent_of(m.used, m.total);
  return m;
}

SwapUsage swap_usage(const MemInfo& info) {
  SwapUsage s;
  const std::uint64_t total = info.at("SwapTotal");
  std::uint64_t free = info.at("SwapFree");
  if (free > total) free = total;
  s.total = total * 1024;
  s.free = free * 1024;
  s.used = s.total - s.free;
  s.percent = percent_of(s.used, s.total);
  return s;
}

}  // namespace sysinfo
