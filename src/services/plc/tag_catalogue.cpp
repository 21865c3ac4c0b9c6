#include "services/plc/tag_catalogue.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <variant>

#include "core/console.hpp"
#include "core/failure.hpp"
#include "core/runtime.hpp"
#include "services/plc/walk_source.hpp"

namespace services::plc {

namespace asio = boost::asio;

namespace {
// The identifier part of the filter: not empty, and no line feed but one that closes it.
bool identifier_passes(std::string_view identifier) noexcept {
  if (identifier.ends_with('\n')) identifier.remove_suffix(1);
  return !identifier.empty() && identifier.find('\n') == std::string_view::npos;
}
}  // namespace

bool passes_tag_filter(std::string_view text) noexcept {
  constexpr std::string_view prefix = "ns=";
  if (!text.starts_with(prefix)) return false;
  std::size_t i = prefix.size();
  const std::size_t digits_begin = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == digits_begin) return false;
  if (text.substr(i, 3) != ";s=") return false;
  return identifier_passes(text.substr(i + 3));
}

bool left_out_unasked(const opcua::ReferenceDescription& ref) noexcept {
  const auto* identifier = std::get_if<std::string>(&ref.node_id.node.id);
  return ref.node_class == opcua::NodeClass::Variable && identifier != nullptr &&
         identifier->size() > MAX_TAG_FIELD_BYTES;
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

// What one walk carries through its levels.
struct Walk {
  Walk(std::string_view line_prefix, WalkLimits limits, TagCatalogue& catalogue, const opcua::NodeId& start)
      : prefix(line_prefix), options(limits), all_variables(catalogue) {
    walked.insert(start);
    // The tag ceilings bound the catalogue, which keeps what earlier walks entered.
    for (const auto& entry : all_variables) key_bytes += entry.first.size();
  }

  std::string_view prefix;
  WalkLimits options;
  TagCatalogue& all_variables;
  std::unordered_set<opcua::NodeId> walked;
  std::size_t key_bytes = 0;   // of every key in the catalogue
  bool cut = false;            // a ceiling was crossed: the walk ends
  bool depth_noted = false;    // the depth line was printed
  std::size_t too_long = 0;    // variables left out for a NodeId or display name too long
  std::string first_too_long;  // the first one's NodeId, as its line shows it

  void leave_out(std::string_view node_id_text) {
    // Only the start of a text of megabytes is copied; peer_text marks the cut.
    if (too_long++ == 0) first_too_long = core::peer_text(node_id_text.substr(0, 2 * core::PEER_TEXT_CAP));
  }
  // The same for a variable left out on its listing alone (left_out_unasked): its text is
  // neither written out whole nor scanned twice.
  void leave_out(const opcua::NodeId& node) {
    const std::string& identifier = std::get<std::string>(node.id);
    if (node.ns == 0 || !identifier_passes(identifier)) return;
    if (too_long > 0) {
      ++too_long;
      return;
    }
    opcua::NodeId start = node;
    start.id = identifier.substr(0, 2 * core::PEER_TEXT_CAP);
    leave_out(start.to_string());
  }
  void note_left_out() const {
    if (too_long == 0) return;
    core::print_line(std::string(prefix) + std::to_string(too_long) +
                     " variable(s) left out of the catalogue: NodeId or display name longer than " +
                     std::to_string(MAX_TAG_FIELD_BYTES) + " bytes (the first: " + first_too_long + ").");
  }

  void cut_here(const std::string& why) {
    cut = true;
    core::print_line(std::string(prefix) + "Tag catalogue cut at " + std::to_string(all_variables.size()) +
                     " variable(s): " + why + "; the rest of the address space is left out.");
  }
  // Enters the key unless a ceiling forbids it (then cuts). A key entered already (a variable
  // with two parents, or found by an earlier walk) is set again in its place: the catalogue does
  // not grow, so no ceiling stops it.
  void enter(std::string key, const opcua::NodeId& node) {
    if (all_variables.contains(key)) {
      all_variables.set(std::move(key), node);
    } else if (all_variables.size() >= options.max_tags) {
      cut_here("more than " + std::to_string(options.max_tags) + " tags");
    } else if (key_bytes + key.size() > options.max_key_bytes) {
      cut_here("tag keys beyond " + std::to_string(options.max_key_bytes) + " bytes");
    } else {
      key_bytes += key.size();
      all_variables.set(std::move(key), node);
    }
  }
  // True when `child`, an Object at `depth` levels below the start node, is to be walked.
  bool descend(const opcua::NodeId& child, std::size_t depth) {
    if (walked.contains(child)) return false;
    if (depth > options.max_depth) {
      if (!depth_noted) {
        depth_noted = true;
        core::print_line(std::string(prefix) + "Address space deeper than " +
                         std::to_string(options.max_depth) + " levels at " +
                         core::peer_text(child.to_string()) +
                         ": deeper objects are left out of the catalogue.");
      }
      return false;
    }
    if (walked.size() > options.max_objects) {
      cut_here("more than " + std::to_string(options.max_objects) + " objects");
      return false;
    }
    walked.insert(child);
    return true;
  }
};

asio::awaitable<void> walk(const std::function<bool()>& connected, WalkSource& source,
                           const opcua::NodeId& node, Walk& w, std::size_t depth) {
  // A failure here belongs to the level above, which names this node in its line.
  const std::vector<opcua::ReferenceDescription> children = co_await source.children(node, depth);
  for (const auto& ref : children) {
    if (w.cut) co_return;
    const opcua::NodeId& child = ref.node_id.node;
    if (left_out_unasked(ref)) {
      w.leave_out(child);
      continue;
    }
    std::exception_ptr failure;
    try {
      const opcua::NodeClass node_class = co_await source.node_class(child);
      if (node_class == opcua::NodeClass::Variable) {
        std::string text = child.to_string();
        if (text.size() > MAX_TAG_FIELD_BYTES) {
          if (passes_tag_filter(text)) w.leave_out(text);
        } else if (passes_tag_filter(text)) {
          const opcua::BuiltinTypeInfo type = co_await source.data_type(child);
          const opcua::LocalizedText name = co_await source.display_name(child);
          if (name.text.size() > MAX_TAG_FIELD_BYTES)
            w.leave_out(text);
          else
            w.enter(make_tag_key(text, type.name, name.text), child);
        }
      } else if (node_class == opcua::NodeClass::Object) {
        if (w.descend(child, depth + 1)) co_await walk(connected, source, child, w, depth + 1);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (core::is_cancelled(co_await asio::this_coro::cancellation_state)) std::rethrow_exception(failure);
      // With the connection gone (lost, or dropped for a fault of the PLC) every node left
      // would fail alike: the walk ends here.
      if (!connected()) std::rethrow_exception(failure);
      try {
        std::rethrow_exception(failure);
      } catch (const opcua::ConnectionLost&) {
        throw;
      } catch (...) {
      }
      core::print_line(std::string(w.prefix) + "Error accessing node " + core::peer_text(child.to_string()) +
                       ": " + core::peer_text(core::failure_text(failure)));
    }
  }
}

}  // namespace

asio::awaitable<void> walk_catalogue(WalkSource& source, const std::function<bool()>& connected,
                                     const opcua::NodeId& node, TagCatalogue& all_variables,
                                     std::string_view line_prefix, WalkLimits limits) {
  Walk w(line_prefix, limits, all_variables, node);
  co_await walk(connected, source, node, w, 0);
  w.note_left_out();
}

}  // namespace services::plc
