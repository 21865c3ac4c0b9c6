#pragma once
// The message security mode of a secure channel, with its wire values.
#include <cstdint>
#include <optional>
#include <string_view>

namespace opcua {

enum class SecurityMode : std::uint32_t { None = 1, Sign = 2, SignAndEncrypt = 3 };

constexpr std::string_view to_string(SecurityMode mode) noexcept {
  switch (mode) {
    case SecurityMode::None:
      return "None";
    case SecurityMode::Sign:
      return "Sign";
    case SecurityMode::SignAndEncrypt:
      return "SignAndEncrypt";
  }
  return "Invalid";
}

// "None", "Sign" or "SignAndEncrypt", exactly; none for any other text.
constexpr std::optional<SecurityMode> parse_security_mode(std::string_view text) noexcept {
  for (auto m : {SecurityMode::None, SecurityMode::Sign, SecurityMode::SignAndEncrypt})
    if (to_string(m) == text) return m;
  return std::nullopt;
}

}  // namespace opcua
