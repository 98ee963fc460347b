#include "cutter/way.h"

namespace cutter {
namespace {

// A file with a second name is not replaced: that name would go on showing
// the old file, as logrotate also reckons. (Cut in place, it keeps them
// all.)
Way ByCopy(nlink_t links) { return links > 1 ? Refused(Outcome::HasHardLinks) : kByCopy; }

}  // namespace

bool NeedsCensus(writers::LeaseResult lease) {
  return lease != writers::LeaseResult::Held && lease != writers::LeaseResult::NotPermitted;
}

// How the file is cut, by what writes it. Nobody: a copy that replaces it.
// Every writer appends (O_APPEND): in place, where they go on writing at
// the new end. Any other writer would go on writing past the new end, or
// into a file that no longer has its name; and a writer that cannot be
// seen might be such a one: refused. Where the file system gives no lease,
// only the look at every process tells that nobody writes. Where only our
// rights give none, the copy goes ahead as it always has: it needs rights
// over the file's owner that such a run seldom has.
//
//   lease           census                          links  way
//   Held            (not taken)                     1      copy
//   NotPermitted    (not taken)                     1      copy
//   Held            (not taken)                     > 1    refused: HasHardLinks
//   NotPermitted    (not taken)                     > 1    refused: HasHardLinks
//   OpenForWriting  incomplete, or one not appending  any  refused: OpenForWriting
//   Unavailable     incomplete, or one not appending  any  refused: OpenForWriting
//   OpenForWriting  nobody writes                   any    refused: OpenForWriting
//   Unavailable     nobody writes                   1      copy
//   Unavailable     nobody writes                   > 1    refused: HasHardLinks
//   OpenForWriting  appending writers only          any    in place
//   Unavailable     appending writers only          any    in place
//
// A writer the lease saw and the census did not is unknown, or was gone by
// then: either way no cut this time.
Way ChooseTheWay(writers::LeaseResult lease, const writers::WriterCensus& census, nlink_t links) {
  if (!NeedsCensus(lease)) return ByCopy(links);
  if (!census.complete || census.notAppending > 0) return Refused(Outcome::OpenForWriting);
  if (census.appending > 0) return kInPlace;
  if (lease != writers::LeaseResult::Unavailable) return Refused(Outcome::OpenForWriting);
  return ByCopy(links);
}

}  // namespace cutter
