#include "fs/inotify.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <cerrno>
#include <string>
#include <vector>

#include "os/calls.h"
#include "tests/testutil.h"

namespace {

// The events of a directory's names and of a file's writes, as the watch
// reads them; a watch the kernel cannot give fails with its errno.
TEST(Inotify, TellsOfNamesAndWritesAndFailsAsTheKernelDoes) {
  testutil::TempDir dir;
  fs::Inotify inotify;
  ASSERT_TRUE(inotify.Open());
  std::vector<fs::WatchEvent> events;
  ASSERT_TRUE(inotify.Read(events));
  EXPECT_TRUE(events.empty());  // nothing queued is no error

  const int dirWatch = inotify.Add(dir.path(), IN_CREATE | IN_ONLYDIR, true);
  ASSERT_GE(dirWatch, 0);
  testutil::WriteFile(dir / "a.log", "x");
  const int fileWatch = inotify.Add(dir / "a.log", IN_MODIFY);
  ASSERT_GE(fileWatch, 0);
  testutil::WriteFile(dir / "a.log", "more");
  ASSERT_TRUE(inotify.Read(events));
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].wd, dirWatch);
  EXPECT_EQ(events[0].name, "a.log");
  EXPECT_NE(events[0].mask & IN_CREATE, 0u);
  EXPECT_EQ(events[1].wd, fileWatch);
  EXPECT_EQ(events[1].name, "");
  EXPECT_NE(events[1].mask & IN_MODIFY, 0u);

  os::FailNthCall(os::Call::InotifyAddWatch, 1, ENOSPC);
  errno = 0;
  EXPECT_EQ(inotify.Add(dir / "a.log", IN_MODIFY), -1);
  EXPECT_EQ(errno, ENOSPC);
  os::ResetSys();
  EXPECT_EQ(fs::SizeAt(dir / "a.log"), 4);
  EXPECT_EQ(fs::SizeAt(dir / "missing"), -1);
}

}  // namespace
