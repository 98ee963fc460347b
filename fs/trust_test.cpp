/*
 * Runs a table of directory layouts through OpenTrustedForReading and then ChangeDirectoryTrusted.
 * Each case gets a fresh tree holding a/b/c.cfg with modes that pass, alters it in setUp, and then
 * opens a path relative to the top of that tree. The result, errno, distrust and wording are
 * compared with the table, and the same way is then walked as a directory change.
 */
#include "fs/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/testutil.h"

namespace {

using testutil::WriteFile;

// The way to a configuration, as this user arranges it (the arrangements a
// stranger makes are in tests/local_users_e2e_test.cpp): each step judged,
// links walked, the current directory where the way begins.
TEST(TrustedPath, EveryStepOfTheWayIsJudged) {
  struct Case {
    const char* what;
    std::function<void(const std::string& top)> setUp;
    const char* path;  // from `top`
    int error;         // 0: read; else errno (EPERM: refused, with `why`)
    const char* why = "";
  };
  const std::vector<Case> cases = {
      {"a plain way", [](const std::string&) {}, "a/b/c.cfg", 0},
      {"a directory all may write on the way",
       [](const std::string& top) { chmod((top + "/a").c_str(), 0777); }, "a/b/c.cfg", EPERM,
       "the directory 'a' may be written by its group or others (mode 0777)"},
      {"the file's own directory all may write",
       [](const std::string& top) { chmod((top + "/a/b").c_str(), 0777); }, "a/b/c.cfg", EPERM,
       "its directory may be written by its group or others (mode 0777)"},
      {"a sticky directory on the way, the entry this user's",
       [](const std::string& top) { chmod((top + "/a").c_str(), 01777); }, "a/b/c.cfg", 0},
      {"links of this user's, relative and absolute, on the way and at the name",
       [](const std::string& top) {
         ASSERT_EQ(symlink("a/b", (top + "/lb").c_str()), 0);
         // An absolute target restarts the walk at "/", so the directories above the temporary one
         // are judged too. The path below goes lb to a/b, then ".." to a, then a/link.cfg, and
         // ends at a/b/c.cfg.
         ASSERT_EQ(symlink((top + "/a/b/c.cfg").c_str(), (top + "/a/link.cfg").c_str()), 0);
       },
       "lb/../link.cfg", 0},
      {"a link at the name into a directory all may write",
       [](const std::string& top) {
         std::filesystem::create_directory(top + "/open");
         chmod((top + "/open").c_str(), 0777);
         WriteFile(top + "/open/x.cfg", "; x\n");
         // With the file itself at 0644, only the mode of its directory can cause the refusal.
         chmod((top + "/open/x.cfg").c_str(), 0644);
         ASSERT_EQ(symlink("../../open/x.cfg", (top + "/a/b/l.cfg").c_str()), 0);
       },
       "a/b/l.cfg", EPERM,
       "the directory its link leads to may be written by its group or others (mode 0777)"},
      {"a loop of links at the name",
       [](const std::string& top) { ASSERT_EQ(symlink("loop", (top + "/loop").c_str()), 0); },
       "loop", ELOOP},
      {"nothing there", [](const std::string&) {}, "a/none/c.cfg", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir top;
    chmod(top.path().c_str(), 0755);
    std::filesystem::create_directories(top / "a/b");
    // Modes are set explicitly because the umask shapes what creation gives: under 002 a directory
    // would be 0775, group-writable, and refused.
    chmod((top / "a").c_str(), 0755);
    chmod((top / "a/b").c_str(), 0755);
    WriteFile(top / "a/b/c.cfg", "; c\n");
    chmod((top / "a/b/c.cfg").c_str(), 0644);
    c.setUp(top.path());
    testutil::ScopedChdir in(top.path());
    fs::Distrust distrust = fs::Distrust::None;
    std::string why;
    // Cleared so that a value left by the setup cannot pass for the error of the open.
    errno = 0;
    const textio::Stream file = fs::OpenTrustedForReading(c.path, 1 << 20, distrust, why);
    EXPECT_EQ(file != nullptr, c.error == 0);
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error);
    }
    // ELOOP and ENOENT are failures to open, not refusals, so they leave None and an empty reason.
    EXPECT_EQ(distrust, c.error == EPERM ? fs::Distrust::OthersCanWrite : fs::Distrust::None);
    EXPECT_EQ(why, c.why);
    // -C walks the same way to the file's directory.
    const std::string dir = std::filesystem::path(c.path).parent_path().string();
    std::string cwdWhy;
    const bool changed = fs::ChangeDirectoryTrusted(dir, cwdWhy);
    if (c.error == 0) {
      EXPECT_TRUE(changed) << cwdWhy;
    }
    // Only a refusal naming a directory on the way reads the same from both functions.
    if (c.error == EPERM && std::string(c.why).starts_with("the directory '")) {
      EXPECT_FALSE(changed);
      EXPECT_EQ(cwdWhy, c.why);
    }
  }
}

}  // namespace
