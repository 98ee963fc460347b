#include "cutter/tempfile.h"

#include <fcntl.h>

#include <cerrno>

#include "os/calls.h"

namespace cutter {

std::unique_ptr<TempFile> TempFile::Create(const fs::Directory& dir, const std::string& name,
                                           const fs::FileInfo& like,
                                           const textio::TextStream& source, CutResult& failure) {
  // A leftover of an earlier run, or a link planted at the name, goes
  // first: the name must be free for the new file.
  if (!fs::RemoveEntry(dir, name)) {
    failure = {Outcome::CannotCreateTemp, errno};
    return nullptr;
  }
  os::OwnedFd handle;
  textio::Stream stream = fs::CreateUnnamed(dir, handle);
  const bool named = !stream;
  // Only where unnamed files cannot be had (the file system, an older
  // kernel, no /proc); a full disk or a read-only directory fails alike.
  if (named && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
    failure = {Outcome::CannotCreateTemp, errno};
    return nullptr;
  }
  if (named) {
    handle.Reset();
    stream = fs::CreateExclusive(dir, name);
  }
  if (!stream) {
    failure = {Outcome::CannotCreateTemp, errno};
    return nullptr;
  }
  std::unique_ptr<TempFile> temp(
      new TempFile(dir, name, std::move(stream), named, std::move(handle)));
  temp->hold_.fd = os::SysFcntl(textio::Descriptor(temp->Out()), F_DUPFD_CLOEXEC, 0);
  if (temp->hold_.fd < 0) {
    failure = {Outcome::CannotCreateTemp, errno};
    return nullptr;
  }
  // Created 0600, so that only the run may open it, whatever the default
  // ACL of the directory would grant: its mask is empty then. The owner and
  // group come first, the ACL next (the inherited one taken off), the mode
  // last, which gives the mask its bits: at no step may anyone open it who
  // may not read the log, and all before its first byte.
  if (!fs::KeepOwner(temp->Out(), like)) {
    failure = {Outcome::CannotKeepOwner, errno};
    return nullptr;
  }
  if (!fs::KeepAclAndLabel(source, temp->Out())) {
    failure = {Outcome::CannotKeepAcl, errno};
    return nullptr;
  }
  if (!fs::KeepMode(temp->Out(), like)) {
    failure = {Outcome::CannotKeepOwner, errno};
    return nullptr;
  }
  if (!fs::IdOfStream(temp->Out(), temp->id_)) {
    failure = {Outcome::CannotCreateTemp, errno};
    return nullptr;
  }
  return temp;
}

TempFile::TempFile(const fs::Directory& dir, std::string name, textio::Stream created, bool named,
                   os::OwnedFd handle)
    : dir_(dir),
      name_(std::move(name)),
      stream_(std::move(created)),
      named_(named),
      handle_(std::move(handle)) {}

TempFile::~TempFile() {
  if (!settled_) Discard();
}

TempFile::Kept TempFile::KeepAs(const fs::Directory& targetDir, const std::string& target) {
  settled_ = true;
  if (!named_) {
    if (!fs::NameUnnamed(handle_.fd, dir_, name_)) {
      return errno == EEXIST ? Kept::NotOurs : Kept::Failed;
    }
    named_ = true;
  }
  fs::FileInfo now;
  const fs::EntryKind atName = fs::Examine(dir_, name_, now);
  if (atName != fs::EntryKind::Regular || !(now.id == id_)) {
    const bool found = EmptyAndRemoveStray();
    if (atName != fs::EntryKind::Missing) return Kept::NotOurs;
    return found ? Kept::MovedAway : Kept::Lost;
  }
  if (fs::RenameEntry(dir_, name_, targetDir, target)) {
    // The new file is the log now: this run holds it open for writing no
    // longer than it writes it.
    os::SysClose(hold_.Release());
    const fs::EntryKind atTarget = fs::Examine(targetDir, target, now);
    if (atTarget == fs::EntryKind::Error) return Kept::Unseen;
    return atTarget == fs::EntryKind::Regular && now.id == id_ ? Kept::Yes : Kept::NotOurs;
  }
  const int err = errno;
  // Renamed away between the look and the rename.
  if (err == ENOENT) return EmptyAndRemoveStray() ? Kept::MovedAway : Kept::Lost;
  // Emptied first: where it cannot be removed, it holds nothing of the log.
  Empty();
  fs::RemoveEntry(dir_, name_);
  errno = err;
  return Kept::Failed;
}

void TempFile::Discard() {
  stream_.reset();
  if (named_) {
    fs::FileInfo now;
    const bool ours = fs::Examine(dir_, name_, now) == fs::EntryKind::Regular && now.id == id_;
    if (ours) Empty();  // where it cannot be removed, it holds nothing
    fs::RemoveEntry(dir_, name_);
    if (!ours) EmptyAndRemoveStray();
  }
  settled_ = true;
}

// The copy, renamed away from its name, holds nothing of the log any more,
// even under a name that cannot be found: emptied first, through the
// descriptor, then looked for in the directory. Whether a name of it was
// found there (and removed).
bool TempFile::EmptyAndRemoveStray() {
  Empty();
  return fs::RemoveNamesOf(dir_, id_) > 0;
}

void TempFile::Empty() {
  const int err = errno;
  while (hold_.fd >= 0 && os::SysFtruncate(hold_.fd, 0) != 0 && errno == EINTR) {
  }
  errno = err;
}

}  // namespace cutter
