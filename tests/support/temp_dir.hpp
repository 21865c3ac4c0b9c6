#pragma once
// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
// Header-only, so that the tests of the readers and the benchmarks use it without the rest of
// the test support.
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace edge_test {

class TempDir {
 public:
  // `tag` (letters, digits, '-') goes into the directory's name: edge-<tag>-XXXXXX.
  explicit TempDir(std::string_view tag = "test") {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/edge-" + std::string(tag) + "-XXXXXX";
    if (!::mkdtemp(templ.data()))
      throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace edge_test
