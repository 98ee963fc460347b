#pragma once
// The temporary file of one cut by copy, from its creation on: kept by
// renaming it over the watched file, or discarded. One that is neither when
// it goes is discarded, so no failure leaves it behind. Where the file
// system allows, it has no name until just before the rename: a crash
// leaves nothing, and nobody can meddle with it under its name while it is
// written.

#include <memory>
#include <string>

#include "cutter/cutter.h"
#include "fs/files.h"
#include "os/calls.h"
#include "textio/textstream.h"

namespace cutter {

class TempFile {
 public:
  /// Creates it in `dir`, to be called `name`, with the owner, group, mode,
  /// ACL and label of `like`, the file `source` reads. Null on failure, and
  /// `failure` says why. `dir` must outlive it.
  static std::unique_ptr<TempFile> Create(const fs::Directory& dir, const std::string& name,
                                          const fs::FileInfo& like,
                                          const textio::TextStream& source, CutResult& failure);
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  textio::TextStream& Out() { return *stream_; }
  const fs::FileId& Id() const { return id_; }

  enum class Kept { Yes, Failed, NotOurs, MovedAway, Lost, Unseen };
  /// Names it now if it has no name yet, and renames it to `target` when its
  /// name still names the file written: a user who may write the directory
  /// could have put something else there. Such an entry is left alone; on a
  /// failed rename the copy is removed, and errno tells why it failed. One
  /// slipped in between the last look and the rename is found at `target`
  /// afterwards: NotOurs too, for it is no cut. A copy that is no longer
  /// under its name (renamed away by whoever may write the directory) is
  /// emptied and looked for by its inode in the directory, and every name
  /// it has there removed: MovedAway when nothing is at its name and it was
  /// found, Lost when it was not. Unseen: renamed, but what `target` names
  /// afterwards cannot be looked at (errno tells why).
  Kept KeepAs(const fs::Directory& targetDir, const std::string& target);

 private:
  TempFile(const fs::Directory& dir, std::string name, textio::Stream created, bool named,
           os::OwnedFd handle);
  void Discard();
  bool EmptyAndRemoveStray();
  void Empty();

  const fs::Directory& dir_;
  std::string name_;
  textio::Stream stream_;
  fs::FileId id_;
  bool named_;
  // A descriptor that outlives the stream's close: the copy can be emptied
  // wherever a rename has taken it.
  os::OwnedFd hold_;
  // The unnamed file's second descriptor, for its naming; closed first.
  os::OwnedFd handle_;
  bool settled_ = false;
};

}  // namespace cutter
