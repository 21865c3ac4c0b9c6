#pragma once
// The catalogue walk and its ceilings against a reference walk.
//
// A generated address space (Objects, Variables that pass the tag filter and some that do not,
// other node classes; a variable or an Object reached through a second parent, references back
// to an ancestor; node-class, data-type, display-name and listing failures now and then) is
// answered by a fake WalkSource. The reference walk is written from the documented rules, with
// plain counters: every ceiling is "at most N" (N allowed, N + 1 not) of what the catalogue or
// the walk holds: distinct tags, the bytes of the distinct tag keys, Objects listed below the
// start node, levels below the start node. Each tree is walked without ceilings, then with each
// ceiling at the size the tree needs, one less and one more. The catalogue (keys, nodes and
// their order), the lines and the outcome must be the reference's.
//
// Shared by the unit test (seeded) and the fuzz target (the fuzzer's bytes). The lines are
// read from standard output: `Lines` is how the caller captures them.
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "core/console.hpp"
#include "core/failure.hpp"
#include "model_picks.hpp"
#include "opcua/status.hpp"
#include "services/plc/tag_catalogue.hpp"
#include "services/plc/walk_source.hpp"

namespace walk_model {

namespace asio = boost::asio;
using opcua::NodeClass;
using opcua::NodeId;
using services::plc::TagCatalogue;
using services::plc::WalkLimits;

inline constexpr std::string_view PREFIX = "[10.0.0.7] ";

struct Node {
  NodeId id;
  NodeClass cls = NodeClass::Variable;
  std::vector<std::size_t> children;  // Objects: the nodes listed, in order
  std::string type_name;              // Variables
  std::string display_name;
  // Failures of the questions about this node: 0 none, 1 a status, 2 the connection lost.
  int class_fails = 0, type_fails = 0, name_fails = 0, listing_fails = 0;
};

struct Tree {
  std::vector<Node> nodes;  // nodes[0] is the start node
  std::map<NodeId, std::size_t> index;

  std::string dump() const {
    std::string out;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const Node& n = nodes[i];
      out += "  " + std::to_string(i) + " " + n.id.to_string() +
             (n.cls == NodeClass::Object     ? " Object"
              : n.cls == NodeClass::Variable ? " Variable " + n.type_name + " '" + n.display_name + "'"
                                             : " Method");
      if (n.class_fails || n.type_fails || n.name_fails || n.listing_fails)
        out += " fails:" + std::to_string(n.class_fails) + std::to_string(n.type_fails) +
               std::to_string(n.name_fails) + std::to_string(n.listing_fails);
      if (!n.children.empty()) {
        out += " ->";
        for (std::size_t c : n.children) out += " " + std::to_string(c);
      }
      out += '\n';
    }
    return out;
  }
};

[[noreturn]] inline void fail(int how, const NodeId& node) {
  if (how == 2) throw opcua::ConnectionLost("connection lost at " + node.to_string());
  throw opcua::StatusError(opcua::status::BadUserAccessDenied);
}

// Answers the walk's questions from the tree.
class TreeSource final : public services::plc::WalkSource {
 public:
  explicit TreeSource(const Tree& tree, bool& connected) : tree_(tree), connected_(connected) {}
  asio::awaitable<std::vector<opcua::ReferenceDescription>> children(const NodeId& node,
                                                                     std::size_t) override {
    const Node& n = at(node);
    if (n.listing_fails) lose(n.listing_fails, node);
    std::vector<opcua::ReferenceDescription> refs;
    for (std::size_t c : n.children) {
      opcua::ReferenceDescription r;
      r.node_id.node = tree_.nodes[c].id;
      refs.push_back(std::move(r));
    }
    co_return refs;
  }
  asio::awaitable<NodeClass> node_class(const NodeId& node) override {
    const Node& n = at(node);
    if (n.class_fails) lose(n.class_fails, node);
    co_return n.cls;
  }
  asio::awaitable<opcua::BuiltinTypeInfo> data_type(const NodeId& node) override {
    const Node& n = at(node);
    if (n.type_fails) lose(n.type_fails, node);
    co_return opcua::BuiltinTypeInfo{opcua::BuiltinType::Double, n.type_name};
  }
  asio::awaitable<opcua::LocalizedText> display_name(const NodeId& node) override {
    const Node& n = at(node);
    if (n.name_fails) lose(n.name_fails, node);
    co_return opcua::LocalizedText{"", n.display_name};
  }

