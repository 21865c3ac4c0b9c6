#pragma once
// The member order of the two snapshot kinds, and the keys of an object in their order.
#include <string>
#include <vector>

#include "core/json_text.hpp"

namespace snapshot_keys {

inline std::vector<std::string> keys(const core::Json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

inline const std::vector<std::string> NATIVE_ORDER = {"cpu",   "gpu", "ram",  "swap",     "temperatures",
                                                      "power", "fan", "disk", "timestamp"};
inline const std::vector<std::string> GENERIC_ORDER = {"cpu", "ram",   "swap", "disk",     "temperatures",
                                                       "gpu", "power", "fan",  "timestamp"};

}  // namespace snapshot_keys
