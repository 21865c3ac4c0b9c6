#include "opcua/client.hpp"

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
  Reader r = s->reader(body);
  begin_response(r, enc::ReadResponse);
  auto resp = decode_read_response(r);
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

awaitable<NodeClass> Client::read_node_class(const NodeId& node) {
  auto dv = co_await read_attribute(node, AttributeId::NodeClass);
  if (!dv.value) wrong_type("NodeClass", Variant{});
  if (auto p = dv.value->get_if<std::int32_t>()) co_return static_cast<NodeClass>(*p);
  wrong_type("NodeClass", *dv.value);
}

awaitable<LocalizedText> Client::read_display_name(const NodeId& node) {
  auto dv = co_await read_attribute(node, AttributeId::DisplayName);
  if (!dv.value || dv.value->is_null()) co_return LocalizedText{};
  if (auto p = dv.value->get_if<LocalizedText>()) co_return *p;
  wrong_type("DisplayName", *dv.value);
}

awaitable<NodeId> Client::read_data_type(const NodeId& node) {
  auto dv = co_await read_attribute(node, AttributeId::DataType);
  if (!dv.value) wrong_type("DataType", Variant{});
  if (auto p = dv.value->get_if<NodeId>()) co_return *p;
  wrong_type("DataType", *dv.value);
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
  auto take = [&](std::vector<std::uint8_t>& b, std::uint32_t expected) {
    Reader r = s->reader(b);
    begin_response(r, expected);
    auto resp = decode_browse_response(r);
    if (resp.results.size() != 1) throw StatusError(status::BadUnknownResponse, "browse answered no result");
    return std::move(resp.results.front());
  };
  BrowseResult first = take(body, enc::BrowseResponse);
  if (first.status.is_bad()) throw StatusError(first.status.value);
  std::vector<ReferenceDescription> refs = std::move(first.references);
  ByteString cp = std::move(first.continuation_point);
  const std::size_t limit = s->settings().max_browse_references;
  const std::size_t byte_limit = s->settings().max_browse_bytes;
  const std::size_t continuation_limit = s->settings().max_browse_continuations;
  std::size_t bytes = 0, continuations = 0;
  auto charge = [&](std::size_t from) {
    for (std::size_t i = from; i < refs.size(); ++i) bytes += reference_bytes(refs[i]);
    if (bytes > byte_limit)
      throw StatusError(status::BadEncodingLimitsExceeded,
                        "node listing holds more than " + std::to_string(byte_limit) + " bytes");
  };
  charge(0);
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
  while (!cp.data.empty()) {
    if (refs.size() > limit)
      throw StatusError(status::BadEncodingLimitsExceeded,
                        "node lists more than " + std::to_string(limit) + " references");
    if (++continuations > continuation_limit)
      throw StatusError(
          status::BadEncodingLimitsExceeded,
          "node listing continues beyond " + std::to_string(continuation_limit) + " BrowseNext calls");
    BrowseNextRequest next;
    next.continuation_points = {cp};
    auto nb = co_await s->call(next);
    BrowseResult r = take(nb, enc::BrowseNextResponse);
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
  auto s = impl_;
  NodeId dt = co_await read_data_type(node);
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

}  // namespace opcua
