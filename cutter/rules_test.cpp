// The cutter's rules for the platform calls it makes.

#include "cutter/rules.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RunLockHome, RootUsesRunOthersTheirRuntimeDirectory) {
  struct Case {
    uid_t euid;
    const char* runtimeDir;
    const char* home;
  };
  const Case cases[] = {
      {0, nullptr, "/run/prunetail"},
      {0, "/run/user/0", "/run/prunetail"},
      {1000, "/run/user/1000", "/run/user/1000/prunetail"},
      {1000, "/run/user/1000//", "/run/user/1000/prunetail"},
      {1000, "/", "/prunetail"},
      {1000, nullptr, ""},
      {1000, "", ""},
      {1000, "run/user/1000", ""},  // relative: wherever the run happens to be
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtimeDir == nullptr ? "(unset)" : c.runtimeDir);
    EXPECT_EQ(cutter::RunLockHome(c.euid, c.runtimeDir), c.home);
  }
}

}  // namespace

namespace {

// What a file's first block tells of it: compressed files by their magic,
// binary files by NUL bytes among bytes that text does not hold; NUL bytes
// among text (a writer's hole) are text.
TEST(WhyNotText, MagicOrNulsAmongBinaryBytes) {
  using namespace std::string_literals;
  const std::string lines =
      "Dec 30 21:00:01 host app[12]: started\r\n\tat main\n\x1b[1mbold\x1b[0m\n";
  struct Case {
    const char* name;
    std::string start;
    std::string why;  // empty: text
  };
  const std::string nuls =
      "its first 4096 bytes hold NUL bytes among bytes that text does not hold";
  const Case cases[] = {
      {"lines", lines, ""},
      {"empty", "", ""},
      {"UTF-8", "caf\xc3\xa9 \xe2\x82\xac\n", ""},
      {"a hole, then lines", std::string(3000, '\0') + lines, ""},
      {"only a hole", std::string(4096, '\0'), ""},
      {"lines, then a hole", lines + std::string(100, '\0') + lines, ""},
      {"NULs among lines", "a\0b\0c\r\n\x1a"s, ""},
      {"control bytes, no NUL", "a\x01\x02\x7f line\n", ""},
      {"NULs and control bytes", "\x07\0\0\0pts/0\0\0root"s, nuls},
      {"NULs and DEL", "text\0\x7f"s, nuls},
      {"gzip", "\x1f\x8b\x08\0\0\0\0\0"s, "it is gzip compressed"},
      {"bzip2", "BZh91AY&SY\x01\x02", "it is bzip2 compressed"},
      {"empty bzip2", "BZh9\x17rE8P\x90\0\0\0\0"s, "it is bzip2 compressed"},
      {"a line that begins as bzip2", "BZh9 is a line\n", ""},
      {"xz", "\xfd\x37zXZ\0\0\x04"s, "it is xz compressed"},
      {"zstd", "\x28\xb5\x2f\xfd\x24", "it is zstd compressed"},
      {"lz4", "\x04\x22\x4d\x18\x64", "it is lz4 compressed"},
      {"legacy lz4", "\x02\x21\x4c\x18", "it is lz4 compressed"},
      {"zip", "PK\x03\x04\x14\0"s, "it is zip compressed"},
      {"empty zip", "PK\x05\x06\0\0"s, "it is zip compressed"},
      {"a line that begins PK", "PK is a line\n", ""},
      {"gzip's magic past the start", "x\x1f\x8b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cutter::WhyNotText(c.start), c.why);
  }
}

}  // namespace
