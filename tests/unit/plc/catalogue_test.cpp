// The tag filter, the tag key and the catalogue's order rules.
#include <gtest/gtest.h>

#include "services/plc/tag_catalogue.hpp"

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

}  // namespace
