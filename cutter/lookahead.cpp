#include "cutter/lookahead.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>

#include "cutter/attempt.h"
#include "os/calls.h"
#include "writers/lease.h"

namespace cutter {
namespace {

// The look made ahead, and when it ended.
struct LookedAhead {
  std::chrono::steady_clock::time_point ended{};
  std::vector<std::pair<fs::FileId, writers::WriterCensus>> found;
};
LookedAhead gLookedAhead;

// The file's id where its cut will look at every process for its writers:
// it is over its limit, no read lease tells that nobody writes it, and
// /proc names it as stat does (else its own look learns how /proc names
// it, from its own descriptor). Opened only for reading, as the cut opens
// it, and where the cut would: in the folder a pattern found it in.
std::optional<fs::FileId> NeedsALook(const fs::FilePath& file, int64_t limitBytes) {
  std::string dirName, name;
  fs::SplitHostPath(file.host, dirName, name);
  fs::Directory dir;
  if (!fs::OpenDirectory(dirName, dir)) return std::nullopt;
  fs::FileId folder;
  if (file.found && (!fs::IdOfDirectory(dir, folder) || folder != file.directory)) {
    return std::nullopt;
  }
  fs::FileInfo info;
  if (fs::Examine(dir, name, info) != fs::EntryKind::Regular) return std::nullopt;
  // A descriptor, not a stream: nothing of the file is read.
  struct stat st {};
  const os::OwnedFd source(fs::OpenRegularAt(dir.fd, name, O_RDONLY | O_CLOEXEC, &info.id, st));
  if (source.fd < 0) return std::nullopt;
  if (limitBytes <= 0 || st.st_size <= limitBytes) return std::nullopt;
  writers::Lease lease;
  if (lease.Take(source.fd) == writers::LeaseResult::Held) return std::nullopt;
  if (!writers::ProcNamesAsStat(source.fd, info.id)) return std::nullopt;
  return info.id;
}

// Whether the temporary file `tempName` is missing from the directory
// held open: looked at once for all the files glanced at in it.
bool TempMissing(Glances& glances, const std::string& tempName) {
  if (glances.tempName == tempName) return true;
  fs::FileInfo left;
  if (fs::Examine(glances.dir, tempName, left) != fs::EntryKind::Missing) return false;
  glances.tempName = tempName;
  return true;
}

}  // namespace

Glanced GlanceAt(Glances& glances, const fs::FilePath& file, int64_t limitKB, int64_t defaultSizeKB,
                 fs::FileId& id) {
  std::string dirName, name;
  fs::SplitHostPath(file.host, dirName, name);
  if (!glances.tried || glances.dirName != dirName) {
    glances.dir.Reset();
    glances.dirName = dirName;
    glances.tried = true;
    glances.tempName.clear();
    glances.haveDirId = false;
    fs::OpenDirectory(dirName, glances.dir);
  }
  if (glances.dir.fd < 0) return Glanced::Unsure;
  if (file.found) {
    if (!glances.haveDirId) glances.haveDirId = fs::IdOfDirectory(glances.dir, glances.dirId);
    if (!glances.haveDirId || glances.dirId != file.directory) return Glanced::Unsure;
  }
  fs::FileInfo info;
  if (fs::Examine(glances.dir, name, info) != fs::EntryKind::Regular) return Glanced::Unsure;
  id = info.id;
  const int64_t limitBytes = (limitKB > 0 ? limitKB : defaultSizeKB) * 1024;
  if (limitBytes > 0 && info.size > limitBytes) return Glanced::OverLimit;
  // What the cut of a file within its limit does besides: the copy's
  // leftover of a crash beside it removed.
  std::string tempDirName, tempName;
  fs::SplitHostPath(TempPathOf(file).host, tempDirName, tempName);
  if (tempDirName == dirName && tempName != name && !TempMissing(glances, tempName)) {
    return Glanced::Unsure;
  }
  if (!fs::MayRead(glances.dir, name, info, glances.rights)) return Glanced::Unsure;
  return Glanced::WithinLimit;
}

void LookAheadAtWriters(const std::vector<Upcoming>& files, int64_t defaultSizeKB) {
  ForgetLookAhead();
  std::vector<fs::FileId> ids;
  for (const Upcoming& upcoming : files) {
    const int64_t limitKB = upcoming.limitKB > 0 ? upcoming.limitKB : defaultSizeKB;
    const std::optional<fs::FileId> id = NeedsALook(upcoming.file, limitKB * 1024);
    if (id && std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
  }
  if (ids.size() < 2) return;
  writers::LookOptions options;
  options.deadline = std::chrono::steady_clock::now() + kLookBound;
  std::vector<writers::WriterCensus> found = writers::CountWritersOfEach(ids, options);
  gLookedAhead.ended = std::chrono::steady_clock::now();
  for (size_t i = 0; i < ids.size(); ++i) {
    gLookedAhead.found.emplace_back(ids[i], std::move(found[i]));
  }
}

std::optional<writers::WriterCensus> TakeLookedAhead(const fs::FileId& id) {
  auto& found = gLookedAhead.found;
  const auto entry =
      std::find_if(found.begin(), found.end(), [&id](const auto& one) { return one.first == id; });
  if (entry == found.end()) return std::nullopt;
  std::optional<writers::WriterCensus> census = std::move(entry->second);
  found.erase(entry);
  if (std::chrono::steady_clock::now() - gLookedAhead.ended >= kLookBound) return std::nullopt;
  return census;
}

void ForgetLookAhead() { gLookedAhead = {}; }

}  // namespace cutter
