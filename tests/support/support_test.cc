// The shared test support: what the other tests rely on without checking it themselves
// (directories really go away, children really end, no descriptor leaks into a child).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "tests/support/child_process.h"
#include "tests/support/node_servers.h"
#include "tests/support/temp_dir.h"

namespace tarnvik::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ADD_FAILURE records the start error without leaving the function, so the child's own message is
// in the log before value() throws.
ChildProcess start(ChildOptions options) {
  auto child = ChildProcess::Start(std::move(options));
  if (!child) ADD_FAILURE() << child.error().message;
  return std::move(child).value();  // throws, failing the test, when it did not start
}

// Runs the script through /bin/sh, so a test can state a child's whole behaviour in one line; the
// streams and the environment keep their defaults until the caller changes them.
ChildOptions shell(const std::string& script) {
  ChildOptions options;
  options.argv = {"/bin/sh", "-c", script};
  return options;
}

// Signal 0 delivers nothing and only checks that the process exists. It succeeds for a zombie too,
// so a false result means the process has been waited for as well as ended.
bool alive(pid_t pid) { return kill(pid, 0) == 0; }

// Two objects with the same prefix must get different directories, and the block ends their lives
// so that the removal can be checked from outside.
TEST(TempDirTest, PrivateFreshAndRemovedWithItsContents) {
  fs::path kept;
  {
    const TempDir a("support-test");
    const TempDir b("support-test");
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    EXPECT_NE(a.path(), b.path());
    struct stat st {};
    ASSERT_EQ(stat(a.path().c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits as well as the permissions, so the mode must be
    // exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Nested content makes the removal recursive: a plain rmdir would fail on a directory that is
    // not empty.
    fs::create_directories(a.file("sub/deeper"));
    std::ofstream(a.file("sub/deeper/f")) << "x";
    // Copied out, because the object and its path are gone when the check below runs.
    kept = a.path();
  }
  EXPECT_FALSE(fs::exists(kept));

  // mkdtemp makes only the last component, so a missing parent leaves the object not ok instead of
  // creating the parent.
  const TempDir nowhere("x", "/nonexistent-parent");
  EXPECT_FALSE(nowhere.ok());
}

TEST(ChildProcessTest, StreamsEnvironmentAndExitCode) {
  const TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::ofstream(dir.file("in")) << "from a file\n";
  // These change the test process's own environment, which is what a child gets when its options
  // name none; the end of the test takes them out again for the tests that follow.
  setenv("SUPPORT_TEST_DROPPED", "still here", 1);
  setenv("SUPPORT_TEST_REPLACED", "old", 1);

  struct Case {
    const char* name;
    ChildOptions options;
    std::string wantOut;
    int wantCode;
  };
  // The form ${NAME-unset} prints "unset" only for a variable that is absent, not for one that is
  // empty, so it tells a dropped variable from a blanked one.
  ChildOptions env = shell(
      "echo \"${SUPPORT_TEST_DROPPED-unset}|$SUPPORT_TEST_REPLACED|$SUPPORT_TEST_NEW\"; exit 3");
  env.env = EnvironmentWith({{"SUPPORT_TEST_REPLACED", "new"}, {"SUPPORT_TEST_NEW", "added"}},
                            [](std::string_view name) { return name == "SUPPORT_TEST_DROPPED"; });
  ChildOptions merged = shell("echo out; echo err >&2");
  merged.err = Redirect::ToStdout();
  ChildOptions fromFile = shell("cat");
  fromFile.in = Redirect::File(dir.file("in"));
  ChildOptions inherited = shell("echo \"${SUPPORT_TEST_DROPPED-unset}\"");
  // $$ is the shell's own process id, so the shell kills itself and has no exit code to report;
  // Wait gives -1 for that.
  ChildOptions killed = shell("kill -9 $$");
  Case cases[] = {
      {"environment edited, exit code kept", std::move(env), "unset|new|added\n", 3},
      {"stderr onto stdout", std::move(merged), "out\nerr\n", 0},
      {"stdin from a file", std::move(fromFile), "from a file\n", 0},
      {"environment inherited by default", std::move(inherited), "still here\n", 0},
      {"ended by a signal", std::move(killed), "", -1},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess child = start(std::move(c.options));
    // The output is read to its end before Wait, so a child cannot block on a full pipe while the
    // test waits for it to exit.
    EXPECT_EQ(child.ReadAll(), c.wantOut);
    EXPECT_EQ(child.Wait(), c.wantCode);
  }
  unsetenv("SUPPORT_TEST_DROPPED");
  unsetenv("SUPPORT_TEST_REPLACED");
}

TEST(ChildProcessTest, ReadLineKeepsWhatFollowsAndFailsOnSilenceOrEnd) {
  // The last word has no newline: two lines can be read, then the output ends in the middle of a
  // line.
  ChildProcess child = start(shell("printf 'one\\ntwo\\nthree'"));
  EXPECT_EQ(child.ReadLine(10s).value_or("?"), "one");
  EXPECT_EQ(child.ReadLine(10s).value_or("?"), "two");
  const auto partial = child.ReadLine(10s);
  ASSERT_FALSE(partial.has_value());
  EXPECT_EQ(partial.error().message, "the output ended before a line");
  // The failed ReadLine consumed nothing; the unfinished text is still there for ReadAll.
  EXPECT_EQ(child.ReadAll(), "three");

  // A child that keeps quiet until its stdin closes.
  ChildProcess quiet = start(shell("cat >/dev/null; echo late"));
  // cat holds the shell until its stdin closes, so nothing can arrive within the 100 ms. The
  // time-out must leave the child usable, as the later reads show.
  const auto none = quiet.ReadLine(100ms);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "no line within 100 ms");
  // No value means still running; WaitFor gives up without ending the child.
  EXPECT_FALSE(quiet.WaitFor(50ms).has_value());
  quiet.CloseStdin();
  EXPECT_EQ(quiet.ReadLine(10s).value_or("?"), "late");
  EXPECT_EQ(quiet.WaitFor(10s), 0);
}

TEST(ChildProcessTest, DestructionEndsAChildThatIgnoresItsStdin) {
  pid_t pid = -1;
  {
    // exec puts sleep in the shell's place, so pid() is the sleeping process itself and no
    // grandchild survives. sleep does not read stdin, so closing that alone would leave it running
    // for a minute.
    ChildProcess child = start(shell("exec sleep 60"));
    pid = child.pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(alive(pid));
    ChildProcess moved = std::move(child);  // the moved-from object ends nothing
    EXPECT_TRUE(alive(pid));
  }
  // Waited for, so not even a zombie remains.
  const int signalled = kill(pid, 0);
  // Saved at once, since the expectations below may run library code that changes errno.
  const int error = errno;
  EXPECT_EQ(signalled, -1);
  EXPECT_EQ(error, ESRCH);
}

TEST(ChildProcessTest, InheritsNoDescriptorAboveStderr) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // without O_CLOEXEC: exec alone would pass it on
  // A fixed high number lets the child's script name the descriptor. A dup2 copy never has
  // close-on-exec set, so only closing it on the child's side can make the test print "closed".
  ASSERT_EQ(dup2(fds[0], 50), 50);
  ChildProcess child = start(shell("test -e /proc/self/fd/50 && echo open || echo closed"));
  EXPECT_EQ(child.ReadAll(), "closed\n");
  EXPECT_EQ(child.Wait(), 0);
  close(50);
  close(fds[0]);
  close(fds[1]);
}

