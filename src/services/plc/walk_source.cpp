/*
 * Answers the questions of the catalogue walk, either with one request each or from answers
 * fetched ahead in groups. In the grouped source each answer feeds the next stage: listings queue
 * children for a class read, classes send filtered variables and Objects to their own queues, and
 * a variable read brings data type and display name together. The walk still asks in its own
 * order, and a question without a held answer first triggers a group that includes it. A node
 * whose group failed is asked alone, so its own failure reaches the walk at its turn. The last
 * function picks the source and runs the walk.
 */
#include "services/plc/walk_source.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "core/runtime.hpp"
#include "services/plc/tag_catalogue.hpp"

namespace services::plc {

namespace asio = boost::asio;
using opcua::DataValue;
using opcua::NodeId;
using opcua::ReferenceDescription;

namespace {

// Keeps no answers, so the depth passed to children() is not needed and the order of the questions
// does not matter.
class SingleRequests final : public WalkSource {
 public:
  explicit SingleRequests(opcua::Client& client) : client_(client) {}
  asio::awaitable<std::vector<ReferenceDescription>> children(const NodeId& node, std::size_t) override {
    co_return co_await client_.browse_children(node);
  }
  asio::awaitable<opcua::NodeClass> node_class(const NodeId& node) override {
    co_return co_await client_.read_node_class(node);
  }
  asio::awaitable<opcua::BuiltinTypeInfo> data_type(const NodeId& node) override {
    co_return co_await client_.read_data_type_builtin(node);
  }
  asio::awaitable<opcua::LocalizedText> display_name(const NodeId& node) override {
    co_return co_await client_.read_display_name(node);
  }

 private:
  opcua::Client& client_;
};

// Puts a real client behind the WalkClient interface, which lets the grouped source run over any
// other implementation too. It holds only a reference, so the client must outlive it.
class ClientCalls final : public WalkClient {
 public:
  explicit ClientCalls(opcua::Client& client) : client_(client) {}
  bool connected() const override { return client_.connected(); }
  asio::awaitable<std::vector<ReferenceDescription>> browse_children(const NodeId& node) override {
    co_return co_await client_.browse_children(node);
  }
  asio::awaitable<std::vector<opcua::Listing>> browse_children_many(const std::vector<NodeId>& nodes,
                                                                    std::size_t group_bytes) override {
    co_return co_await client_.browse_children_many(nodes, group_bytes);
  }
  asio::awaitable<std::vector<DataValue>> read(std::vector<opcua::ReadValueId> ids) override {
    co_return co_await client_.read(std::move(ids));
  }
  asio::awaitable<opcua::NodeClass> read_node_class(const NodeId& node) override {
    co_return co_await client_.read_node_class(node);
  }
  asio::awaitable<opcua::BuiltinTypeInfo> read_data_type_builtin(const NodeId& node) override {
    co_return co_await client_.read_data_type_builtin(node);
  }
  asio::awaitable<opcua::BuiltinTypeInfo> builtin_type_of(const NodeId& data_type) override {
    co_return co_await client_.builtin_type_of(data_type);
  }
  asio::awaitable<opcua::LocalizedText> read_display_name(const NodeId& node) override {
    co_return co_await client_.read_display_name(node);
  }

