#include "opcua/data_type.hpp"

#include <set>

#include "core/console.hpp"
#include "opcua/status.hpp"

namespace opcua {

std::optional<BuiltinTypeInfo> builtin_for_data_type(const NodeId& dt) {
  if (dt.ns != 0 || dt.kind() != IdKind::Numeric) return std::nullopt;
  auto id = std::get<std::uint32_t>(dt.id);
  if (id >= 1 && id <= 25) {
    auto t = static_cast<BuiltinType>(id);
    return BuiltinTypeInfo{t, std::string(builtin_type_name(t))};
  }
  if (id == ids::Enumeration) return BuiltinTypeInfo{BuiltinType::Int32, "Int32"};
  return std::nullopt;
}

boost::asio::awaitable<BuiltinTypeInfo> map_data_type(NodeId data_type, SupertypeLookup lookup,
                                                      int max_depth) {
  // The id comes from the server: it reaches failure texts made safe.
  const std::string start = core::peer_text(data_type.to_string());
  std::set<NodeId> seen;
  NodeId current = std::move(data_type);
  for (int depth = 0; depth <= max_depth; ++depth) {
    if (auto b = builtin_for_data_type(current)) co_return *b;
    if (!seen.insert(current).second)
      throw StatusError(status::BadDataTypeIdUnknown, "data type " + start + " has a cycle in its type tree");
    auto super = co_await lookup(current);
    if (!super)
      throw StatusError(status::BadDataTypeIdUnknown,
                        "data type " + start + " does not derive from a built-in type");
    current = std::move(*super);
  }
  throw StatusError(status::BadDataTypeIdUnknown, "data type " + start + " is nested too deep");
}

}  // namespace opcua
