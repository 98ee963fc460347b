/*
 * Works out where a process keeps its lock files, from its effective user and runtime directory,
 * and whether a file's first bytes rule out cutting it as text. Both answers are strings, and an
 * empty one means no such place, or no objection. The byte check tries compression magics first,
 * then looks for control bytes, but only where a NUL is present.
 */
#include "cutter/rules.h"

#include <unistd.h>

#include <cstdlib>

namespace cutter {
namespace {

constexpr const char* kHomeName = "prunetail";

struct Magic {
  // Needs an explicit length: xz's magic ends in a NUL, where a length found by scanning would
  // stop.
  std::string_view bytes;
  const char* what;
};

// What compressed files begin with; bzip2's "BZh" and a level only with
// the magic of its first block (or of an empty stream) after them, as a
// text line could begin "BZh1".
constexpr Magic kMagics[] = {
    {std::string_view("\x1f\x8b", 2), "gzip"},
    {std::string_view("\xfd\x37zXZ\0", 6), "xz"},
    {std::string_view("\x28\xb5\x2f\xfd", 4), "zstd"},
    {std::string_view("\x04\x22\x4d\x18", 4), "lz4"},
    {std::string_view("\x02\x21\x4c\x18", 4), "lz4"},
    {std::string_view("PK\x03\x04", 4), "zip"},
    {std::string_view("PK\x05\x06", 4), "zip"},
    {std::string_view("PK\x07\x08", 4), "zip"},
};

bool IsBzip2(std::string_view start) {
  // Ten bytes are "BZh", the level and six of magic; testing the size first keeps start[3] and
  // substr(4, 6) in range.
  if (start.size() < 10 || !start.starts_with("BZh") || start[3] < '1' || start[3] > '9') {
    return false;
  }
  const std::string_view block = start.substr(4, 6);
  return block == std::string_view("1AY&SY", 6) || block == std::string_view("\x17rE8P\x90", 6);
}

bool IsTextByte(unsigned char c) {
  return c >= 0x20 ? c != 0x7f : (c >= '\t' && c <= '\r') || c == 0x1b || c == 0x1a;
}

}  // namespace

std::string RunLockHome(uid_t euid, const char* runtimeDir) {
  if (euid == 0) return std::string("/run/") + kHomeName;
  if (runtimeDir == nullptr || runtimeDir[0] != '/') return "";
  std::string home(runtimeDir);
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // Only "/" still ends in a slash here, so it gives "/prunetail", not "//prunetail".
  if (home != "/") home += '/';
  return home + kHomeName;
}

std::string RunLockHome() { return RunLockHome(geteuid(), std::getenv("XDG_RUNTIME_DIR")); }

std::string WhyNotText(std::string_view start) {
  for (const Magic& magic : kMagics) {
    if (start.starts_with(magic.bytes)) return std::string("it is ") + magic.what + " compressed";
  }
  if (IsBzip2(start)) return "it is bzip2 compressed";
  if (start.find('\0') == std::string_view::npos) return "";
  for (const char c : start) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != 0 && !IsTextByte(byte)) {
      return "its first " + std::to_string(kTextCheckBytes) +
             " bytes hold NUL bytes among bytes that text does not hold";
    }
  }
  return "";
}

}  // namespace cutter