 private:
  const Node& at(const NodeId& node) const { return tree_.nodes.at(tree_.index.at(node)); }
  [[noreturn]] void lose(int how, const NodeId& node) {
    if (how == 2) connected_ = false;
    fail(how, node);
  }
  const Tree& tree_;
  bool& connected_;
};

struct Outcome {
  std::vector<TagCatalogue::Entry> entries;
  std::vector<std::string> lines;
  std::string failure;  // empty: the walk ended normally
};

inline std::string describe(const Outcome& o) {
  std::string out = "  catalogue:\n";
  for (const auto& [key, node] : o.entries) out += "    " + key + " -> " + node.to_string() + '\n';
  out += "  lines:\n";
  for (const auto& l : o.lines) out += "    " + l + '\n';
  if (!o.failure.empty()) out += "  failure: " + o.failure + '\n';
  return out;
}

// The walk as documented, over the tree itself.
class ReferenceWalk {
 public:
  // `before`: the catalogue as an earlier walk of the same session task left it.
  ReferenceWalk(const Tree& tree, const WalkLimits& limits,
                const std::vector<TagCatalogue::Entry>& before = {})
      : tree_(tree), lim_(limits) {
    walked_.insert(0);
    for (const auto& [key, node] : before) {
      catalogue_.emplace(key, node);
      order_.push_back(key);
      key_bytes_ += key.size();
    }
  }

  Outcome run() {
    try {
      if (tree_.nodes[0].listing_fails) fail(tree_.nodes[0].listing_fails, tree_.nodes[0].id);
      visit(0, 0);
    } catch (...) {
      out_.failure = core::failure_text(std::current_exception());
    }
    for (const std::string& key : order_) out_.entries.emplace_back(key, catalogue_.at(key));
    return out_;
  }

  // What the tree needs of each ceiling: distinct tags, their key bytes, Objects listed below
  // the start node, the deepest level of an Object listed.
  std::size_t tags() const { return order_.size(); }
  std::size_t key_bytes() const { return key_bytes_; }
  std::size_t objects() const { return walked_.size() - 1; }
  std::size_t depth() const { return deepest_; }

 private:
  void line(const std::string& text) { out_.lines.push_back(std::string(PREFIX) + text); }
  void error_line(std::size_t child, const std::exception_ptr& e) {
    line("Error accessing node " + core::peer_text(tree_.nodes[child].id.to_string()) + ": " +
         core::peer_text(core::failure_text(e)));
  }
  void cut_here(const std::string& why) {
    cut_ = true;
    line("Tag catalogue cut at " + std::to_string(order_.size()) + " variable(s): " + why +
         "; the rest of the address space is left out.");
  }

  // A key already present is set again in its place; a new one must fit within the ceilings.
  void enter(const std::string& key, const NodeId& node) {
    if (auto it = catalogue_.find(key); it != catalogue_.end()) {
      it->second = node;
      return;
    }
    if (order_.size() + 1 > lim_.max_tags)
      return cut_here("more than " + std::to_string(lim_.max_tags) + " tags");
    if (key_bytes_ + key.size() > lim_.max_key_bytes)
      return cut_here("tag keys beyond " + std::to_string(lim_.max_key_bytes) + " bytes");
    key_bytes_ += key.size();
    catalogue_.emplace(key, node);
    order_.push_back(key);
  }

  void visit(std::size_t at, std::size_t depth) {
    for (std::size_t child : tree_.nodes[at].children) {
      if (cut_) return;
      const Node& n = tree_.nodes[child];
      try {
        if (n.class_fails) fail(n.class_fails, n.id);
        if (n.cls == NodeClass::Variable) {
          const std::string text = n.id.to_string();
          if (!services::plc::passes_tag_filter(text)) continue;
          if (n.type_fails) fail(n.type_fails, n.id);
          if (n.name_fails) fail(n.name_fails, n.id);
          enter(services::plc::make_tag_key(text, n.type_name, n.display_name), n.id);
        } else if (n.cls == NodeClass::Object) {
          if (walked_.contains(child)) continue;
          if (depth + 1 > lim_.max_depth) {
            if (!depth_noted_)
              line("Address space deeper than " + std::to_string(lim_.max_depth) + " levels at " +
                   core::peer_text(n.id.to_string()) + ": deeper objects are left out of the catalogue.");
            depth_noted_ = true;
            continue;
          }
          if (walked_.size() - 1 + 1 > lim_.max_objects) {
            cut_here("more than " + std::to_string(lim_.max_objects) + " objects");
            continue;
          }
          walked_.insert(child);
          deepest_ = std::max(deepest_, depth + 1);
          if (n.listing_fails) fail(n.listing_fails, n.id);
          visit(child, depth + 1);
        }
      } catch (const opcua::ConnectionLost&) {
        throw;
      } catch (...) {
        error_line(child, std::current_exception());
      }
    }
  }

