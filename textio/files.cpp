#include "textio/files.h"

#include <algorithm>
#include <sys/stat.h>

#include "textio/sys.h"

namespace textio {

std::string HostPath(std::string_view path) {
  std::string host(path);
  std::replace(host.begin(), host.end(), '\\', '/');
  return host;
}

bool RemoveFile(std::string_view path) {
  return SysUnlink(HostPath(path).c_str()) == 0;
}

bool RenameFile(std::string_view from, std::string_view to) {
  return SysRename(HostPath(from).c_str(), HostPath(to).c_str()) == 0;
}

namespace {
FileId IdOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}
}  // namespace

bool IdOfPath(std::string_view path, FileId& id) {
  struct stat st;
  if (SysStat(HostPath(path).c_str(), &st) != 0) return false;
  id = IdOf(st);
  return true;
}

bool IdOfStream(const TextStream& stream, FileId& id) {
  struct stat st;
  if (SysFstat(Descriptor(stream), &st) != 0) return false;
  id = IdOf(st);
  return true;
}

}  // namespace textio