TEST(ChildProcessTest, StartFailures) {
  struct Case {
    const char* name;
    ChildOptions options;
    // Only the beginning is compared, because the messages about programs that cannot be started
    // go on with a reason from the system.
    std::string wantPrefix;
  };
  ChildOptions missing;
  missing.argv = {"/nonexistent/program"};
  ChildOptions notOnPath;
  notOnPath.argv = {"no-such-program-anywhere"};
  // The program itself is fine in this case and the next; it is the redirection that must be
  // refused, and Start must do so with an error rather than run the child.
  ChildOptions badStdin = shell("true");
  badStdin.in = Redirect::ToStdout();
  ChildOptions stderrPipe = shell("true");
  stderrPipe.err = Redirect::Pipe();
  Case cases[] = {
      {"no program", ChildOptions{}, "no program to start"},
      {"missing file", std::move(missing), "cannot start /nonexistent/program: "},
      {"not on PATH", std::move(notOnPath), "cannot start no-such-program-anywhere: "},
      {"stdin onto stdout", std::move(badStdin), "only stderr can go to stdout"},
      {"stderr as a pipe", std::move(stderrPipe), "stderr is no pipe; send it to stdout"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto child = ChildProcess::Start(std::move(c.options));
    ASSERT_FALSE(child.has_value());
    EXPECT_TRUE(child.error().message.starts_with(c.wantPrefix)) << child.error().message;
  }
}

TEST(NodeServersTest, ReadsThePortsLineAndEndsWithItsStdin) {
  const TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string good = dir.file("good.js");
  // process.argv[2] is the certificate directory, after node and the script. Exiting with 1 when
  // ca.pem is missing proves the certificates exist before the script starts. The ports are only
  // announced, nothing listens on them; resume() makes stdin flow, without which 'end' would not
  // fire.
  std::ofstream(good) << "const fs = require('fs');\n"
                         "if (!fs.existsSync(process.argv[2] + '/ca.pem')) process.exit(1);\n"
                         "console.log(JSON.stringify({tls: 4431, proxy: 3128}));\n"
                         "process.stdin.resume();\n"
                         "process.stdin.on('end', () => process.exit(0));\n";
  const std::string silent = dir.file("silent.js");
  std::ofstream(silent) << "process.exit(0);\n";
  const std::string words = dir.file("words.js");
  std::ofstream(words) << "console.log('listening');\n";

  {
    const NodeServers servers(good);
    ASSERT_TRUE(servers.ok()) << servers.error();
    EXPECT_EQ(servers.port("tls"), 4431);
    EXPECT_EQ(servers.port("proxy"), 3128);
    EXPECT_EQ(servers.port("socks"), std::nullopt);
    EXPECT_TRUE(fs::exists(servers.caFile()));
    EXPECT_TRUE(fs::exists(fs::path(servers.rootsDir()) / "ca.pem"));
  }
  // A script that exits cleanly without a line is still a failure, and the reason from ReadLine is
  // passed on behind a prefix.
  const NodeServers ended(silent);
  EXPECT_EQ(ended.error(), "no ports line from the node servers: the output ended before a line");
  // A first line that is not the JSON object is quoted in the error, so the log shows what the
  // script really said.
  const NodeServers wrong(words);
  EXPECT_EQ(wrong.error(), "unexpected ports line: listening");
}

}  // namespace
}  // namespace tarnvik::testing