  const Tree& tree_;
  WalkLimits lim_;
  Outcome out_;
  std::map<std::string, NodeId> catalogue_;
  std::vector<std::string> order_;
  std::set<std::size_t> walked_;
  std::size_t key_bytes_ = 0, deepest_ = 0;
  bool cut_ = false, depth_noted_ = false;
};

// Builds an address space of at most `max_nodes` nodes.
template <class Picks>
Tree generate(Picks& in, std::size_t max_nodes) {
  Tree t;
  auto add = [&](NodeId id, NodeClass cls) {
    t.index.emplace(id, t.nodes.size());
    Node n;
    n.id = std::move(id);
    n.cls = cls;
    t.nodes.push_back(std::move(n));
    return t.nodes.size() - 1;
  };
  const unsigned failures =
      in.chance(50) ? 0 : static_cast<unsigned>(in.range(1, 6));  // percent per question
  auto failure = [&] { return in.chance(failures) ? (in.chance(10) ? 2 : 1) : 0; };
  static constexpr const char* TYPES[] = {"Double", "Int32", "Boolean", "String"};
  add(NodeId(0, 85u), NodeClass::Object);
  t.nodes[0].listing_fails = in.chance(3) ? 1 : 0;
  std::vector<std::pair<std::size_t, std::size_t>> open{{0, 0}};  // Objects to fill, with depth
  while (!open.empty() && t.nodes.size() < max_nodes) {
    const auto [object, depth] = open.front();
    open.erase(open.begin());
    const std::size_t count = in.range(0, 5);
    for (std::size_t k = 0; k < count && t.nodes.size() < max_nodes; ++k) {
      const std::size_t number = t.nodes.size();
      const auto kind = in.range(0, 99);
      std::size_t child;
      if (kind < 50) {
        child = add(NodeId(2, "Tag" + std::to_string(number)), NodeClass::Variable);
        t.nodes[child].type_name = TYPES[in.range(0, 3)];
        t.nodes[child].display_name =
            std::string(in.range(0, 3) == 0 ? in.range(0, 40) : 0, 'n') + "T" + std::to_string(number);
        t.nodes[child].type_fails = failure();
        t.nodes[child].name_fails = failure();
      } else if (kind < 56) {
        // Variables the filter leaves out: a numeric id, namespace 0.
        child = add(kind < 53 ? NodeId(2, static_cast<std::uint32_t>(number))
                              : NodeId(0, "N" + std::to_string(number)),
                    NodeClass::Variable);
        t.nodes[child].type_name = "Int32";
      } else if (kind < 80) {
        child = add(NodeId(2, "Folder" + std::to_string(number)), NodeClass::Object);
        t.nodes[child].listing_fails = failure();
        open.emplace_back(child, depth + 1);
      } else if (kind < 84) {
        child = add(NodeId(2, "Method" + std::to_string(number)), NodeClass::Method);
      } else {
        // A node listed already elsewhere: a variable or Object with a second parent, or a
        // reference back up the tree.
        child = in.range(0, t.nodes.size() - 1);
        if (t.nodes[child].cls == NodeClass::Object && in.chance(50)) child = object;
      }
      if (kind < 84) t.nodes[child].class_fails = failure();
      t.nodes[object].children.push_back(child);
    }
  }
  return t;
}

