// Local subnet discovery: the routing-table listing of `ip route`, and the outbound local
// address for Windows.
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/regex.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <locale>
#include <stdexcept>
#include <system_error>

#include "core/console.hpp"
#include "services/utils/utils.hpp"

extern char** environ;

namespace services::utils {
namespace {

const boost::regex& route_pattern() {
  // Lines are searched one at a time, so "." may match every character (mod_s): a carriage
  // return or form feed inside a line is then an ordinary character, and no match can reach
  // past the line feed that ends the line. The classic locale keeps \d and \s to ASCII.
  static const boost::regex PATTERN = [] {
    boost::regex re;
    re.imbue(std::locale::classic());
    re.assign(R"((\d{1,3}(?:\.\d{1,3}){3}/\d{1,2}) dev (?!docker)([^\s]+) .* scope link)",
              boost::regex::perl | boost::regex::mod_s);
    return re;
  }();
  return PATTERN;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one
// (overlong forms, surrogates and code points above U+10FFFF included).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

std::string hex_byte(unsigned char b) {
  static constexpr char HEX_DIGITS[] = "0123456789abcdef";
  return std::string("0x") + HEX_DIGITS[b >> 4] + HEX_DIGITS[b & 0xF];
}

std::string default_search_path() {
  const std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
  if (n == 0) return "/bin:/usr/bin";
  std::string value(n, '\0');
  ::confstr(_CS_PATH, value.data(), n);
  value.resize(n - 1);
  return value;
}

// The first executable regular file called `name` in the absolute directories of
// `search_path`.
std::optional<std::string> find_program(std::string_view name, std::string_view search_path) {
  std::size_t start = 0;
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    const std::string_view dir = search_path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate.push_back('/');
    candidate.append(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

class FileActions {
 public:
  FileActions() {
    if (int rc = ::posix_spawn_file_actions_init(&fa_)) throw_errno(rc, "posix_spawn_file_actions_init");
  }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() {
    if (int rc = ::posix_spawnattr_init(&attr_)) throw_errno(rc, "posix_spawnattr_init");
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Waits for the child and returns its wait status; a failure of waitpid itself throws.
int wait_for_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw_errno(errno, "waiting for \"ip route\"");
  }
  return status;
}

// The first IPv4 address of interface `device`, one inside `cidr` when it has such; empty
// when the interface has none (or is gone).
std::string interface_address(const std::string& device, const std::string& cidr) {
  ifaddrs* list = nullptr;
  if (device.empty() || ::getifaddrs(&list) != 0) return {};
  std::optional<Ipv4Network> net;
  try {
    net = parse_ipv4_network(cidr);
  } catch (const std::exception&) {
  }
  std::optional<std::uint32_t> first, inside;
  for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET || device != ifa->ifa_name) continue;
    const std::uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr);
    if (!first) first = a;
    if (!inside && net && net->contains(a)) inside = a;
  }
  ::freeifaddrs(list);
  const std::optional<std::uint32_t> chosen = inside ? inside : first;
  return chosen ? boost::asio::ip::address_v4(*chosen).to_string() : std::string();
}

std::optional<LocalSubnet> read_subnet_from_ip_route(const std::optional<std::string>& search_path) {
  std::string path;
  if (search_path) {
    path = *search_path;
  } else if (const char* env = std::getenv("PATH")) {
    path = env;
  } else {
    path = default_search_path();
  }
  const std::optional<std::string> program = find_program("ip", path);
  if (!program) {
    throw std::runtime_error("program \"ip\" not found in the executable search path \"" + path + "\"");
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "creating a pipe for \"ip route\"");
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);

  FileActions actions;
  if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO)) {
    throw_errno(rc, "posix_spawn_file_actions_adddup2");
  }
  if (int rc = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0)) {
    throw_errno(rc, "posix_spawn_file_actions_addopen");
  }
  // The child starts with no blocked signals and the default action for SIGPIPE, whatever
  // this process's threads block or ignore.
  SpawnAttributes attributes;
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigmask(attributes.get(), &empty);
  ::posix_spawnattr_setsigdefault(attributes.get(), &defaults);
  ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string arg0 = "ip", arg1 = "route";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  if (int rc = ::posix_spawn(&pid, program->c_str(), actions.get(), attributes.get(), argv, environ)) {
    throw_errno(rc, "starting " + *program);
  }
  write_end.reset();

  // Read to the end even after a bad byte, so that the child is never cut off by a closed
  // pipe and its exit status is reported first, as the more telling failure.
  RouteListingScanner scanner;
  std::exception_ptr listing_error;
  std::exception_ptr read_error;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      read_error = std::make_exception_ptr(
          std::system_error(errno, std::generic_category(), "reading the output of \"ip route\""));
      break;
    }
    if (listing_error) continue;
    try {
      scanner.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    } catch (...) {
      listing_error = std::current_exception();
    }
  }
  read_end.reset();
  const int status = wait_for_child(pid);
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = ::sigabbrev_np(sig);
    throw std::runtime_error("\"ip route\" was ended by signal " + std::to_string(sig) +
                             (name ? std::string(" (SIG") + name + ")" : std::string()));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    throw std::runtime_error("\"ip route\" ended with exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (read_error) std::rethrow_exception(read_error);
  if (listing_error) std::rethrow_exception(listing_error);
  std::optional<std::string> subnet = scanner.finish();
  if (!subnet) return std::nullopt;
  std::string own = scanner.source_address();
  if (own.empty()) own = interface_address(scanner.device(), *subnet);
  return LocalSubnet(std::move(*subnet), std::move(own));
}

