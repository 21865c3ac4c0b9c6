#pragma once
// What a decoded notification message holds in memory, element by element; the decoder charges
// each element to its budget, so this never passes the budget it was decoded with. A message
// that does is a finding (the fuzz targets trap on it).
#include <cstddef>

#include "opcua/messages.hpp"

namespace fuzz_support {

inline std::size_t notification_footprint(const opcua::NotificationMessage& m) {
  std::size_t n = m.data_changes.size() * sizeof(opcua::MonitoredItemNotification) +
                  m.status_changes.size() * sizeof(opcua::StatusChangeNotification) +
                  m.order.size() * sizeof(opcua::NotificationMessage::Part);
  for (const auto& e : m.events) n += sizeof(e) + e.fields.size() * sizeof(opcua::Variant);
  for (const auto& o : m.other) n += sizeof(o) + o.body.size();
  return n;
}

// The decoder's rules for one message: at most one status change, events only when asked for,
// and no more held than the budget.
inline void check_notifications(const opcua::NotificationMessage& m, bool accept_events, std::size_t budget) {
  if (m.status_changes.size() > 1 || (!accept_events && !m.events.empty()) ||
      notification_footprint(m) > budget)
    __builtin_trap();
}

}  // namespace fuzz_support