// Standard output into a temporary file while it lives; take() returns what was written since
// the last take().
class LineCapture {
 public:
  LineCapture() {
    std::fflush(stdout);
    file_ = std::tmpfile();
    saved_ = ::dup(STDOUT_FILENO);
    if (!file_ || saved_ < 0 || ::dup2(::fileno(file_), STDOUT_FILENO) < 0)
      throw std::runtime_error("cannot capture standard output");
  }
  ~LineCapture() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  LineCapture(const LineCapture&) = delete;
  LineCapture& operator=(const LineCapture&) = delete;
  std::string take() {
    const int fd = ::fileno(file_);
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    std::string out(static_cast<std::size_t>(end > 0 ? end : 0), '\0');
    if (!out.empty() && ::pread(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size()))
      throw std::runtime_error("cannot read the captured output");
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
      throw std::runtime_error("cannot reset the captured output");
    return out;
  }

 private:
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

// A client over the tree for the grouped source, with large listings: every reference carries a
// display name of `name_bytes`. It keeps the group budget as opcua::Client does (the first
// listing aside, a listing that takes the group past it fails alone) and records, after each
// request, the most the source held plus what the answer brought beyond the asked node's listing.
// The tree must hold no failures.
class TreeClient final : public services::plc::WalkClient {
 public:
  TreeClient(const Tree& tree, std::size_t name_bytes) : tree_(tree), name_bytes_(name_bytes) {}
  void watch(const services::plc::WalkSource& source) { source_ = &source; }
  std::size_t peak() const { return peak_; }
  std::size_t largest_listing() const { return largest_; }
  std::size_t grouped() const { return grouped_; }  // listings answered beside the asked one
  std::size_t cut() const { return cut_; }          // listings left out for the budget
  bool connected() const override { return true; }
  asio::awaitable<std::vector<opcua::ReferenceDescription>> browse_children(const NodeId& node) override {
    co_return listing(node).references;
  }
  asio::awaitable<std::vector<opcua::Listing>> browse_children_many(const std::vector<NodeId>& nodes,
                                                                    std::size_t group_bytes) override {
    std::vector<opcua::Listing> out;
    std::size_t held = 0, beyond_first = 0;
    for (const NodeId& node : nodes) {
      opcua::Listing l = listing(node);
      held += l.bytes;
      if (!out.empty() && held > group_bytes) {
        held -= l.bytes;
        l = {};
        l.failure = std::make_exception_ptr(opcua::StatusError(opcua::status::BadEncodingLimitsExceeded));
        ++cut_;
      } else if (!out.empty()) {
        beyond_first += l.bytes;
        ++grouped_;
      }
      out.push_back(std::move(l));
    }
    note(beyond_first);
    co_return out;
  }
  asio::awaitable<std::vector<opcua::DataValue>> read(std::vector<opcua::ReadValueId> ids) override {
    std::vector<opcua::DataValue> out;
    for (const auto& id : ids) {
      const Node& n = at(id.node);
      opcua::DataValue v;
      if (id.attribute == opcua::AttributeId::NodeClass) v.value = static_cast<std::int32_t>(n.cls);
      if (id.attribute == opcua::AttributeId::DataType) v.value = NodeId(1, n.type_name);
      if (id.attribute == opcua::AttributeId::DisplayName) v.value = opcua::LocalizedText{"", n.display_name};
      out.push_back(std::move(v));
    }
    note(0);
    co_return out;
  }
  asio::awaitable<NodeClass> read_node_class(const NodeId& node) override { co_return at(node).cls; }
  asio::awaitable<opcua::BuiltinTypeInfo> read_data_type_builtin(const NodeId& node) override {
    co_return opcua::BuiltinTypeInfo{opcua::BuiltinType::Double, at(node).type_name};
  }
  asio::awaitable<opcua::BuiltinTypeInfo> builtin_type_of(const NodeId& type) override {
    co_return opcua::BuiltinTypeInfo{opcua::BuiltinType::Double, std::get<std::string>(type.id)};
  }
  asio::awaitable<opcua::LocalizedText> read_display_name(const NodeId& node) override {
    co_return opcua::LocalizedText{"", at(node).display_name};
  }

