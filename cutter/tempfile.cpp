#include "cutter/tempfile.h"

#include <cerrno>

#include "os/calls.h"

namespace cutter {

std::unique_ptr<TempFile> TempFile::Create(const textio::Directory& dir, const std::string& name,
                                           const textio::FileInfo& like,
                                           const textio::TextStream& source, CutResult& failure) {
  // A leftover of an earlier run, or a link planted at the name, goes
  // first: the name must be free for the new file.
  if (!textio::RemoveEntry(dir, name)) {
    failure = {Outcome::CannotCreateTemp, errno};
    return nullptr;
  }
  int handle = -1;
  textio::Stream stream = textio::CreateUnnamed(dir, handle);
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
    stream = textio::CreateExclusive(dir, name);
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
  if (!textio::KeepOwner(temp->Out(), like)) {
    failure = {Outcome::CannotKeepOwner, errno};
    return nullptr;
  }
  if (!textio::KeepAclAndLabel(source, temp->Out())) {
    failure = {Outcome::CannotKeepAcl, errno};
    return nullptr;
  }
  if (!textio::KeepMode(temp->Out(), like)) {
    failure = {Outcome::CannotKeepOwner, errno};
    return nullptr;
  }
  if (!textio::IdOfStream(temp->Out(), temp->id_)) {
    failure = {Outcome::CannotCreateTemp, errno};
    return nullptr;
  }
  return temp;
}

TempFile::TempFile(const textio::Directory& dir, std::string name, textio::Stream created,
                   bool named, int handle)
    : dir_(dir),
      name_(std::move(name)),
      stream_(std::move(created)),
      named_(named),
      handle_(handle) {}

TempFile::~TempFile() {
  if (!settled_) Discard();
  if (handle_ >= 0) os::SysClose(handle_);
}

TempFile::Kept TempFile::KeepAs(const textio::Directory& targetDir, const std::string& target) {
  settled_ = true;
  if (!named_) {
    if (!textio::NameUnnamed(handle_, dir_, name_)) {
      return errno == EEXIST ? Kept::NotOurs : Kept::Failed;
    }
    named_ = true;
  }
  textio::FileInfo now;
  if (textio::Examine(dir_, name_, now) != textio::EntryKind::Regular || !(now.id == id_)) {
    return Kept::NotOurs;
  }
  if (textio::RenameEntry(dir_, name_, targetDir, target)) {
    const bool ours =
        textio::Examine(targetDir, target, now) == textio::EntryKind::Regular && now.id == id_;
    return ours ? Kept::Yes : Kept::NotOurs;
  }
  const int err = errno;
  textio::RemoveEntry(dir_, name_);
  errno = err;
  return Kept::Failed;
}

void TempFile::Discard() {
  stream_.reset();
  if (named_) textio::RemoveEntry(dir_, name_);
  settled_ = true;
}

}  // namespace cutter