 private:
  opcua::Client& client_;
};

// Counts only identifiers of variable length; the other kinds add 0.
std::size_t node_id_bytes(const NodeId& n) {
  if (const auto* s = std::get_if<std::string>(&n.id)) return s->size();
  if (const auto* b = std::get_if<opcua::ByteString>(&n.id)) return b->data.size();
  return 0;
}

// What a value read ahead holds in memory, about: its texts and identifiers, and the entry.
std::size_t value_bytes(const DataValue& v) {
  // An estimate is enough, but it must come out the same when a value is stored and when it is
  // handed out, because held_ is raised and lowered by it. It therefore counts sizes, which moving
  // the value into its new place leaves unchanged.
  std::size_t n = sizeof(DataValue) + 64;
  if (!v.value) return n;
  if (const auto* t = v.value->get_if<opcua::LocalizedText>()) n += t->locale.size() + t->text.size();
  if (const auto* id = v.value->get_if<NodeId>()) n += node_id_bytes(*id);
  if (const auto* s = v.value->get_if<std::string>()) n += s->size();
  return n;
}

class Batched final : public WalkSource {
 public:
  Batched(std::unique_ptr<WalkClient> owned, WalkClient& client, BatchLimits limits)
      : owned_(std::move(owned)), client_(client), lim_(limits) {
    // A limit of 0 becomes 1, since a group holds at least the node being asked about.
    if (lim_.read_max == 0) lim_.read_max = 1;
    if (lim_.browse_max == 0) lim_.browse_max = 1;
  }

  std::size_t held_bytes() const override { return held_; }

  asio::awaitable<std::vector<ReferenceDescription>> children(const NodeId& node,
                                                              std::size_t depth) override {
    // A node is listed in a group at most once. If it is asked again after its listing was handed
    // out, listed_ still holds it, so the question goes straight to a request of its own below.
    if (!listings_.contains(node) && !solo_list_.contains(node) && !listed_.contains(node))
      co_await list_ahead(node, depth);
    if (auto it = listings_.find(node); it != listings_.end()) {
      std::vector<ReferenceDescription> refs = std::move(it->second.references);
      held_ -= it->second.bytes;
      listings_.erase(it);
      co_return refs;
    }
    co_return co_await client_.browse_children(node);
  }

  asio::awaitable<opcua::NodeClass> node_class(const NodeId& node) override {
    if (!classes_.contains(node) && !solo_class_.contains(node)) co_await class_ahead(node);
    if (auto it = classes_.find(node); it != classes_.end()) {
      // All bookkeeping is finished before the value is decoded, because node_class_of can throw
      // and the held bytes must already be given back by then. Dropping the node from
      // class_queued_ lets it be queued again when another parent lists it.
      const DataValue value = std::move(it->second);
      held_ -= value_bytes(value) + node_id_bytes(node);
      classes_.erase(it);
      class_queued_.erase(node);
      depth_.erase(node);
      co_return opcua::node_class_of(value);
    }
    co_return co_await client_.read_node_class(node);
  }

  asio::awaitable<opcua::BuiltinTypeInfo> data_type(const NodeId& node) override {
    name_.reset();
    // Each variable takes two reads, data type and display name, so a read limit of 1 leaves no
    // room for a group and both are asked singly.
    if (!variables_.contains(node) && !solo_var_.contains(node) && lim_.read_max >= 2)
      co_await variables_ahead(node);
    auto it = variables_.find(node);
    if (it == variables_.end()) co_return co_await client_.read_data_type_builtin(node);
    VariableValues values = std::move(it->second);
    held_ -= value_bytes(values.type) + value_bytes(values.name) + node_id_bytes(node);
    variables_.erase(it);
    var_queued_.erase(node);
    // The name is set aside before the type is decoded and resolved, as the walk asks for it right
    // after the type. If the type fails, the walk moves on and the next data_type() call clears
    // the unused name.
    name_.emplace(node, std::move(values.name));
    const NodeId type = opcua::data_type_of(values.type);
    co_return co_await client_.builtin_type_of(type);
  }

  asio::awaitable<opcua::LocalizedText> display_name(const NodeId& node) override {
    // A name is handed out once and only for the variable it belongs to; any other question
    // becomes a request.
    if (name_ && name_->first == node) {
      const DataValue value = std::move(name_->second);
      name_.reset();
      co_return opcua::display_name_of(value);
    }
    co_return co_await client_.read_display_name(node);
  }

 private:
  struct VariableValues {
    DataValue type, name;
  };