 private:
  const Node& at(const NodeId& node) const { return tree_.nodes.at(tree_.index.at(node)); }
  opcua::Listing listing(const NodeId& node) {
    opcua::Listing l;
    for (std::size_t c : at(node).children) {
      opcua::ReferenceDescription r;
      r.node_id.node = tree_.nodes[c].id;
      r.display_name.text.assign(name_bytes_, 'd');
      l.bytes += sizeof(r) + r.display_name.text.size() + 16;
      l.references.push_back(std::move(r));
    }
    largest_ = std::max(largest_, l.bytes);
    return l;
  }
  void note(std::size_t in_flight) {
    if (source_) peak_ = std::max(peak_, source_->held_bytes() + in_flight);
  }
  const Tree& tree_;
  std::size_t name_bytes_;
  const services::plc::WalkSource* source_ = nullptr;
  std::size_t peak_ = 0, largest_ = 0, grouped_ = 0, cut_ = 0;
};

// Runs the real walk from `source` into `catalogue`.
inline Outcome walk_from(services::plc::WalkSource& source, const std::function<bool()>& still,
                         const Tree& tree, const WalkLimits& limits, TagCatalogue& catalogue,
                         const std::function<std::string()>& take_lines) {
  Outcome out;
  asio::io_context io;
  take_lines();
  asio::co_spawn(io,
                 services::plc::walk_catalogue(source, still, tree.nodes[0].id, catalogue, PREFIX, limits),
                 [&](std::exception_ptr e) {
                   if (e) out.failure = core::failure_text(e);
                 });
  io.run();
  out.entries = catalogue.entries();
  const std::string text = take_lines();
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    out.lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// Runs the real walk over the tree into `catalogue`. `take_lines` returns what it printed since
// the last call.
inline Outcome walk(const Tree& tree, const WalkLimits& limits, TagCatalogue& catalogue,
                    const std::function<std::string()>& take_lines) {
  bool connected = true;
  TreeSource source(tree, connected);
  const std::function<bool()> still = [&connected] { return connected; };
  return walk_from(source, still, tree, limits, catalogue, take_lines);
}

// One tree, walked without ceilings, then with each at its size, one less and one more.
template <class Picks>
void drive_one(Picks& in, edge_test::Trace& trace, const std::function<std::string()>& take_lines,
               std::size_t max_nodes) {
  const Tree tree = generate(in, max_nodes);
  trace.note("tree of ", tree.nodes.size(), " nodes");
  // A walk into a new catalogue, then one more into the same catalogue, as a session task's
  // next attempt walks again into what the last one found.
  auto compare = [&](const WalkLimits& limits, const std::string& what) {
    TagCatalogue catalogue;
    std::vector<TagCatalogue::Entry> before;
    for (const char* attempt : {"first walk", "next walk"}) {
      const Outcome want = ReferenceWalk(tree, limits, before).run();
      const Outcome got = walk(tree, limits, catalogue, take_lines);
      edge_test::expect(got.entries == want.entries && got.lines == want.lines && got.failure == want.failure,
                        [&] {
                          return what + ", " + attempt + ": the walk gave\n" + describe(got) +
                                 "the reference\n" + describe(want) + "tree:\n" + tree.dump();
                        });
      before = got.entries;
    }
  };
  const WalkLimits none{std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max(),
                        std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max(), 1};
  compare(none, "no ceilings");
  ReferenceWalk sizes(tree, none);
  sizes.run();
  struct Ceiling {
    const char* name;
    std::size_t WalkLimits::*field;
    std::size_t size;
  };
  const Ceiling ceilings[] = {{"tags", &WalkLimits::max_tags, sizes.tags()},
                              {"key bytes", &WalkLimits::max_key_bytes, sizes.key_bytes()},
                              {"objects", &WalkLimits::max_objects, sizes.objects()},
                              {"depth", &WalkLimits::max_depth, sizes.depth()}};
  for (const Ceiling& c : ceilings) {
    for (std::size_t n : {c.size - 1, c.size, c.size + 1}) {
      if (c.size == 0 && n > 1) continue;  // size - 1 wrapped
      WalkLimits limits = none;
      limits.*c.field = n;
      compare(limits, std::string(c.name) + " ceiling " + std::to_string(n) + " (the tree needs " +
                          std::to_string(c.size) + ")");
    }
  }
}

template <class Picks>
void drive(Picks& in, edge_test::Trace& trace, const std::function<std::string()>& take_lines,
           std::size_t max_nodes = 60) {
  while (in.next_step()) drive_one(in, trace, take_lines, max_nodes);
}

}  // namespace walk_model
