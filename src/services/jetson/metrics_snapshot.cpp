#include "services/jetson/metrics_snapshot.hpp"

#include <ctime>
#include <stdexcept>

namespace services::jetson {

namespace reading {

namespace {
std::string kind_of(const core::Json& v) { return v.type_name(); }
}  // namespace

const core::Json& member(const core::Json& obj, std::string_view key, const core::Json& fallback,
                         std::string_view what) {
  if (!obj.is_object())
    throw std::runtime_error(std::string(what) + " is " + kind_of(obj) + ", not an object (looking for '" +
                             std::string(key) + "')");
  auto it = obj.find(key);
  return it == obj.end() ? fallback : *it;
}

double number(const core::Json& v, std::string_view what) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  throw std::runtime_error(std::string(what) + " is " + kind_of(v) + ", not a number");
}

bool present(const core::Json& v) {
  switch (v.type()) {
    case core::Json::value_t::null:
      return false;
    case core::Json::value_t::boolean:
      return v.get<bool>();
    case core::Json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case core::Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case core::Json::value_t::number_float:
      return v.get<double>() != 0.0;
    case core::Json::value_t::string:
    case core::Json::value_t::array:
    case core::Json::value_t::object:
      return !v.empty();
    default:
      return true;
  }
}

}  // namespace reading

std::int64_t _kb_to_mb(const core::Json& kb) {
  return static_cast<std::int64_t>(core::round_half_even(reading::number(kb, "a KiB figure") / 1024.0));
}

std::string utc_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto us = floor<microseconds>(t);
  const auto secs = floor<seconds>(us);
  const auto frac = (us - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  if (frac != 0) {
    n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac));
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

std::string utc_timestamp_now() { return utc_timestamp(std::chrono::system_clock::now()); }

}  // namespace services::jetson