  // After a grouped request failed as a whole: whether asking node by node is worth it. Not when
  // the failure ends the walk anyway (a cancellation or a lost connection): it is passed on. A
  // server that refuses the number of nodes without stating its limit gets half as many next
  // time (`size` is the request's own).
  asio::awaitable<bool> ask_alone_after(const std::exception_ptr& failure, std::size_t& size) {
    if (core::is_cancelled(co_await asio::this_coro::cancellation_state)) co_return false;
    if (!client_.connected()) co_return false;
    bool lost = false;
    try {
      std::rethrow_exception(failure);
    } catch (const opcua::ConnectionLost&) {
      lost = true;
    } catch (const opcua::StatusError& e) {
      // The limit is lowered for the requests to come, for example from 100 to 50, and it stops at
      // 1. For reads it is shared by classes and variables, so once it reaches 1 variables are no
      // longer read ahead.
      if (e.code() == opcua::status::BadTooManyOperations) size = std::max<std::size_t>(1, size / 2);
    } catch (...) {
    }
    co_return !lost;
  }

  // One grouped Read. When it fails and the walk goes on, the group's nodes are marked to be
  // asked one at a time (no values); a failure that ends the walk is passed on.
  asio::awaitable<std::optional<std::vector<DataValue>>> read_or_ask_alone(
      std::vector<opcua::ReadValueId> ids, const std::vector<NodeId>& batch,
      std::unordered_set<NodeId>& solo) {
    std::exception_ptr failure;
    try {
      co_return co_await client_.read(std::move(ids));
    } catch (...) {
      // The exception is kept and dealt with after the handler, because co_await is not allowed
      // inside a catch block.
      failure = std::current_exception();
    }
    if (!co_await ask_alone_after(failure, lim_.read_max)) std::rethrow_exception(failure);
    for (const auto& n : batch) solo.insert(n);
    co_return std::nullopt;
  }

  void queue_class(const NodeId& node, std::size_t depth) {
    // A node listed by several parents is queued once while it waits, and keeps the depth at which
    // it was first met.
    if (!class_queued_.insert(node).second) return;
    class_queue_.push_back(node);
    depth_.try_emplace(node, depth);
  }

  // Where a node's class leads: a filtered variable to the variable queue, an Object that the
  // walk may enter to the listing queue.
  void route(const NodeId& node, const DataValue& value) {
    opcua::NodeClass c;
    try {
      c = opcua::node_class_of(value);
    } catch (...) {
      return;  // the walk reports it when it gets there
    }
    if (c == opcua::NodeClass::Variable) {
      // The walk asks nothing more of a variable whose NodeId is too long for the catalogue.
      const std::string text = node.to_string();
      if (text.size() <= MAX_TAG_FIELD_BYTES && passes_tag_filter(text) && var_queued_.insert(node).second)
        var_queue_.push_back(node);
    } else if (c == opcua::NodeClass::Object) {
      const auto d = depth_.find(node);
      // Listing ahead is only a guess at what the walk will enter; descend() in the walk decides.
      // listed_ includes the start node, so with max_objects 3 and only the start listed, the
      // queue grows to 3 Objects, as many as the walk may enter below it. A node can be in both
      // containers, which only means that fewer are listed ahead.
      if (d != depth_.end() && d->second <= lim_.max_depth && !listed_.contains(node) &&
          listed_.size() + list_queue_.size() <= lim_.max_objects)
        list_queue_.emplace_back(node, d->second);
    }
  }

