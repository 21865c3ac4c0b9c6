#pragma once
// The tag catalogue of one PLC session and the address-space walk that fills it.
//
// A tag key is "<NodeId text>/qorvan/<built-in type name>/qorvan/<display name text>", the
// three fields joined unchanged (no escaping, trimming or length limit). Only variables whose
// NodeId text passes the tag filter (a namespace other than 0 and a non-empty string
// identifier) are catalogued.
//
// Thread: everything here runs on the event loop's thread; nothing locks.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "opcua/client.hpp"
#include "opcua/types.hpp"

namespace services::plc {

inline constexpr std::string_view TAG_KEY_SEPARATOR = "/qorvan/";

// True when `node_id_text` is "ns=<digits>;s=<one or more characters>" from its first to its
// last character. The identifier may hold anything but a line feed (blanks and slashes
// included); a single line feed as the very last character is accepted.
bool passes_tag_filter(std::string_view node_id_text) noexcept;

// The three fields joined by TAG_KEY_SEPARATOR.
std::string make_tag_key(std::string_view node_id_text, std::string_view type_name,
                         std::string_view display_name);

// Tag key -> variable node, in order of first insertion. Setting a key that is already present
// keeps its place and replaces the node. Entries are never removed or reordered.
class TagCatalogue {
 public:
  using Entry = std::pair<std::string, opcua::NodeId>;

  void set(std::string key, opcua::NodeId node);
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const std::vector<Entry>& entries() const noexcept { return entries_; }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }
  // The nodes in catalogue order.
  std::vector<opcua::NodeId> nodes() const;

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Walks the subtree below `node` depth first, children in the server's order, an Object's
// whole subtree before its next sibling, and sets an entry for every variable that passes the
// tag filter. `node` itself is never examined. A failure on one child (its node class, data
// type or display name read, or the listing of a child Object) prints
// "Error accessing node <child NodeId>: <failure>" and the walk goes on with the next sibling.
// A failure to list the children of `node` itself reaches the caller, with nothing printed.
// Every Object is walked at most once per catalogue walk, which bounds descent on address
// spaces with reference cycles. Cancellation passes through without a line.
boost::asio::awaitable<void> browse_variables_recursive(opcua::Client& client, const opcua::NodeId& node,
                                                        TagCatalogue& all_variables);

}  // namespace services::plc
