#include "cutter/tempfile.h"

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
  int handle = -1;
  textio::Stream stream = fs::CreateUnnamed(dir, handle);
  const bool named = !stream;
  // Only where unnamed files cannot be had (the file system, an older
  // kernel, no /proc); a full disk or a read-only directory fails alike.
  if (named && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
    failure = {Outcome::CannotCreateTemp, errno};
    return nullptr;
  }
  if (named) {
    if (handle >= 0) os::SysClose(handle);
    handle = -1;
    stream = fs::CreateExclusive(dir, name);
  }
  if (!stream) {
    failure = {Outcome::CannotCreateTemp, errno};
    return nullptr;
  }
  std::unique_ptr<TempFile> temp(new TempFile(dir, name, std::move(stream), named, handle));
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
                   int handle)
    : dir_(dir),
      name_(std::move(name)),
      stream_(std::move(created)),
      named_(named),
      handle_(handle) {}

TempFile::~TempFile() {
  if (!settled_) Discard();
  if (handle_ >= 0) os::SysClose(handle_);
}

TempFile::Kept TempFile::KeepAs(const fs::Directory& targetDir, const std::string& target) {
  settled_ = true;
  if (!named_) {
    if (!fs::NameUnnamed(handle_, dir_, name_)) {
      return errno == EEXIST ? Kept::NotOurs : Kept::Failed;
    }
    named_ = true;
  }
  fs::FileInfo now;
  if (fs::Examine(dir_, name_, now) != fs::EntryKind::Regular || !(now.id == id_)) {
    return Kept::NotOurs;
  }
  if (fs::RenameEntry(dir_, name_, targetDir, target)) {
    const bool ours =
        fs::Examine(targetDir, target, now) == fs::EntryKind::Regular && now.id == id_;
    return ours ? Kept::Yes : Kept::NotOurs;
  }
  const int err = errno;
  fs::RemoveEntry(dir_, name_);
  errno = err;
  return Kept::Failed;
}

void TempFile::Discard() {
  stream_.reset();
  if (named_) fs::RemoveEntry(dir_, name_);
  settled_ = true;
}

}  // namespace cutter
