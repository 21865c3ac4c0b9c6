// Subnet discovery: the listing rules on fixed listings, the `ip route` child process with
// stand-in `ip` programs, and the Windows variant's address rules.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "services/utils/utils.hpp"
#include "stdout_capture.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using edge_test::StdoutCapture;
using services::utils::find_subnet_in_route_listing;
using services::utils::RouteListingScanner;

namespace {

// The path is built from the EDGE_SOURCE_DIR macro, which the build must define, so the tests find
// their fixtures from any working directory. The static is made on the first call and lives until
// the program ends, so the returned reference stays valid.
const fs::path& fixture_dir() {
  static const fs::path dir = fs::path(EDGE_SOURCE_DIR) / "tests" / "fixtures" / "iproute";
  return dir;
}

// Binary mode hands over the bytes unchanged. A file that can't be opened throws, because an empty
// string would otherwise pass for a listing without routes.
std::string fixture(const char* name) {
  std::ifstream in(fixture_dir() / name, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("missing fixture ") + name);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The same listing fed whole, one byte at a time, and in chunks of 7 bytes, so that lines
// and UTF-8 sequences are cut at every place.
std::optional<std::string> scan_three_ways(const std::string& listing) {
  // The result of the whole listing is the yardstick for the two split feeds, and it is what the
  // caller compares with its expected subnet. An empty listing feeds the other two scanners
  // nothing, so they go straight to finish().
  const auto whole = find_subnet_in_route_listing(listing);
  RouteListingScanner bytewise;
  // The view points at the loop variable, so it is good only during this one feed() call; a
  // scanner that kept the view instead of the bytes would fail here.
  for (char c : listing) bytewise.feed(std::string_view(&c, 1));
  EXPECT_EQ(bytewise.finish(), whole) << "fed byte by byte";
  RouteListingScanner chunked;
  // substr() shortens the last chunk by itself: a listing of 45 bytes gives six chunks of 7 and
  // one of 3.
  for (std::size_t i = 0; i < listing.size(); i += 7) chunked.feed(std::string_view(listing).substr(i, 7));
  EXPECT_EQ(chunked.finish(), whole) << "fed in chunks";
  return whole;
}

// One row of the table below. A subnet of nullopt means the listing is valid but holds no route
// that counts, which is different from the exception expected for broken UTF-8.
struct ListingCase {
  const char* name;
  std::string listing;
  std::optional<std::string> subnet;
};

TEST(RouteListing, FindsTheFirstInterfaceRoute) {
  const std::optional<std::string> none;
  const ListingCase cases[] = {
      {"the documented example", fixture("default_docker_eth0.txt"), "192.168.1.0/24"},
      {"a workstation with libvirt, docker and a VPN", fixture("workstation.txt"), "10.40.8.0/22"},
      {"default and docker0 only",
       "default via 192.168.1.1 dev eth0 proto dhcp\n"
       "172.17.0.0/16 dev docker0 proto kernel scope link src 172.17.0.1 linkdown\n",
       none},
      {"empty listing", "", none},
      {"scope link right after the device", "10.0.0.0/24 dev eth0 scope link\n", none},
      {"proto kernel between device and scope link", "10.0.0.0/24 dev eth0 proto kernel scope link\n",
       "10.0.0.0/24"},
      {"two spaces stand for the middle item", "10.0.0.0/24 dev eth0  scope link\n", "10.0.0.0/24"},
      {"link-local route passed over",
       "169.254.0.0/16 dev eth0 scope link metric 100\n"
       "10.1.0.0/16 dev eth0 proto kernel scope link src 10.1.2.3\n",
       "10.1.0.0/16"},
      {"docker-named devices passed over, bridges not",
       "172.18.0.0/16 dev docker_gwbridge proto kernel scope link src 172.18.0.1\n"
       "172.17.0.0/16 dev docker0 proto kernel scope link src 172.17.0.1\n"
       "172.19.0.0/16 dev br-3f2a proto kernel scope link src 172.19.0.1\n",
       "172.19.0.0/16"},
      {"a device merely containing docker is taken", "10.5.0.0/16 dev mydocker proto kernel scope link\n",
       "10.5.0.0/16"},
      {"two interfaces: the first wins",
       "10.0.1.0/24 dev eth1 proto kernel scope link src 10.0.1.5\n"
       "10.0.0.0/24 dev eth0 proto kernel scope link src 10.0.0.5\n",
       "10.0.1.0/24"},
      {"tab before dev", "10.0.0.0/24\tdev eth0 proto kernel scope link\n", none},
      {"tab after the device", "10.0.0.0/24 dev eth0\tproto kernel scope link\n", none},
      {"tab before scope link", "10.0.0.0/24 dev eth0 proto kernel\tscope link\n", none},
      {"carriage return inside the middle run", "10.0.0.0/24 dev eth0 proto\rkernel scope link\n",
       "10.0.0.0/24"},
      {"CRLF line ends",
       "default via 10.0.0.1 dev eth0\r\n10.0.0.0/24 dev eth0 proto kernel scope link src 10.0.0.5\r\n",
       "10.0.0.0/24"},
      {"carriage return ends the device name", "10.0.0.0/24 dev eth0\r proto kernel scope link\n", none},
      {"form feed and U+2028 inside the middle run",
       "10.0.0.0/24 dev eth0 proto\f\xE2\x80\xA8kernel scope link\n", "10.0.0.0/24"},
      {"the middle run never crosses a line feed", "10.0.0.0/24 dev eth0 proto kernel\n scope link\n", none},
      {"the device never crosses a line feed", "10.0.0.0/24 dev\neth0 proto kernel scope link\n", none},
      {"no trailing line feed", "10.0.0.0/24 dev eth0 proto kernel scope link", "10.0.0.0/24"},
      {"ranges are not checked here", "999.1.1.1/99 dev eth0 proto kernel scope link\n", "999.1.1.1/99"},
      {"the match may start inside a word", "x1.2.3.4.5/24 dev e0 proto kernel scope link\n", "2.3.4.5/24"},
      {"a UTF-8 device name", "10.7.0.0/16 dev \xC3\xA9th0 proto kernel scope link\n", "10.7.0.0/16"},
      {"U+00A0 is not white space here", "10.7.0.0/16 dev eth0\xC2\xA0 proto kernel scope link\n",
       "10.7.0.0/16"},
  };
  for (const auto& c : cases) {
    // The row's name also appears on failures raised inside scan_three_ways(), which can't know
    // the row by itself.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan_three_ways(c.listing), c.subnet);
  }
}

TEST(RouteListing, KeepsTheDeviceAndSourceAddressOfTheMatchingLine) {
  struct Case {
    const char* listing;
    const char* device;
    const char* source;
  };
  const Case cases[] = {
      {"default via 10.0.0.1 dev eth0 proto dhcp src 10.9.9.9\n"
       "10.0.0.0/8 dev eth0 proto kernel scope link src 10.20.30.41 metric 100\n"
       "10.1.0.0/16 dev eth1 proto kernel scope link src 10.1.0.7\n",
       "eth0", "10.20.30.41"},
      {"10.0.0.0/8 dev br0 proto kernel scope link src 10.20.30.41", "br0", "10.20.30.41"},
      {"10.0.0.0/24 dev eth0 proto kernel scope link\n", "eth0", ""},
      {"10.0.0.0/24 dev eth0 proto kernel scope link src fe80::1\n", "eth0", ""},
      {"10.0.0.0/24 dev eth0 proto kernel scope link src 10.0.0.300\n", "eth0", ""},
      {"10.0.0.0/24 dev eth0 proto kernel scope link src\n", "eth0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listing);
    RouteListingScanner scanner;
    scanner.feed(c.listing);
    // The accessors are read only after finish(), since the br0 row has no line feed and its line
    // ends just there. ASSERT stops the test when nothing matched, as device and source would then
    // mean nothing.
    ASSERT_TRUE(scanner.finish());
    EXPECT_EQ(scanner.device(), c.device);
    EXPECT_EQ(scanner.source_address(), c.source);
  }
}

TEST(RouteListing, RejectsBytesThatAreNotUtf8AnywhereInTheListing) {
  const std::string good = "10.0.0.0/24 dev eth0 proto kernel scope link\n";
  // One sample for each way to break UTF-8: a byte that never occurs, an overlong form, a
  // surrogate, a code point above U+10FFFF, a sequence cut short, and a continuation byte without
  // a lead.
  for (const std::string bad : {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"}) {
    SCOPED_TRACE(testing::PrintToString(bad));
    EXPECT_THROW(find_subnet_in_route_listing(bad + "\n" + good), std::runtime_error);
    // Still a failure after the matching line, and when it is the unfinished last line.
    EXPECT_THROW(find_subnet_in_route_listing(good + "x" + bad + "\n"), std::runtime_error);
    // Without a line feed after it, the cut sequence E2 82 is wrong only because the text ends
    // there, so the check has to run at the end of input too.
    EXPECT_THROW(find_subnet_in_route_listing(good + bad), std::runtime_error);
  }
  try {
    // The good line is 45 bytes long with its line feed and fills offsets 0 to 44; "a" and "b"
    // take 45 and 46, so the bad byte is at 47. Offsets count from 0 and lines from 1.
    find_subnet_in_route_listing(good + "ab\xFF\n");
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "routing table listing is not valid UTF-8: byte 0xff at offset 47 (line 2)");
  }
}

// Found by fuzzing: on a long line of route-like text the search rescanned the rest of the
// line from every candidate route, so that a line of 64 KiB took minutes and one of the
// accepted megabyte hours. These finish at once.
TEST(RouteListing, ALongLineOfCandidateRoutesIsSearchedOnce) {
  // Each candidate is 18 bytes, so the line reaches 294,912 bytes and stays under the length
  // limit.
  std::string candidates;
  for (int i = 0; i < 16384; ++i) candidates += "10.1.2.3/24 dev a ";
  // "scope link" stands ahead of every candidate, so none can match and each one would invite a
  // fruitless search to the end of the line.
  EXPECT_EQ(find_subnet_in_route_listing(" scope link " + candidates + "\n"), std::nullopt);
  EXPECT_EQ(find_subnet_in_route_listing(candidates + "\n" + candidates + "scope link\n"), "10.1.2.3/24");
}

TEST(RouteListing, BoundsTheLengthOfALine) {
  RouteListingScanner scanner;
  // Sixteen of these blocks make 1,048,576 bytes and the seventeenth goes beyond that. No block
  // holds a line feed, so all of it counts as one line, and the exception must come from feed()
  // without waiting for finish().
  const std::string block(64 * 1024, 'a');
  EXPECT_THROW(
      {
        for (int i = 0; i < 17; ++i) scanner.feed(block);
      },
      std::runtime_error);
}

// ------------------------------------------------------------------------ `ip route`

// A directory holding a stand-in `ip` program written as a shell script.
class FakeIp {
 public:
  // The temporary stream is closed at the end of its statement, so the script is complete on disk
  // before chmod makes it executable and a test runs it. Unless the body calls exit, the script
  // ends with the status of its last command.
  explicit FakeIp(const std::string& script_body) : dir_("fake-ip") {
    const std::string program = dir_ / "ip";
    std::ofstream(program) << "#!/bin/sh\n" << script_body << "\n";
    ::chmod(program.c_str(), 0755);
  }
  std::string dir() const { return dir_.path(); }

 private:
  edge_test::TempDir dir_;
};

struct RunResult {
  std::optional<std::string> subnet;
  std::string printed;
};

// The capture has to exist before the call, so that an error line printed during it is caught. The
// search path is passed as an argument, which leaves the PATH of the test process alone.
RunResult run_iproute2(const std::string& search_path) {
  StdoutCapture capture;
  auto subnet = services::utils::get_local_subnet_iproute2(search_path);
  return {subnet, capture.text()};
}

TEST(IpRoute, ReadsTheListingOfTheProgramFoundOnTheSearchPath) {
  // The arguments must be exactly "route"; anything else makes the stand-in fail.
  FakeIp ip("[ \"$#\" = 1 ] && [ \"$1\" = route ] || exit 9\ncat '" +
            (fixture_dir() / "default_docker_eth0.txt").string() + "'");
  // Relative and empty entries are skipped, and the first directory holding `ip` wins.
  const auto r = run_iproute2("relative/dir::" + ip.dir() + ":/usr/sbin:/usr/bin");
  EXPECT_EQ(r.subnet, "192.168.1.0/24");
  EXPECT_EQ(r.printed, "");
}

TEST(IpRoute, GivesTheOwnAddressFromSrcOrElseFromTheInterface) {
  // The route's src; without one, the address of the interface it names (loopback here).
  FakeIp with_src("echo '10.0.0.0/8 dev eth0 proto kernel scope link src 10.20.30.41'");
  EXPECT_EQ(services::utils::find_local_subnet_iproute2(with_src.dir()),
            services::utils::LocalSubnet("10.0.0.0/8", "10.20.30.41"));
  // The first line is passed over for its "scope host"; the second matches with "x" as its middle
  // item and has no src, so the address must be looked up on lo.
  FakeIp without_src(
      "echo '127.0.0.0/8 dev lo proto kernel scope host'; echo '127.0.0.0/8 dev lo x scope link'");
  EXPECT_EQ(services::utils::find_local_subnet_iproute2(without_src.dir()),
            services::utils::LocalSubnet("127.0.0.0/8", "127.0.0.1"));
  // An interface that doesn't exist costs only the address: the subnet is still returned, with an
  // empty string beside it.
  FakeIp no_such_device("echo '10.0.0.0/8 dev nosuchif0 proto kernel scope link'");
  EXPECT_EQ(services::utils::find_local_subnet_iproute2(no_such_device.dir()),
            services::utils::LocalSubnet("10.0.0.0/8", ""));
}

TEST(IpRoute, ReadsALongListingToItsEnd) {
  // Several pipe buffers of routes ahead of the interface route, and a failing exit status
  // after it: the status is checked only once the whole listing was read.
  FakeIp ip(
      "i=0; while [ $i -lt 3000 ]; do echo \"10.$((i / 250)).$((i % 250)).0/24 via 10.0.0.1 dev eth0 proto "
      "static\"; "
      "i=$((i + 1)); done\n"
      "echo '10.99.0.0/16 dev eth0 proto kernel scope link src 10.99.0.7'\n"
      "i=0; while [ $i -lt 3000 ]; do echo \"10.200.$((i % 250)).0/24 via 10.0.0.1 dev eth0\"; i=$((i + 1)); "
      "done\n");
  // No route in either loop has "scope link", so only the line between them can match. A reader
  // that stopped at the match would close the pipe while the script still had 3000 lines to write,
  // and SIGPIPE could then end the script and turn a found subnet into a failure.
  EXPECT_EQ(run_iproute2(ip.dir()).subnet, "10.99.0.0/16");
}

TEST(IpRoute, EachFailureGivesOneLineAndNoSubnet) {
  struct Case {
    const char* name;
    const char* script;  // nullptr: no `ip` at all
    const char* message;
  };
  // The "exit status" and "not UTF-8" scripts print a good route first, so these rows also show
  // that a match already found is dropped when the run fails afterwards.
  const Case cases[] = {
      {"missing program", nullptr,
       "Error retrieving subnet: program \"ip\" not found in the executable search path"},
      {"exit status", "echo '10.0.0.0/24 dev eth0 proto kernel scope link'; exit 3",
       "Error retrieving subnet: \"ip route\" ended with exit status 3"},
      {"killed", "kill -9 $$", "Error retrieving subnet: \"ip route\" was ended by signal 9 (SIGKILL)"},
      {"not UTF-8", "printf '10.0.0.0/24 dev eth0 proto kernel scope link\\n\\377\\n'",
       "Error retrieving subnet: routing table listing is not valid UTF-8: byte 0xff at offset 45 (line 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both holders are declared outside the branches so that the directory in use outlives the run
    // below; just one of them is filled for each row.
    std::optional<FakeIp> ip;
    std::optional<edge_test::TempDir> empty;
    std::string search_path;
    if (c.script) {
      ip.emplace(c.script);
      search_path = ip->dir();
    } else {
      // emplace() returns the new TempDir, whose path is a real directory without an `ip` in it,
      // so the search itself comes up empty.
      search_path = empty.emplace("empty-path").path();
    }
    const auto r = run_iproute2(search_path);
    EXPECT_EQ(r.subnet, std::nullopt);
    // rfind() with position 0 can match only at the start, which makes this a prefix test; the
    // line may go on after the expected text.
    EXPECT_EQ(r.printed.rfind(c.message, 0), 0u) << r.printed;
    EXPECT_EQ(std::count(r.printed.begin(), r.printed.end(), '\n'), 1) << r.printed;
  }
}

// Finding nothing is a normal outcome: the subnet is nullopt as in the failure cases, and only the
// missing error line tells the two apart.
TEST(IpRoute, NoMatchingLineGivesNoSubnetAndNoLine) {
  FakeIp ip("echo 'default via 10.0.0.1 dev eth0'; echo '172.17.0.0/16 dev docker0 proto kernel scope link'");
  const auto r = run_iproute2(ip.dir());
  EXPECT_EQ(r.subnet, std::nullopt);
  EXPECT_EQ(r.printed, "");
}

// ------------------------------------------------------------------ Windows variant

TEST(WindowsVariant, BuildsASlash24FromTheLocalAddress) {
  using services::utils::subnet_from_local_address;
  const std::optional<std::string> none;
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"192.168.5.23", "192.168.5.0/24"},
      {"10.20.30.41", "10.20.30.0/24"},
      {"16.9.1.2", "16.9.1.0/24"},
      {"169.254.10.20", none},
      {"169.1.2.3", none},
      {"127.0.0.1", none},
      {"127.1.2.3", none},
      {"", none},
      {"10.20", none},
  };
  for (const auto& [address, subnet] : cases) {
    EXPECT_EQ(subnet_from_local_address(address), subnet) << address;
  }
}

TEST(WindowsVariant, ConnectsAUdpSocketWithoutSending) {
  // Loopback only: the local address is then 127.0.0.1, which gives no subnet and no line.
  StdoutCapture capture;
  // Connecting a UDP socket sends no datagram; it only makes the system choose the route and the
  // local address, so the test needs no listener on the other side.
  EXPECT_EQ(services::utils::get_local_subnet_windows("127.0.0.1"), std::nullopt);
  EXPECT_EQ(services::utils::get_local_subnet_windows("127.45.0.9"), std::nullopt);
  // One capture spans both calls, so neither of them may print.
  EXPECT_EQ(capture.text(), "");
}

TEST(WindowsVariant, ABadOutboundAddressGivesOneLine) {
  StdoutCapture capture;
  EXPECT_EQ(services::utils::get_local_subnet_windows("not-an-address"), std::nullopt);
  const std::string printed = capture.text();
  // Only the prefix is compared, since the reason after it is left open; "(Windows)" sets this
  // message apart from that of the `ip route` variant.
  EXPECT_EQ(printed.rfind("Error retrieving subnet (Windows): ", 0), 0u) << printed;
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
}

}  // namespace
