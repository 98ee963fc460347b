// Arbitrary bytes as Prunetal.CFG: the reader never fails on content, and
// what it builds keeps its promises.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.h"
#include "fuzz/work_dir.h"
#include "textio/console.h"
#include "textio/textstream.h"

namespace {

bool IsWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Every path of at most 259 characters, not starting with white space, and
// the entries' paths found in the file in their order (a bare Cut line
// repeats the path parsed last, so one place may serve twice).
void CheckEntries(const std::string& input) {
  size_t from = 0;
  for (const config::CutEntry* e = config::CutList.First; e != nullptr; e = e->Next) {
    const size_t length = strnlen(e->Path, config::kPathCells);
    if (length >= config::kPathCells) abort();
    if (length == 0) continue;
    if (IsWhiteSpace(e->Path[0])) abort();
    const size_t at = input.find(std::string(e->Path, length), from);
    if (at == std::string::npos) abort();
    from = at;
  }
  if (config::LogFileName.size() >= config::kPathCells) abort();
  if (!config::LogFileName.empty() && IsWhiteSpace(config::LogFileName[0])) abort();
  if (config::StartFromBlank != 0 && config::StartFromBlank != 1) abort();
  if (config::KeepLineEnds != 0 && config::KeepLineEnds != 1) abort();
  if (config::InPlace != 0 && config::InPlace != 1) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // One private directory for the whole run; the console goes nowhere.
  if (chdir(MakeFuzzDir().c_str()) != 0) abort();
  textio::SetConsoleDescriptor(open("/dev/null", O_WRONLY));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // Only its owner may write it, whatever the umask: a configuration others
  // could have written is refused.
  const int fd = open("Prunetal.CFG", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || fchmod(fd, 0600) != 0 || write(fd, data, size) != static_cast<ssize_t>(size) ||
      close(fd) != 0) {
    abort();
  }
  config::ResetConfig();
  // One larger than the bound is refused unread.
  const bool tooLarge = size > static_cast<size_t>(config::kMaxConfigBytes);
  if (config::ReadConfig() != (tooLarge ? 0 : 1)) abort();
  if (tooLarge && config::CutList.First != nullptr) abort();
  CheckEntries(input);
  if (textio::OpenStreamCount() != 0) abort();
  config::ResetConfig();
  return 0;
}
