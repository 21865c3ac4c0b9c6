#pragma once
// Where the catalogue walk gets its answers: one request per question (the plain walk), or
// requests that group the questions of many nodes (the batched walk). The walk asks the same
// questions in the same order either way, so both give the same catalogue and the same lines.
//
// Thread: the event loop's, like the walk; nothing locks. A source belongs to one walk and
// holds a reference to the walk's client, which must outlive it.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <vector>

#include "opcua/client.hpp"
#include "opcua/types.hpp"

namespace services::plc {

class WalkSource {
 public:
  virtual ~WalkSource() = default;
  // The children of `node` (an Object `depth` levels below the start node), complete, in the
  // server's order. Asked once per Object walked.
  virtual boost::asio::awaitable<std::vector<opcua::ReferenceDescription>> children(const opcua::NodeId& node,
                                                                                    std::size_t depth) = 0;
  virtual boost::asio::awaitable<opcua::NodeClass> node_class(const opcua::NodeId& node) = 0;
  // For a variable that passes the tag filter: its data type first, then its display name.
  virtual boost::asio::awaitable<opcua::BuiltinTypeInfo> data_type(const opcua::NodeId& node) = 0;
  virtual boost::asio::awaitable<opcua::LocalizedText> display_name(const opcua::NodeId& node) = 0;
  // The memory held by answers read ahead of the walk and not yet asked for.
  virtual std::size_t held_bytes() const { return 0; }
};

// What the grouped source asks of a client: the members of opcua::Client of the same names.
class WalkClient {
 public:
  virtual ~WalkClient() = default;
  virtual bool connected() const = 0;
  virtual boost::asio::awaitable<std::vector<opcua::ReferenceDescription>> browse_children(
      const opcua::NodeId& node) = 0;
  virtual boost::asio::awaitable<std::vector<opcua::Listing>> browse_children_many(
      const std::vector<opcua::NodeId>& nodes, std::size_t group_bytes) = 0;
  virtual boost::asio::awaitable<std::vector<opcua::DataValue>> read(std::vector<opcua::ReadValueId> ids) = 0;
  virtual boost::asio::awaitable<opcua::NodeClass> read_node_class(const opcua::NodeId& node) = 0;
  virtual boost::asio::awaitable<opcua::BuiltinTypeInfo> read_data_type_builtin(
      const opcua::NodeId& node) = 0;
  virtual boost::asio::awaitable<opcua::BuiltinTypeInfo> builtin_type_of(const opcua::NodeId& data_type) = 0;
  virtual boost::asio::awaitable<opcua::LocalizedText> read_display_name(const opcua::NodeId& node) = 0;
};

// One request per question, each awaited before the next.
std::unique_ptr<WalkSource> single_request_source(opcua::Client& client);

// Questions grouped: a listing request carries the Objects met so far and not yet listed, a
// node-class Read the children listed so far and not yet classed, a variable Read the data type
// and display name of the filtered variables classed so far. Every request holds the asked node
// first and at most `read_max` values (Read) or `browse_max` nodes (Browse, BrowseNext). Answers
// wait until the walk asks for them, so failures are reported where the plain walk reports them.
// A request that fails as a whole, or a listing that fails alone, is asked again one node at a
// time, so its failure text is the plain walk's; after a BadTooManyOperations the requests of
// that kind carry half as many nodes. Objects deeper than `max_depth` or beyond
// `max_objects` listings are never listed ahead of the walk.
// One budget, `budget_bytes` (the max message size), bounds what is read ahead: the answers held
// and not yet asked for, and the listings of a grouped Browse but the asked node's. Past it, a
// request carries the asked node alone until the walk has taken enough of what is held; a
// listing that the group had no room for is asked alone when the walk gets to it.
struct BatchLimits {
  std::size_t read_max = 1;
  std::size_t browse_max = 1;
  std::size_t max_depth = 0;
  std::size_t max_objects = 0;
  std::size_t budget_bytes = 16u << 20;
};
std::unique_ptr<WalkSource> batched_source(opcua::Client& client, BatchLimits limits);
std::unique_ptr<WalkSource> batched_source(WalkClient& client, BatchLimits limits);

}  // namespace services::plc
