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
struct BatchLimits {
  std::size_t read_max = 1;
  std::size_t browse_max = 1;
  std::size_t max_depth = 0;
  std::size_t max_objects = 0;
};
std::unique_ptr<WalkSource> batched_source(opcua::Client& client, BatchLimits limits);

}  // namespace services::plc