  asio::awaitable<void> list_ahead(const NodeId& node, std::size_t depth) {
    std::vector<NodeId> batch{node};
    std::vector<std::size_t> depths{depth};
    listed_.insert(node);
    // A full budget stops reading ahead but not the walk: the batch then holds just the asked
    // node.
    while (batch.size() < lim_.browse_max && !list_queue_.empty() && held_ < lim_.budget_bytes) {
      auto [next, d] = std::move(list_queue_.front());
      list_queue_.pop_front();
      // The node may have been asked directly by the walk after it was queued.
      if (!listed_.insert(next).second) continue;
      batch.push_back(std::move(next));
      depths.push_back(d);
    }
    std::vector<opcua::Listing> got;
    std::exception_ptr failure;
    try {
      // The group has what the answers held leave of the budget (at least one byte: 0 would mean
      // the default), the asked node's listing aside.
      got = co_await client_.browse_children_many(batch,
                                                  held_ < lim_.budget_bytes ? lim_.budget_bytes - held_ : 1);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (!co_await ask_alone_after(failure, lim_.browse_max)) std::rethrow_exception(failure);
      for (const auto& n : batch) solo_list_.insert(n);
      co_return;
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (got[i].failure) {
        // Only this node's listing failed; the rest of the group is kept. Asking it alone later
        // gives the walk that node's own answer or failure.
        solo_list_.insert(batch[i]);
        continue;
      }
      // Children that the walk leaves out on their listing alone are not queued, as it never asks
      // for their class.
      for (const auto& ref : got[i].references)
        if (!left_out_unasked(ref)) queue_class(ref.node_id.node, depths[i] + 1);
      held_ += got[i].bytes;
      listings_[batch[i]] = Held{std::move(got[i].references), got[i].bytes};
    }
  }

  asio::awaitable<void> class_ahead(const NodeId& node) {
    std::vector<NodeId> batch{node};
    std::unordered_set<NodeId> in_batch{node};
    while (batch.size() < lim_.read_max && !class_queue_.empty() && held_ < lim_.budget_bytes) {
      NodeId next = std::move(class_queue_.front());
      class_queue_.pop_front();
      // Queue entries can be out of date: the class may already be held, the walk may have taken
      // it and dropped the node from class_queued_, or the node may already be in this batch.
      if (classes_.contains(next) || !class_queued_.contains(next) || !in_batch.insert(next).second) continue;
      batch.push_back(std::move(next));
    }
    std::vector<opcua::ReadValueId> ids;
    ids.reserve(batch.size());
    for (const auto& n : batch) ids.push_back({n, opcua::AttributeId::NodeClass});
    std::optional<std::vector<DataValue>> values =
        co_await read_or_ask_alone(std::move(ids), batch, solo_class_);
    if (!values) co_return;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // Routing and counting need the value intact, so both come before the move into classes_.
      route(batch[i], (*values)[i]);
      held_ += value_bytes((*values)[i]) + node_id_bytes(batch[i]);
      classes_[batch[i]] = std::move((*values)[i]);
    }
  }

  asio::awaitable<void> variables_ahead(const NodeId& node) {
    // With a read limit of 5 this gives 2 variables and 4 reads. The answers come back in the
    // order asked, so variable i has its type at 2 * i and its name at 2 * i + 1. The caller makes
    // sure the limit is at least 2.
    const std::size_t max_nodes = lim_.read_max / 2;
    std::vector<NodeId> batch{node};
    std::unordered_set<NodeId> in_batch{node};
    while (batch.size() < max_nodes && !var_queue_.empty() && held_ < lim_.budget_bytes) {
      NodeId next = std::move(var_queue_.front());
      var_queue_.pop_front();
      if (variables_.contains(next) || !var_queued_.contains(next) || !in_batch.insert(next).second) continue;
      batch.push_back(std::move(next));
    }
    std::vector<opcua::ReadValueId> ids;
    ids.reserve(2 * batch.size());
    for (const auto& n : batch) {
      ids.push_back({n, opcua::AttributeId::DataType});
      ids.push_back({n, opcua::AttributeId::DisplayName});
    }
    std::optional<std::vector<DataValue>> values =
        co_await read_or_ask_alone(std::move(ids), batch, solo_var_);
    if (!values) co_return;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      held_ += value_bytes((*values)[2 * i]) + value_bytes((*values)[2 * i + 1]) + node_id_bytes(batch[i]);
      variables_[batch[i]] = VariableValues{std::move((*values)[2 * i]), std::move((*values)[2 * i + 1])};
    }
  }

