#include "opcua/client.hpp"

#include <algorithm>

#include "opcua/session.hpp"

namespace opcua {

Client::Client(asio::any_io_executor ex, ClientSettings settings)
    : impl_(std::make_shared<detail::Session>(ex, std::move(settings))) {}

Client::~Client() {
  if (impl_) impl_->lose("the client was destroyed", false);
}

ClientSettings& Client::settings() { return impl_->settings(); }

awaitable<void> Client::connect(std::string host, std::uint16_t port, std::string path) {
  auto s = impl_;
  co_await s->connect(std::move(host), port, std::move(path));
}

awaitable<std::vector<EndpointDescription>> Client::get_endpoints(asio::any_io_executor ex,
                                                                  ClientSettings settings, std::string host,
                                                                  std::uint16_t port, std::string path) {
  settings.identity = {};
  auto s = std::make_shared<detail::Session>(ex, std::move(settings));
  struct Release {
    std::shared_ptr<detail::Session>& s;
    ~Release() { s->lose("the endpoint query ended", false); }
  } release{s};
  co_return co_await s->get_endpoints(std::move(host), port, std::move(path));
}

awaitable<void> Client::disconnect() {
  auto s = impl_;
  co_await s->close();
}

bool Client::connected() const noexcept { return impl_->open(); }

std::string Client::endpoint_url() const { return impl_->endpoint_url(); }

SecureChannelInfo Client::secure_channel() const noexcept { return impl_->secure_channel(); }

awaitable<std::vector<DataValue>> Client::read(std::vector<ReadValueId> nodes) {
  auto s = impl_;
  ReadRequest req;
  req.nodes = std::move(nodes);
  auto body = co_await s->call(req);
  auto decode = [](Reader& r) {
    begin_response(r, enc::ReadResponse);
    return decode_read_response(r);
  };
  auto resp = co_await s->decode(body, std::move(decode));
  if (resp.results.size() != req.nodes.size())
    throw StatusError(status::BadUnknownResponse, "read answered " + std::to_string(resp.results.size()) +
                                                      " values for " + std::to_string(req.nodes.size()) +
                                                      " nodes");
  co_return std::move(resp.results);
}

awaitable<DataValue> Client::read_attribute(const NodeId& node, AttributeId attribute) {
  std::vector<ReadValueId> one;
  one.push_back(ReadValueId{node, attribute});
  auto values = co_await read(std::move(one));
  DataValue& v = values.front();
  if (v.status && v.status->is_bad()) throw StatusError(v.status->value);
  co_return std::move(v);
}

namespace {
std::size_t node_id_bytes(const NodeId& n) {
  if (auto s = std::get_if<std::string>(&n.id)) return s->size();
  if (auto b = std::get_if<ByteString>(&n.id)) return b->data.size();
  return 0;
}

// What one reference costs in memory, its texts included.
std::size_t reference_bytes(const ReferenceDescription& r) {
  return sizeof(ReferenceDescription) + node_id_bytes(r.reference_type) + node_id_bytes(r.node_id.node) +
         r.node_id.namespace_uri.size() + r.browse_name.name.size() + r.display_name.locale.size() +
         r.display_name.text.size() + node_id_bytes(r.type_definition.node) +
         r.type_definition.namespace_uri.size();
}

[[noreturn]] void wrong_type(const char* what, const Variant& v) {
  throw StatusError(status::BadTypeMismatch, std::string(what) + " has type " +
                                                 std::string(builtin_type_name(v.type())) +
                                                 (v.is_array() ? " array" : ""));
}
}  // namespace

NodeClass node_class_of(const DataValue& dv) {
  if (dv.status && dv.status->is_bad()) throw StatusError(dv.status->value);
  if (!dv.value) wrong_type("NodeClass", Variant{});
  if (auto p = dv.value->get_if<std::int32_t>()) return static_cast<NodeClass>(*p);
  wrong_type("NodeClass", *dv.value);
}

LocalizedText display_name_of(const DataValue& dv) {
  if (dv.status && dv.status->is_bad()) throw StatusError(dv.status->value);
  if (!dv.value || dv.value->is_null()) return LocalizedText{};
  if (auto p = dv.value->get_if<LocalizedText>()) return *p;
  wrong_type("DisplayName", *dv.value);
}

NodeId data_type_of(const DataValue& dv) {
  if (dv.status && dv.status->is_bad()) throw StatusError(dv.status->value);
  if (!dv.value) wrong_type("DataType", Variant{});
  if (auto p = dv.value->get_if<NodeId>()) return *p;
  wrong_type("DataType", *dv.value);
}

awaitable<NodeClass> Client::read_node_class(const NodeId& node) {
  co_return node_class_of(co_await read_attribute(node, AttributeId::NodeClass));
}

awaitable<LocalizedText> Client::read_display_name(const NodeId& node) {
  co_return display_name_of(co_await read_attribute(node, AttributeId::DisplayName));
}

awaitable<NodeId> Client::read_data_type(const NodeId& node) {
  co_return data_type_of(co_await read_attribute(node, AttributeId::DataType));
}

awaitable<std::vector<std::string>> Client::read_namespace_array() {
  auto dv = co_await read_attribute(NodeId::numeric(ids::Server_NamespaceArray), AttributeId::Value);
  std::vector<std::string> out;
  if (!dv.value || dv.value->is_null()) co_return out;
  if (!dv.value->is_array() || dv.value->type() != BuiltinType::String)
    wrong_type("NamespaceArray", *dv.value);
  for (const auto& e : dv.value->elements()) out.push_back(std::get<std::string>(e));
  co_return out;
}

awaitable<std::vector<ReferenceDescription>> Client::browse(const BrowseDescription& what) {
  auto s = impl_;
  BrowseRequest req;
  req.max_references_per_node = s->settings().browse_max_references;
  req.nodes = {what};
  auto body = co_await s->call(req);
  auto take = [](Reader& r, std::uint32_t expected) {
    begin_response(r, expected);
    auto resp = decode_browse_response(r);
    if (resp.results.size() != 1) throw StatusError(status::BadUnknownResponse, "browse answered no result");
    return std::move(resp.results.front());
  };
  auto take_first = [&](Reader& r) { return take(r, enc::BrowseResponse); };
  BrowseResult first = co_await s->decode(body, std::move(take_first));
  if (first.status.is_bad()) throw StatusError(first.status.value);
  std::vector<ReferenceDescription> refs = std::move(first.references);
  ByteString cp = std::move(first.continuation_point);
  const std::size_t limit = s->settings().max_browse_references;
  const std::size_t byte_limit = s->settings().max_browse_bytes;
  const std::size_t continuation_limit = s->settings().max_browse_continuations;
  std::size_t bytes = 0, continuations = 0;
  // Every answer, the last one included, is held to the listing's ceilings.
  auto charge = [&](std::size_t from) {
    for (std::size_t i = from; i < refs.size(); ++i) bytes += reference_bytes(refs[i]);
    if (bytes > byte_limit)
      throw StatusError(status::BadEncodingLimitsExceeded,
                        "node listing holds more than " + std::to_string(byte_limit) + " bytes");
    if (refs.size() > limit)
      throw StatusError(status::BadEncodingLimitsExceeded,
                        "node lists more than " + std::to_string(limit) + " references");
  };
  // A held continuation point is released on every way out but completion.
  struct Release {
    std::shared_ptr<detail::Session> s;
    ByteString* cp;
    ~Release() {
      if (!cp->data.empty()) {
        BrowseNextRequest rel;
        rel.release_continuation_points = true;
        rel.continuation_points = {*cp};
        s->send_only(rel);
      }
    }
  } release{s, &cp};
  charge(0);
  while (!cp.data.empty()) {
    if (++continuations > continuation_limit)
      throw StatusError(
          status::BadEncodingLimitsExceeded,
          "node listing continues beyond " + std::to_string(continuation_limit) + " BrowseNext calls");
    BrowseNextRequest next;
    next.continuation_points = {cp};
    auto nb = co_await s->call(next);
    auto take_next = [&](Reader& r) { return take(r, enc::BrowseNextResponse); };
    BrowseResult r = co_await s->decode(nb, std::move(take_next));
    if (r.status.is_bad()) {
      cp.data.clear();  // the server has dropped it already
      throw StatusError(r.status.value);
    }
    std::size_t from = refs.size();
    for (auto& ref : r.references) refs.push_back(std::move(ref));
    cp = std::move(r.continuation_point);
    charge(from);
  }
  co_return refs;
}

awaitable<std::vector<ReferenceDescription>> Client::browse_children(const NodeId& node) {
  BrowseDescription d;
  d.node = node;
  d.direction = 0;
  d.reference_type = NodeId::numeric(ids::HierarchicalReferences);
  d.include_subtypes = true;
  co_return co_await browse(d);
}

awaitable<BuiltinTypeInfo> Client::read_data_type_builtin(const NodeId& node) {
  NodeId dt = co_await read_data_type(node);
  co_return co_await builtin_type_of(dt);
}

awaitable<BuiltinTypeInfo> Client::builtin_type_of(const NodeId& dt) {
  auto s = impl_;
  if (auto b = builtin_for_data_type(dt)) co_return *b;
  if (auto it = s->data_type_cache.find(dt); it != s->data_type_cache.end()) co_return it->second;
  auto lookup = [this](const NodeId& type) -> awaitable<std::optional<NodeId>> {
    BrowseDescription d;
    d.node = type;
    d.direction = 1;  // inverse: towards the supertype
    d.reference_type = NodeId::numeric(ids::HasSubtype);
    d.include_subtypes = false;
    auto refs = co_await browse(d);
    for (const auto& r : refs)
      if (r.node_id.server_index == 0) co_return r.node_id.node;
    co_return std::nullopt;
  };
  auto info = co_await map_data_type(dt, lookup);
  if (s->data_type_cache.size() < 4096) s->data_type_cache.emplace(dt, info);
  co_return info;
}

awaitable<OperationLimits> Client::read_operation_limits(std::size_t max_nodes) {
  const std::uint32_t ids[] = {ids::MaxNodesPerRead, ids::MaxNodesPerBrowse,
                               ids::MaxBrowseContinuationPoints};
  constexpr std::size_t n = std::size(ids);
  std::vector<DataValue> values(n);
  // A server that takes fewer nodes per Read than asked is asked again one node at a time.
  std::size_t per_read = std::clamp<std::size_t>(max_nodes, 1, n);
  for (std::size_t off = 0; off < n;) {
    std::vector<ReadValueId> batch;
    for (std::size_t i = off; i < std::min(n, off + per_read); ++i)
      batch.push_back({NodeId::numeric(ids[i]), AttributeId::Value});
    const std::size_t count = batch.size();
    try {
      auto got = co_await read(std::move(batch));
      for (std::size_t i = 0; i < count; ++i) values[off + i] = std::move(got[i]);
      off += count;
    } catch (const ConnectionLost&) {
      throw;
    } catch (const StatusError& e) {
      if (!connected()) throw;
      if (e.code() != status::BadTooManyOperations || per_read == 1)
        co_return OperationLimits{};  // none stated
      per_read = 1;
    }
  }
  auto number = [](const DataValue& dv) -> std::uint32_t {
    if ((dv.status && dv.status->is_bad()) || !dv.value) return 0;
    if (auto p = dv.value->get_if<std::uint32_t>()) return *p;
    if (auto p = dv.value->get_if<std::uint16_t>()) return *p;  // MaxBrowseContinuationPoints
    return 0;
  };
  co_return OperationLimits{number(values[0]), number(values[1]), number(values[2])};
}

awaitable<std::vector<Listing>> Client::browse_children_many(const std::vector<NodeId>& nodes,
                                                             std::size_t group_bytes) {
  auto s = impl_;
  const std::size_t n = nodes.size();
  std::vector<Listing> out(n);
  if (n == 0) co_return out;
  const ClientSettings& set = s->settings();
  // One answer holds at most about 64 Ki references, whatever the number of nodes, so that it
  // stays well within the message size; the rest follows through BrowseNext.
  const std::uint32_t per_node =
      set.browse_max_references
          ? set.browse_max_references
          : static_cast<std::uint32_t>(std::max<std::size_t>(64, (std::size_t{1} << 16) / n));
  BrowseRequest req;
  req.max_references_per_node = per_node;
  req.nodes.reserve(n);
  for (const auto& node : nodes) {
    BrowseDescription d;
    d.node = node;
    req.nodes.push_back(std::move(d));
  }
  auto take = [](Reader& r, std::uint32_t expected, std::size_t count) {
    begin_response(r, expected);
    auto resp = decode_browse_response(r);
    if (resp.results.size() != count)
      throw StatusError(status::BadUnknownResponse, "browse answered " + std::to_string(resp.results.size()) +
                                                        " results for " + std::to_string(count) + " nodes");
    return std::move(resp.results);
  };

  // Per listing, as browse() keeps them: the continuation point held, the bytes and the
  // BrowseNext calls so far.
  struct State {
    ByteString cp;
    std::size_t bytes = 0, continuations = 0;
  };
  std::vector<State> st(n);
  const std::size_t limit = set.max_browse_references;
  const std::size_t byte_limit = set.max_browse_bytes;
  const std::size_t continuation_limit = set.max_browse_continuations;
  // The group's budget: every listing but the first counts against it; the first one has its
  // own bound only, so the asked node is always answered as browse() would answer it.
  if (group_bytes == 0)
    group_bytes = set.transport.max_message_size ? set.transport.max_message_size : byte_limit;
  std::size_t group_held = 0;
  auto fail = [&](std::size_t i, std::exception_ptr e) {
    out[i].failure = std::move(e);
    out[i].references.clear();
    out[i].references.shrink_to_fit();
    group_held -= st[i].bytes;
    st[i].bytes = 0;
    out[i].bytes = 0;
  };
  auto charge = [&](std::size_t i, std::size_t from) {
    std::size_t added = 0;
    for (std::size_t k = from; k < out[i].references.size(); ++k)
      added += reference_bytes(out[i].references[k]);
    st[i].bytes += added;
    out[i].bytes = st[i].bytes;
    group_held += added;
    if (i != 0 && group_held > group_bytes)
      throw StatusError(status::BadEncodingLimitsExceeded,
                        "grouped listings hold more than " + std::to_string(group_bytes) + " bytes");
    if (st[i].bytes > byte_limit)
      throw StatusError(status::BadEncodingLimitsExceeded,
                        "node listing holds more than " + std::to_string(byte_limit) + " bytes");
    if (out[i].references.size() > limit)
      throw StatusError(status::BadEncodingLimitsExceeded,
                        "node lists more than " + std::to_string(limit) + " references");
  };
  // Continuation points still held are released on every way out but completion.
  struct Release {
    std::shared_ptr<detail::Session> s;
    std::vector<State>* st;
    std::size_t batch;
    ~Release() {
      BrowseNextRequest rel;
      rel.release_continuation_points = true;
      for (auto& x : *st) {
        if (x.cp.data.empty()) continue;
        rel.continuation_points.push_back(std::move(x.cp));
        x.cp.data.clear();
        if (rel.continuation_points.size() == batch) {
          s->send_only(rel);
          rel.continuation_points.clear();
        }
      }
      if (!rel.continuation_points.empty()) s->send_only(rel);
    }
  } release{s, &st, n};
  // Adds one result to listing i: a Bad status or a crossed bound fails that listing alone (a
  // point it still holds is released with the others at the end).
  auto absorb = [&](std::size_t i, BrowseResult& r) {
    if (r.status.is_bad()) {
      fail(i, std::make_exception_ptr(StatusError(r.status.value)));
      return;
    }
    const std::size_t from = out[i].references.size();
    for (auto& ref : r.references) out[i].references.push_back(std::move(ref));
    st[i].cp = std::move(r.continuation_point);
    try {
      charge(i, from);
    } catch (...) {
      fail(i, std::current_exception());
    }
  };

  auto body = co_await s->call(req);
  {
    auto take_all = [&](Reader& r) { return take(r, enc::BrowseResponse, n); };
    auto results = co_await s->decode(body, std::move(take_all));
    for (std::size_t i = 0; i < n; ++i) absorb(i, results[i]);
  }
  for (;;) {
    BrowseNextRequest next;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < n; ++i) {
      if (st[i].cp.data.empty() || out[i].failure) continue;
      try {
        if (++st[i].continuations > continuation_limit)
          throw StatusError(
              status::BadEncodingLimitsExceeded,
              "node listing continues beyond " + std::to_string(continuation_limit) + " BrowseNext calls");
      } catch (...) {
        fail(i, std::current_exception());
        continue;
      }
      next.continuation_points.push_back(st[i].cp);
      which.push_back(i);
    }
    if (which.empty()) break;
    auto nb = co_await s->call(next);
    auto take_next = [&](Reader& r) { return take(r, enc::BrowseNextResponse, which.size()); };
    auto results = co_await s->decode(nb, std::move(take_next));
    for (std::size_t k = 0; k < which.size(); ++k) {
      const std::size_t i = which[k];
      if (results[k].status.is_bad()) st[i].cp.data.clear();  // the server has dropped it already
      absorb(i, results[k]);
    }
  }
  co_return out;
}

}  // namespace opcua