// The address after the line's "src" item, when it is a dotted-decimal IPv4 address.
std::string source_item(std::string_view line) {
  constexpr std::string_view SRC_TEXT = " src ";
  for (std::size_t at = line.find(SRC_TEXT); at != std::string_view::npos; at = line.find(SRC_TEXT, at + 1)) {
    std::string_view rest = line.substr(at + SRC_TEXT.size());
    const std::size_t end = rest.find_first_of(" \t\r\v\f");
    rest = rest.substr(0, end);
    if (parse_ipv4_address(rest)) return std::string(rest);
  }
  return {};
}

}  // namespace

void RouteListingScanner::feed(std::string_view chunk) {
  while (!chunk.empty()) {
    const std::size_t lf = chunk.find('\n');
    const std::string_view piece = chunk.substr(0, lf);
    if (partial_.size() + piece.size() > MAX_LINE_BYTES) {
      throw std::runtime_error("routing table line " + std::to_string(line_number_ + 1) + " is longer than " +
                               std::to_string(MAX_LINE_BYTES) + " bytes");
    }
    if (lf == std::string_view::npos) {
      partial_.append(piece);
      return;
    }
    if (partial_.empty()) {
      take_line(piece);
    } else {
      partial_.append(piece);
      take_line(partial_);
      partial_.clear();
    }
    chunk.remove_prefix(lf + 1);
  }
}

std::optional<std::string> RouteListingScanner::finish() {
  if (!partial_.empty()) {
    take_line(partial_);
    partial_.clear();
  }
  return subnet_;
}

void RouteListingScanner::take_line(std::string_view line) {
  ++line_number_;
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t len = utf8_sequence_length(line, i);
    if (len == 0) {
      throw std::runtime_error("routing table listing is not valid UTF-8: byte " +
                               hex_byte(static_cast<unsigned char>(line[i])) + " at offset " +
                               std::to_string(offset_ + i) + " (line " + std::to_string(line_number_) + ")");
    }
    i += len;
  }
  if (!subnet_) {
    // Every match ends with a " scope link", so the search need not look past the line's
    // last one (nor at a line without one). That also keeps it linear: on a long line of
    // route-like text with no " scope link" after it, each candidate would scan the rest of
    // the line again, and a line of a megabyte would take hours.
    constexpr std::string_view END_TEXT = " scope link";
    const std::size_t last = line.rfind(END_TEXT);
    if (last != std::string_view::npos) {
      const std::string_view searched = line.substr(0, last + END_TEXT.size());
      boost::match_results<std::string_view::const_iterator> m;
      if (boost::regex_search(searched.begin(), searched.end(), m, route_pattern())) {
        subnet_ = m[1].str();
        device_ = m[2].str();
        source_address_ = source_item(line);
      }
    }
  }
  offset_ += line.size() + 1;
}

std::optional<std::string> find_subnet_in_route_listing(std::string_view listing) {
  RouteListingScanner scanner;
  scanner.feed(listing);
  return scanner.finish();
}

std::optional<LocalSubnet> find_local_subnet_iproute2(const std::optional<std::string>& search_path) {
  try {
    return read_subnet_from_ip_route(search_path);
  } catch (const std::exception& e) {
    core::print_line(std::string("Error retrieving subnet: ") + e.what());
    return std::nullopt;
  }
}

std::optional<std::string> get_local_subnet_iproute2(const std::optional<std::string>& search_path) {
  std::optional<LocalSubnet> found = find_local_subnet_iproute2(search_path);
  if (!found) return std::nullopt;
  return std::move(found->cidr);
}

std::optional<std::string> subnet_from_local_address(std::string_view local_address) {
  if (local_address.empty() || local_address.starts_with("127.") || local_address.starts_with("169.")) {
    return std::nullopt;
  }
  std::size_t dot = std::string_view::npos;
  for (int k = 0; k < 3; ++k) {
    dot = local_address.find('.', dot == std::string_view::npos ? 0 : dot + 1);
    if (dot == std::string_view::npos) return std::nullopt;
  }
  return std::string(local_address.substr(0, dot)) + ".0/24";
}

std::optional<std::string> get_local_subnet_windows(std::string_view outbound_address) {
  namespace ip = boost::asio::ip;
  const auto failed = [](const std::string& why) {
    core::print_line("Error retrieving subnet (Windows): " + why);
    return std::nullopt;
  };
  boost::system::error_code ec;
  const ip::address_v4 target = ip::make_address_v4(std::string(outbound_address), ec);
  if (ec) return failed("\"" + std::string(outbound_address) + "\" is not an IPv4 address");
  const std::string destination = target.to_string() + ":80";

  boost::asio::io_context io;
  ip::udp::socket socket(io);  // closed on every way out
  if (socket.open(ip::udp::v4(), ec); ec) return failed("cannot open a UDP socket: " + ec.message());
  // Connecting a UDP socket only selects the route and the local address; no datagram
  // leaves the computer.
  if (socket.connect(ip::udp::endpoint(target, 80), ec); ec) {
    return failed("no route to " + destination + ": " + ec.message());
  }
  const ip::udp::endpoint local = socket.local_endpoint(ec);
  if (ec) return failed("no local address for " + destination + ": " + ec.message());
  return subnet_from_local_address(local.address().to_string());
}

std::optional<std::string> get_local_subnet() {
#ifdef _WIN32
  return get_local_subnet_windows();
#else
  return get_local_subnet_iproute2();
#endif
}

std::optional<LocalSubnet> find_local_subnet() {
#ifdef _WIN32
  // The Windows guess is always a /24, which is never narrowed.
  std::optional<std::string> subnet = get_local_subnet_windows();
  if (!subnet) return std::nullopt;
  return LocalSubnet(std::move(*subnet));
#else
  return find_local_subnet_iproute2();
#endif
}

}  // namespace services::utils
