#pragma once
// For fuzz targets whose code under test prints console lines for nearly every input: standard
// output goes to /dev/null (libFuzzer reports on standard error).
#include <fcntl.h>
#include <unistd.h>

namespace edge_fuzz {

inline void quiet_stdout() {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) ::dup2(null, STDOUT_FILENO);
}

}  // namespace edge_fuzz