  // Null when the caller keeps the WalkClient, which must then outlive this source; calls go
  // through client_ in both cases.
  std::unique_ptr<WalkClient> owned_;
  WalkClient& client_;
  BatchLimits lim_;
  // Can rise above the budget, which is checked before a node joins a group and not when its
  // answer is stored.
  std::size_t held_ = 0;  // the bytes of the three maps of answers below
  // Listings: fetched and not yet walked; every node ever asked; Objects to list ahead with
  // their depth; nodes to be listed alone.
  struct Held {
    std::vector<ReferenceDescription> references;
    std::size_t bytes = 0;
  };
  std::unordered_map<NodeId, Held> listings_;
  // Nothing is removed from this set, unlike class_queued_ and var_queued_, which lose a node when
  // its answer is handed out.
  std::unordered_set<NodeId> listed_;
  std::deque<std::pair<NodeId, std::size_t>> list_queue_;
  std::unordered_set<NodeId> solo_list_;
  // Node classes: read and not yet asked for; queued or read; to read; depth of each queued
  // node; nodes to read alone.
  std::unordered_map<NodeId, DataValue> classes_;
  std::unordered_set<NodeId> class_queued_;
  std::deque<NodeId> class_queue_;
  std::unordered_map<NodeId, std::size_t> depth_;
  std::unordered_set<NodeId> solo_class_;
  // Data types and display names of filtered variables, likewise.
  std::unordered_map<NodeId, VariableValues> variables_;
  std::unordered_set<NodeId> var_queued_;
  std::deque<NodeId> var_queue_;
  std::unordered_set<NodeId> solo_var_;
  // The display name of the variable whose data type was given last.
  std::optional<std::pair<NodeId, DataValue>> name_;
};

}  // namespace

std::unique_ptr<WalkSource> single_request_source(opcua::Client& client) {
  return std::make_unique<SingleRequests>(client);
}

std::unique_ptr<WalkSource> batched_source(opcua::Client& client, BatchLimits limits) {
  auto calls = std::make_unique<ClientCalls>(client);
  // The reference is taken before the pointer is moved; the object itself stays where it is on the
  // heap.
  WalkClient& ref = *calls;
  return std::make_unique<Batched>(std::move(calls), ref, limits);
}

std::unique_ptr<WalkSource> batched_source(WalkClient& client, BatchLimits limits) {
  return std::make_unique<Batched>(nullptr, client, limits);
}

asio::awaitable<void> browse_variables_recursive(opcua::Client& client, const NodeId& node,
                                                 TagCatalogue& all_variables, std::string_view line_prefix,
                                                 WalkLimits limits) {
  std::unique_ptr<WalkSource> source;
  if (limits.batch > 1) {
    // Each request stays within what the server says it takes, as well as within the batch.
    const opcua::OperationLimits stated = co_await client.read_operation_limits(limits.batch);
    // A stated limit of 0 means that the server sets none: 100 with a limit of 40 gives 40, and
    // with 0 it stays 100.
    auto within = [](std::size_t n, std::uint32_t server_limit) {
      return server_limit ? std::min<std::size_t>(n, server_limit) : n;
    };
    BatchLimits b;
    // Browsing is also held to the continuation points, because each listing in a group may need
    // one to be fetched to its end. A batch of 100 with 50 nodes per browse and 10 continuation
    // points gives groups of 10.
    b.read_max = within(limits.batch, stated.max_nodes_per_read);
    b.browse_max =
        within(within(limits.batch, stated.max_nodes_per_browse), stated.max_browse_continuation_points);
    b.max_depth = limits.max_depth;
    b.max_objects = limits.max_objects;
    // A maximum message size of 0 leaves budget_bytes at its default.
    if (const auto size = client.settings().transport.max_message_size; size != 0) b.budget_bytes = size;
    source = batched_source(client, b);
  } else {
    source = single_request_source(client);
  }
  // Captures the client by reference, so the client must live until the walk has ended.
  const std::function<bool()> connected = [&client] { return client.connected(); };
  co_await walk_catalogue(*source, connected, node, all_variables, line_prefix, limits);
}

}  // namespace services::plc
