// The launcher shipped under the executable name Grafana runs (see host/serve/bundled_launch.h).
// Linked statically, it needs nothing from the host but the kernel, so the plugin folder starts
// on any Linux system whatever its C library. It only finds its own folder and hands the
// process over to the loader carried there; whatever the program does after that (handshake,
// exit status, signals) is the program's own, as this process becomes the program.
//
// TARNVIK_BUNDLE_PROGRAM and TARNVIK_BUNDLE_LOADER name the program and its loader in "lib",
// TARNVIK_BUNDLE_ARCH_DIR the folder in "lib" that holds this architecture's libraries; the
// build sets them. The folder may carry other architectures beside this one: a launcher
// only ever starts its own.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/serve/bundled_launch.h"

namespace {

[[noreturn]] void fail(const char* argv0, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", argv0, what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnvik::serve;
  const char* argv0 = argc > 0 ? argv[0] : TARNVIK_BUNDLE_PROGRAM;

  std::string self(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= self.size()) {
    fail(argv0, std::string("cannot find the plugin folder: readlink /proc/self/exe: ") +
                    (n < 0 ? std::strerror(errno) : "path too long"));
  }
  self.resize(static_cast<std::size_t>(n));
  const std::string bundle = self.substr(0, self.rfind('/') + 1) + kBundleLibDir;
  const std::string lib = bundle + "/" + TARNVIK_BUNDLE_ARCH_DIR;
  const std::string loader = bundle + "/" + TARNVIK_BUNDLE_LOADER;
  const std::string program = bundle + "/" + TARNVIK_BUNDLE_PROGRAM;

  if (setenv(kLauncherPathVariable, self.c_str(), 1) != 0) {
    fail(argv0, std::string("cannot set ") + kLauncherPathVariable + ": " + std::strerror(errno));
  }
  // --inhibit-cache keeps the host's /etc/ld.so.cache out of the search; --library-path
  // also replaces LD_LIBRARY_PATH, for the libraries the program opens later too.
  std::vector<const char*> args = {loader.c_str(),   "--argv0",   argv0,          "--inhibit-cache",
                                   "--library-path", lib.c_str(), program.c_str()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv(loader.c_str(), const_cast<char* const*>(args.data()));
  fail(argv0, "cannot start " + loader + ": " + std::strerror(errno));
}
