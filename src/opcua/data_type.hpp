#pragma once
// Mapping a variable's DataType node to the built-in type that carries its values.
// A DataType ns=0;i=1..25 is that built-in type; any other follows its inverse HasSubtype
// references up the type tree (Enumeration i=29 and its subtypes give Int32), with cycles and
// depth bounded. The lookup of a supertype is a parameter so the rule works without a server.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

#include "opcua/types.hpp"

namespace opcua {

struct BuiltinTypeInfo {
  BuiltinType type = BuiltinType::Null;
  std::string name;  // "Boolean" .. "DiagnosticInfo"
  bool operator==(const BuiltinTypeInfo&) const = default;
};

// The built-in type of a well-known DataType node, if it is one of them (i=1..25, i=29).
std::optional<BuiltinTypeInfo> builtin_for_data_type(const NodeId& data_type);

// Returns the supertype of a DataType node, or nullopt when it has none.
using SupertypeLookup = std::function<boost::asio::awaitable<std::optional<NodeId>>(const NodeId&)>;

// Throws StatusError(BadDataTypeIdUnknown) with a clear text when no built-in type is reached,
// a cycle is met or the tree is deeper than `max_depth`; lookup failures pass through.
boost::asio::awaitable<BuiltinTypeInfo> map_data_type(NodeId data_type, SupertypeLookup lookup,
                                                      int max_depth = 32);

}  // namespace opcua
