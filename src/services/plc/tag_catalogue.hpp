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
#include <functional>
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
  bool contains(const std::string& key) const { return index_.contains(key); }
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

// Ceilings of one walk, far above any real PLC (the largest hold some tens of thousands of
// tags a dozen levels deep): an address space beyond them is a broken or hostile server, and
// the ceilings keep the walk's time and memory bounded.
inline constexpr std::size_t MAX_CATALOGUE_TAGS = 200'000;         // catalogue entries
inline constexpr std::size_t MAX_CATALOGUE_KEY_BYTES = 32u << 20;  // bytes of all tag keys
inline constexpr std::size_t MAX_WALKED_OBJECTS = 200'000;         // Objects listed below the start
inline constexpr std::size_t MAX_WALK_DEPTH = 64;                  // levels below the start node
// A variable whose NodeId text or display name is longer is left out of the catalogue: every
// plcEvent carries the NodeId text, and a tag of megabytes would make each of them megabytes.
inline constexpr std::size_t MAX_TAG_FIELD_BYTES = 4096;
// A child that its listing names a Variable and whose string identifier alone is longer than
// MAX_TAG_FIELD_BYTES: the walk leaves it out without asking anything of it, since every
// request that names it would carry megabytes.
bool left_out_unasked(const opcua::ReferenceDescription& ref) noexcept;

struct WalkLimits {
  std::size_t max_tags = MAX_CATALOGUE_TAGS;
  std::size_t max_key_bytes = MAX_CATALOGUE_KEY_BYTES;
  std::size_t max_objects = MAX_WALKED_OBJECTS;
  std::size_t max_depth = MAX_WALK_DEPTH;
  // Nodes per request (opcua_walk_batch). 1: one request per question, each awaited before the
  // next. More: listings, node classes and variable reads are grouped, at most this many nodes
  // per request and never more than the server states in its operation limits.
  std::size_t batch = 1;
};

// Walks the subtree below `node` depth first, children in the server's order, an Object's
// whole subtree before its next sibling, and sets an entry for every variable that passes the
// tag filter. `node` itself is never examined. A failure on one child (its node class, data
// type or display name read, or the listing of a child Object) prints
// "<line_prefix>Error accessing node <child NodeId>: <failure>" and the walk goes on with the next
// sibling. A failure to list the children of `node` itself reaches the caller, with nothing
// printed. Every Object is walked at most once per catalogue walk, which bounds descent on
// address spaces with reference cycles. Cancellation passes through without a line. Every line
// of the walk begins with `line_prefix` ("[<ip>] " in a device task), which must outlive it.
// Ceilings, each "at most N": the catalogue holds at most max_tags keys of max_key_bytes bytes
// together (what earlier walks entered included; a key met again counts once), and the walk
// lists at most max_objects Objects below `node`, none deeper than max_depth levels. Objects
// deeper than max_depth levels are not listed (one line per walk, the walk goes on); a new key
// beyond max_tags or max_key_bytes, or an Object beyond max_objects, cuts the catalogue there
// with one line and ends the walk, keeping what was entered. A variable whose NodeId text or
// display name is longer than MAX_TAG_FIELD_BYTES is left out; a walk that leaves any out ends
// with one line giving their count and the first one's NodeId. With
// limits.batch > 1 the questions of many nodes share requests (see walk_source.hpp); the
// catalogue and the lines are the same as with one request per question. Peer text in
// the lines (NodeIds, failure texts) is escaped and capped (core::peer_text).
boost::asio::awaitable<void> browse_variables_recursive(opcua::Client& client, const opcua::NodeId& node,
                                                        TagCatalogue& all_variables,
                                                        std::string_view line_prefix = {},
                                                        WalkLimits limits = {});

class WalkSource;
// The same walk over the answers of `source` (browse_variables_recursive chooses the source
// from limits.batch and the server's limits; here limits.batch is not read). `connected` tells,
// after a failure, whether the connection still stands: when it does not, the walk ends with
// that failure.
boost::asio::awaitable<void> walk_catalogue(WalkSource& source, const std::function<bool()>& connected,
                                            const opcua::NodeId& node, TagCatalogue& all_variables,
                                            std::string_view line_prefix, WalkLimits limits);

}  // namespace services::plc
