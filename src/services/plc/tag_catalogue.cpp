#include "services/plc/tag_catalogue.hpp"

#include <boost/asio/this_coro.hpp>
#include <exception>

#include "core/console.hpp"
#include "core/runtime.hpp"
#include "core/failure.hpp"

namespace services::plc {

namespace asio = boost::asio;

bool passes_tag_filter(std::string_view text) noexcept {
  constexpr std::string_view prefix = "ns=";
  if (!text.starts_with(prefix)) return false;
  std::size_t i = prefix.size();
  const std::size_t digits_begin = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == digits_begin) return false;
  if (text.substr(i, 3) != ";s=") return false;
  std::string_view identifier = text.substr(i + 3);
  // One line feed may close the text; no other may appear.
  if (identifier.ends_with('\n')) identifier.remove_suffix(1);
  return !identifier.empty() && identifier.find('\n') == std::string_view::npos;
}

std::string make_tag_key(std::string_view node_id_text, std::string_view type_name,
                         std::string_view display_name) {
  std::string key;
  key.reserve(node_id_text.size() + type_name.size() + display_name.size() + 2 * TAG_KEY_SEPARATOR.size());
  key.append(node_id_text)
      .append(TAG_KEY_SEPARATOR)
      .append(type_name)
      .append(TAG_KEY_SEPARATOR)
      .append(display_name);
  return key;
}

void TagCatalogue::set(std::string key, opcua::NodeId node) {
  auto [it, inserted] = index_.try_emplace(key, entries_.size());
  if (inserted)
    entries_.emplace_back(std::move(key), std::move(node));
  else
    entries_[it->second].second = std::move(node);
}

std::vector<opcua::NodeId> TagCatalogue::nodes() const {
  std::vector<opcua::NodeId> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.second);
  return out;
}

namespace {

asio::awaitable<void> walk(opcua::Client& client, const opcua::NodeId& node, TagCatalogue& all_variables,
                           std::unordered_set<opcua::NodeId>& walked) {
  // A failure here belongs to the level above, which names this node in its line.
  const std::vector<opcua::ReferenceDescription> children = co_await client.browse_children(node);
  for (const auto& ref : children) {
    const opcua::NodeId& child = ref.node_id.node;
    std::exception_ptr failure;
    try {
      const opcua::NodeClass node_class = co_await client.read_node_class(child);
      if (node_class == opcua::NodeClass::Variable) {
        std::string text = child.to_string();
        if (passes_tag_filter(text)) {
          const opcua::BuiltinTypeInfo type = co_await client.read_data_type_builtin(child);
          const opcua::LocalizedText name = co_await client.read_display_name(child);
          all_variables.set(make_tag_key(text, type.name, name.text), child);
        }
      } else if (node_class == opcua::NodeClass::Object) {
        if (walked.insert(child).second) co_await walk(client, child, all_variables, walked);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (core::is_cancelled(co_await asio::this_coro::cancellation_state)) std::rethrow_exception(failure);
      // With the connection gone (lost, or dropped for a fault of the PLC) every node left
      // would fail alike: the walk ends here.
      if (!client.connected()) std::rethrow_exception(failure);
      try {
        std::rethrow_exception(failure);
      } catch (const opcua::ConnectionLost&) {
        throw;
      } catch (...) {
      }
      core::print_line("Error accessing node " + child.to_string() + ": " + core::failure_text(failure));
    }
  }
}

}  // namespace

asio::awaitable<void> browse_variables_recursive(opcua::Client& client, const opcua::NodeId& node,
                                                 TagCatalogue& all_variables) {
  std::unordered_set<opcua::NodeId> walked{node};
  co_await walk(client, node, all_variables, walked);
}

}  // namespace services::plc
