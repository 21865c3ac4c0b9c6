// Prints what subnet discovery finds in the network namespace it runs in: the subnet text,
// or "none". With "--windows <address>", the Windows variant aimed at that address.
#include <cstdio>
#include <cstring>

#include "services/utils/utils.hpp"

int main(int argc, char** argv) {
  std::optional<std::string> subnet;
  if (argc == 3 && std::strcmp(argv[1], "--windows") == 0) {
    subnet = services::utils::get_local_subnet_windows(argv[2]);
  } else if (argc == 1) {
    subnet = services::utils::get_local_subnet();
  } else {
    std::fprintf(stderr, "usage: %s [--windows <outbound address>]\n", argv[0]);
    return 2;
  }
  std::printf("%s\n", subnet ? subnet->c_str() : "none");
  return 0;
}
