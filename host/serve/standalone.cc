/*
 * Serves the plugin on a TCP address for a developer. RunStandalone leaves the address in a file
 * in the plugin directory, runs the kill step when started from a debug build, then starts the
 * server and blocks until it ends. The kill step reads the executable's name from plugin.json,
 * asks pgrep for matching processes and kills them one by one. It reaches commands, clock and
 * output through KillStepIO, so the same steps can run against substitutes.
 */
#include "host/serve/standalone.h"

#include <fcntl.h>
#include <simdjson.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/serve/host_log.h"
#include "host/serve/reflection.h"

extern char** environ;

namespace tarnvik::serve {

namespace {

constexpr std::string_view kAddressFile = "standalone.txt";

std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return std::move(content).str();
}

// The words carry their article because they go straight into "is a number, not a string". The
// default covers simdjson's number types.
std::string_view kindOf(const simdjson::dom::element& value) {
  switch (value.type()) {
    case simdjson::dom::element_type::NULL_VALUE:
      return "null";
    case simdjson::dom::element_type::BOOL:
      return "a boolean";
    case simdjson::dom::element_type::ARRAY:
      return "an array";
    case simdjson::dom::element_type::OBJECT:
      return "an object";
    case simdjson::dom::element_type::STRING:
      return "a string";
    default:
      return "a number";
  }
}

// The member "executable" of plugin.json: its text, or the text to report.
struct Executable {
  bool found = false;
  std::optional<std::string> name;  // absent: the member is not a string
  std::string_view kind;
};

// std::nullopt when the manifest cannot be read or is not a JSON object.
std::optional<Executable> readManifest(const std::filesystem::path& path) {
  const auto content = readFile(path);
  if (!content) return std::nullopt;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  simdjson::dom::object object;
  if (parser.parse(simdjson::padded_string(*content)).get(doc) || doc.get_object().get(object)) {
    return std::nullopt;
  }
  Executable exe;
  for (const auto field : object) {  // of a repeated member the last counts
    if (field.key != "executable") continue;
    exe.found = true;
    exe.kind = kindOf(field.value);
    std::string_view text;
    if (field.value.get_string().get(text)) {
      // Drops the text of an earlier duplicate: {"executable":"a","executable":5} ends as found,
      // without a name, and of kind "a number".
      exe.name.reset();
    } else {
      // The view points into the parser's memory, which ends with this function, so the text is
      // copied.
      exe.name = std::string(text);
    }
  }
  return exe;
}

std::optional<long long> decimal(std::string_view word) {
  // from_chars takes no plus sign, so one is removed first. The whole word must be a number that
  // fits: "+42" gives 42, while "42x" and an empty word give nullopt.
  if (word.starts_with('+')) word.remove_prefix(1);
  long long value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size() || word.empty()) return std::nullopt;
  return value;
}

}  // namespace

bool WriteAddressFile(const std::string& pluginDir, std::string_view address) {
  const std::string path = (std::filesystem::path(pluginDir) / kAddressFile).string();
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, address);
  // close runs whether or not the write succeeded, and its result counts because some file systems
  // report a failed write only then.
  return close(fd) == 0 && written;
}

std::string ListenAddress(std::string_view address) {
  // ":6000" becomes "[::]:6000", every interface; "localhost:6000" stays as it is.
  if (address.starts_with(':')) return "[::]" + std::string(address);
  return std::string(address);
}

Result<StandaloneServer> StartStandaloneServer(std::string_view address,
                                               protocol::CallRouter& router, Logger& log) {
  log.Log(
      LogLevel::kDebug, "Standalone plugin server",
      {{"capabilities", std::vector<std::string>{"diagnostics", "resources", "data", "stream"}}});
  protocol::PluginServerOptions options;
  // Only the four plugin services: no reflection, even where the process offers it elsewhere.
  options.builderOptions.push_back(ReflectionOption(false));
  auto started = protocol::StartPluginServer(ListenAddress(address), router, std::move(options));
  if (!started || started->port == 0) {
    return Fail("listen tcp " + std::string(address) + ": cannot listen");
  }
  return started;
}

Result<void> RunStandalone(const RunOptions& options, protocol::CallRouter& router, Logger& log) {
  if (options.address.empty()) return Fail("standalone address must be specified");
  WriteAddressFile(options.pluginDir, options.address);  // serving matters more than the file
  // Has to come before the server starts, since a copy left running could still hold the address.
  if (options.debugger) KillRunningCopies(options.pluginDir);
  auto started = StartStandaloneServer(options.address, router, log);
  if (!started) return std::unexpected(started.error());
  started->server->Wait();
  log.Log(LogLevel::kDebug, "Plugin server exited", {});
  return {};
}

// ---- kill step ----

Result<std::string> RunCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("exec: no command");
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pipe ends close on exec. The child keeps only the copy dup2 makes as its standard output,
  // which does not inherit that flag.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must go before reading: while it is open, read never reports the end of
  // the output.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return Fail("exec: \"" + argv[0] + "\": " + std::strerror(spawned));
  }
  std::string output;
  char buf[4096];
  // All output is read before waiting, because a child with more to write than the pipe holds
  // would block and never exit.
  for (;;) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(std::string("wait: ") + std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  if (WIFEXITED(status)) return Fail("exit status " + std::to_string(WEXITSTATUS(status)));
  return Fail(std::string("signal: ") + strsignal(WTERMSIG(status)));
}

std::string DatedLine(std::chrono::system_clock::time_point when, std::string_view text) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line += text;
  line += '\n';
  return line;
}

void KillRunningCopies(const std::string& pluginDir, const KillStepIO& io) {
  const auto manifest = readManifest(std::filesystem::path(pluginDir) / "plugin.json");
  if (!manifest) return;
  if (!manifest->found) {
    io.out("missing executable form plugin.json");
    return;
  }
  if (!manifest->name) {
    io.out("Error finding processes \"executable\" in plugin.json is " +
           std::string(manifest->kind) + ", not a string\n");
    return;
  }
  const auto found = io.run({"pgrep", *manifest->name});
  // pgrep exits with 1 when nothing matches, so with a runner like RunCommand, which fails on a
  // non-zero status, this branch also covers having nothing to kill.
  if (!found) {
    io.out("error running pgrep");
    return;
  }
  std::istringstream words(*found);
  std::string word;
  while (words >> word) {
    const auto pid = decimal(word);
    if (!pid) continue;
    io.err(DatedLine(io.now(), "Killing process: " + std::to_string(*pid)));
    // A failed kill, such as for a process that has ended meanwhile, is reported and the loop goes
    // on with the next one.
    if (auto killed = io.run({"kill", "-9", std::to_string(*pid)}); !killed) {
      io.err(DatedLine(io.now(), "Error: " + killed.error().message));
    }
  }
}

void KillRunningCopies(const std::string& pluginDir) {
  // Only the two outputs are set here; run and now keep the values KillStepIO gives them.
  KillStepIO io;
  io.out = [](std::string_view text) { WriteAll(STDOUT_FILENO, text); };
  io.err = [](std::string_view text) { WriteAll(STDERR_FILENO, text); };
  KillRunningCopies(pluginDir, io);
}

}  // namespace tarnvik::serve
