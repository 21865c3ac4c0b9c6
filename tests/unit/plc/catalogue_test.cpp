// The tag filter, the tag key and the catalogue's order rules.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <map>

#include "services/plc/tag_catalogue.hpp"
#include "services/plc/walk_source.hpp"
#include "stdout_capture.hpp"

namespace {

using namespace services::plc;

TEST(TagFilter, AcceptsOnlyStringIdentifiersOutsideNamespaceZero) {
  struct Case {
    std::string text;
    bool passes;
  };
  const Case cases[] = {
      {opcua::NodeId(2, std::string("Motor.Speed")).to_string(), true},
      {opcua::NodeId(12, std::string("Line 1/Speed")).to_string(), true},  // blank and slash kept
      {opcua::NodeId(65535, std::string("x")).to_string(), true},
      {opcua::NodeId(0, std::string("Foo")).to_string(), false},  // s=Foo: namespace 0 has no ns= part
      {opcua::NodeId(2, 7u).to_string(), false},
      {opcua::NodeId(2, *opcua::Guid::parse("09087E75-8E5E-499B-954F-F2A9603DB28A")).to_string(), false},
      {opcua::NodeId(2, opcua::ByteString{"\x33\xf4"}).to_string(), false},
      {opcua::NodeId(2, std::string()).to_string(), false},  // ns=2;s= : empty identifier
      {"ns=2;s=A\n", true},                                  // one final line feed
      {"ns=2;s=A\n\n", false},
      {"ns=2;s=A\nB", false},
      {"ns=2;s=\n", false},
      {"ns=2;s=A\r", true},
      {"ns=2;s=\t", true},
      {"ns=;s=A", false},
      {"ns=x;s=A", false},
      {" ns=2;s=A", false},
      {"ns=2;S=A", false},
      {"ns=2;i=7;s=A", false},
      {"nsu=urn:x;s=A", false},
      {"ns=2s=A", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(passes_tag_filter(c.text), c.passes) << '"' << c.text << '"';
}

TEST(TagKey, FieldsAreJoinedUnchanged) {
  EXPECT_EQ(make_tag_key("ns=2;s=Motor.Speed", "Double", "Speed"),
            "ns=2;s=Motor.Speed/qorvan/Double/qorvan/Speed");
  EXPECT_EQ(make_tag_key("ns=12;s=Line 1/Speed", "Double", "Line 1 Speed"),
            "ns=12;s=Line 1/Speed/qorvan/Double/qorvan/Line 1 Speed");
  EXPECT_EQ(make_tag_key("ns=2;s=A", "Int32", ""), "ns=2;s=A/qorvan/Int32/qorvan/");
}

TEST(TagCatalogue, FirstInsertionOrderAndLastNodeWins) {
  TagCatalogue c;
  c.set("k1", opcua::NodeId(2, std::string("one")));
  c.set("k2", opcua::NodeId(2, std::string("two")));
  c.set("k1", opcua::NodeId(3, std::string("one-again")));
  c.set("k0", opcua::NodeId(2, std::string("zero")));
  ASSERT_EQ(c.size(), 3u);
  const auto& e = c.entries();
  EXPECT_EQ(e[0].first, "k1");
  EXPECT_EQ(e[0].second, opcua::NodeId(3, std::string("one-again")));
  EXPECT_EQ(e[1].first, "k2");
  EXPECT_EQ(e[2].first, "k0");
  EXPECT_EQ(c.nodes().front(), opcua::NodeId(3, std::string("one-again")));
}

// Variables below one Object, each with its display name; records what the walk asks.
class FlatSource final : public WalkSource {
 public:
  std::vector<std::pair<opcua::NodeId, std::string>> variables;
  std::size_t reads = 0;  // data types and display names asked for
  boost::asio::awaitable<std::vector<opcua::ReferenceDescription>> children(const opcua::NodeId&,
                                                                            std::size_t) override {
    std::vector<opcua::ReferenceDescription> refs;
    for (const auto& v : variables) {
      opcua::ReferenceDescription r;
      r.node_id.node = v.first;
      refs.push_back(std::move(r));
    }
    co_return refs;
  }
  boost::asio::awaitable<opcua::NodeClass> node_class(const opcua::NodeId&) override {
    co_return opcua::NodeClass::Variable;
  }
  boost::asio::awaitable<opcua::BuiltinTypeInfo> data_type(const opcua::NodeId&) override {
    ++reads;
    co_return opcua::BuiltinTypeInfo{opcua::BuiltinType::Int32, "Int32"};
  }
  boost::asio::awaitable<opcua::LocalizedText> display_name(const opcua::NodeId& node) override {
    ++reads;
    for (const auto& v : variables)
      if (v.first == node) co_return opcua::LocalizedText{"", v.second};
    co_return opcua::LocalizedText{};
  }
};

// A NodeId text or display name over 4 KiB keeps its variable out of the catalogue (every
// plcEvent would carry it); one line per walk counts them and names the first, cut and escaped.
TEST(TagCatalogue, VariablesWithTooLongFieldsAreLeftOutWithOneLine) {
  const std::string at_limit_id(MAX_TAG_FIELD_BYTES - std::string_view("ns=2;s=").size(), 'a');
  const std::string long_id = "Long\\x" + std::string(1u << 20, 'b');  // 1 MiB, with a backslash
  FlatSource source;
  source.variables = {
      {opcua::NodeId(2, std::string("Short")), "Short"},
      {opcua::NodeId(2, long_id), "Long"},
      {opcua::NodeId(2, at_limit_id), "AtLimit"},
      {opcua::NodeId(2, std::string("LongName")), std::string(MAX_TAG_FIELD_BYTES + 1, 'n')},
      {opcua::NodeId(2, std::string("NameAtLimit")), std::string(MAX_TAG_FIELD_BYTES, 'n')},
      {opcua::NodeId(2, std::string("x") + long_id), "Long again"},
  };
  TagCatalogue catalogue;
  edge_test::StdoutCapture out;
  boost::asio::io_context io;
  bool done = false;
  // The walk reads its arguments when it runs, after co_spawn has returned.
  const std::function<bool()> connected = [] { return true; };
  const opcua::NodeId objects = opcua::Client::objects_folder();
  boost::asio::co_spawn(io,
                        walk_catalogue(source, connected, objects, catalogue, "[10.0.0.7] ", WalkLimits{}),
                        [&](std::exception_ptr e) { done = !e; });
  io.run();
  ASSERT_TRUE(done);
  std::vector<std::string> kept;
  for (const auto& [key, node] : catalogue) kept.push_back(node.to_string().substr(0, 20));
  EXPECT_EQ(kept, (std::vector<std::string>{"ns=2;s=Short", "ns=2;s=" + at_limit_id.substr(0, 13),
                                            "ns=2;s=NameAtLimit"}));
  EXPECT_EQ(source.reads, 2u * 4);  // nothing is read of a variable whose NodeId is too long
  const auto lines = out.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_TRUE(
      line.starts_with("[10.0.0.7] 3 variable(s) left out of the catalogue: NodeId or display name "
                       "longer than 4096 bytes (the first: ns=2;s=Long\\\\xbbb"))
      << line.substr(0, 200);
  EXPECT_LT(line.size(), 1000u);
}

}  // namespace
