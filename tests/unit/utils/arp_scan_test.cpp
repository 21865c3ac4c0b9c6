// Host enumeration: the addresses listed and the lines printed for each kind of CIDR text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/utils/utils.hpp"
#include "stdout_capture.hpp"

namespace {

struct ScanResult {
  std::vector<std::string> hosts;
  std::string printed;
};

ScanResult scan(const std::string& range, int widest_prefix = services::utils::WIDEST_SCANNED_PREFIX,
                const std::string& own_address = {}) {
  edge_test::StdoutCapture capture;
  auto hosts = services::utils::arp_scan(range, widest_prefix, own_address);
  return {std::move(hosts), capture.text()};
}

std::string found_lines(const std::string& range, std::size_t n) {
  return "Scanning subnet: " + range + "...\n\n[+] Found " + std::to_string(n) + " IPs in range\n";
}

TEST(ArpScan, ListsTheHostAddressesInAscendingOrder) {
  struct Case {
    const char* range;
    std::size_t count;
    const char* first;
    const char* last;
  };
  const Case cases[] = {
      {"192.168.1.0/24", 254, "192.168.1.1", "192.168.1.254"},
      {"192.168.1.57/24", 254, "192.168.1.1", "192.168.1.254"},  // host bits cleared
      {"10.0.0.0/30", 2, "10.0.0.1", "10.0.0.2"},
      {"10.0.0.4/31", 2, "10.0.0.4", "10.0.0.5"},
      {"10.0.0.5/31", 2, "10.0.0.4", "10.0.0.5"},
      {"10.0.0.9/32", 1, "10.0.0.9", "10.0.0.9"},
      {"255.255.255.255/32", 1, "255.255.255.255", "255.255.255.255"},
      {"10.0.0.0/29", 6, "10.0.0.1", "10.0.0.6"},
      {"172.16.0.0/16", 65534, "172.16.0.1", "172.16.255.254"},
      {"0.0.0.0/24", 254, "0.0.0.1", "0.0.0.254"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const auto r = scan(c.range);
    EXPECT_EQ(r.printed, found_lines(c.range, c.count));
    ASSERT_EQ(r.hosts.size(), c.count);
    EXPECT_EQ(r.hosts.front(), c.first);
    EXPECT_EQ(r.hosts.back(), c.last);
  }
  // Every address of the /24 in numeric (not text) order: .2 before .10 before .100.
  const auto r = scan("192.168.1.0/24");
  for (std::size_t i = 0; i < r.hosts.size(); ++i)
    EXPECT_EQ(r.hosts[i], "192.168.1." + std::to_string(i + 1));
}

TEST(ArpScan, TextThatIsNotANetworkGivesAnErrorLineAndNoHosts) {
  const char* cases[] = {
      "999.1.1.1/24", "10.0.0.0/33",   "hello",         "",
      "10.0.0/24",    "10.0.0.0.0/24", "10.0.0.1",      "10.0.0.1/",
      "/24",          "010.0.0.1/24",  "10.0.0.1/24 ",  " 10.0.0.1/24",
      "10.0.0.1/-1",  "10.0.0.1/+8",   "10.0.0.1/100",  "1.2.3.4/024",
      "10..0.1/24",   "256.0.0.0/8",   "10.0.0.1/24\n", "１.2.3.4/24",
  };
  for (const std::string range : cases) {
    SCOPED_TRACE(testing::PrintToString(range));
    const auto r = scan(range);
    EXPECT_TRUE(r.hosts.empty());
    const std::string scanning = "Scanning subnet: " + range + "...\n";
    ASSERT_EQ(r.printed.substr(0, scanning.size()), scanning);
    const std::string rest = r.printed.substr(scanning.size());
    EXPECT_EQ(rest.rfind("Error parsing IP range: ", 0), 0u) << rest;
    EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << rest;
    EXPECT_EQ(rest.find("[+] Found"), std::string::npos);
  }
  const auto r = scan("999.1.1.1/24");
  EXPECT_NE(r.printed.find("octet 999 is above 255"), std::string::npos) << r.printed;
  EXPECT_NE(scan("10.0.0.0/33").printed.find("prefix length 33 is above 32"), std::string::npos);
  // Hostile text: the error line quotes only its beginning.
  const std::string hostile(100000, '7');
  const auto long_text = scan(hostile);
  const std::string error_line = long_text.printed.substr(long_text.printed.find("Error parsing IP range: "));
  EXPECT_LT(error_line.size(), 200u) << error_line;
}

TEST(ArpScan, NarrowsNetworksWiderThanTheBoundToOneBlock) {
  {
    // The computer's own address written with the /8 picks its /16; every address of that
    // block is a host of the /8.
    const auto r = scan("10.20.30.41/8");
    EXPECT_EQ(r.printed,
              "Scanning subnet: 10.20.30.41/8...\n"
              "Subnet 10.0.0.0/8 is wider than /16: scanning 10.20.0.0/16 only\n"
              "\n[+] Found 65536 IPs in range\n");
    ASSERT_EQ(r.hosts.size(), 65536u);
    EXPECT_EQ(r.hosts.front(), "10.20.0.0");
    EXPECT_EQ(r.hosts.back(), "10.20.255.255");
  }
  {
    // A bare network address: its first block, without the network address itself.
    const auto r = scan("10.0.0.0/8");
    ASSERT_EQ(r.hosts.size(), 65535u);
    EXPECT_EQ(r.hosts.front(), "10.0.0.1");
    EXPECT_EQ(r.hosts.back(), "10.0.255.255");
  }
  {
    const auto r = scan("0.0.0.0/0");
    EXPECT_EQ(r.hosts.size(), 65535u);
    EXPECT_NE(r.printed.find("Subnet 0.0.0.0/0 is wider than /16: scanning 0.0.0.0/16 only"),
              std::string::npos);
  }
  {
    // The last block of a network stops before its broadcast address.
    const auto r = scan("10.255.1.1/8");
    ASSERT_EQ(r.hosts.size(), 65535u);
    EXPECT_EQ(r.hosts.back(), "10.255.255.254");
  }
  {
    // A tighter bound chosen by the caller.
    const auto r = scan("192.168.5.77/22", 24);
    ASSERT_EQ(r.hosts.size(), 256u);
    EXPECT_EQ(r.hosts.front(), "192.168.5.0");
    EXPECT_EQ(r.hosts.back(), "192.168.5.255");
    EXPECT_NE(r.printed.find("Subnet 192.168.4.0/22 is wider than /24: scanning 192.168.5.0/24 only"),
              std::string::npos);
  }
  {
    // The network as the routing table writes it, with the computer's own address beside it:
    // the block of that address, named in the line; the scanned text stays as written.
    const auto r = scan("10.0.0.0/8", 16, "10.20.30.41");
    EXPECT_EQ(r.printed,
              "Scanning subnet: 10.0.0.0/8...\n"
              "Subnet 10.0.0.0/8 is wider than /16: scanning 10.20.0.0/16 only\n"
              "\n[+] Found 65536 IPs in range\n");
    ASSERT_EQ(r.hosts.size(), 65536u);
    EXPECT_EQ(r.hosts.front(), "10.20.0.0");
    EXPECT_EQ(r.hosts.back(), "10.20.255.255");
  }
  // An own address that is outside the network, or no address, is not used; nor is it for a
  // network that needs no narrowing.
  for (const char* own : {"192.168.1.5", "10.20.30", "", "10.20.30.41/8"}) {
    SCOPED_TRACE(own);
    const auto r = scan("10.0.0.0/8", 16, own);
    ASSERT_EQ(r.hosts.size(), 65535u);
    EXPECT_EQ(r.hosts.front(), "10.0.0.1");
  }
  EXPECT_EQ(scan("10.20.30.0/24", 16, "10.20.30.41").printed, found_lines("10.20.30.0/24", 254));
  // Bounds outside 0..32 are clamped: 0 never narrows.
  EXPECT_EQ(scan("10.0.0.0/15", -5).hosts.size(), 131070u);
}

}  // namespace
