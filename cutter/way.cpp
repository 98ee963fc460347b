#include "cutter/way.h"

namespace cutter {
namespace {

// A file with a second name is not replaced: that name would go on showing
// the old file, as logrotate also reckons. (Cut in place, it keeps them
// all.)
Way ByCopy(nlink_t links) { return links > 1 ? Refused(Outcome::HasHardLinks) : kByCopy; }

}  // namespace

bool NeedsCensus(writers::LeaseResult lease) { return lease != writers::LeaseResult::Held; }

// How the file is cut, by what writes it, whatever this run may do. Nobody:
// a copy that replaces it. Every writer appends (O_APPEND): in place, where
// they go on writing at the new end. Any other writer would go on writing
// past the new end, or into a file that no longer has its name; and a
// writer that cannot be seen might be such a one: refused. Only a lease
// held, or a complete look at every process, tells that nobody writes; a
// lease the kernel will not give (no support, or not to this run) tells
// nothing, and the look decides.
//
//   lease           census                            links  way
//   Held            (not taken)                       1      copy
//   Held            (not taken)                       > 1    refused: HasHardLinks
//   any other       appending writers only            any    in place
//   any other       one not appending                 any    refused: OpenForWriting
//   any other       incomplete, some writer seen      any    refused: OpenForWriting
//   OpenForWriting  nobody seen                       any    refused: OpenForWriting
//   Unavailable     incomplete, nobody seen           any    refused: OpenForWriting
//   NotPermitted    incomplete, nobody seen,          any    refused: CannotKeepOwner
//                    the owner could not be kept
//   NotPermitted    incomplete, nobody seen,          any    refused: OpenForWriting
//                    the owner could be kept
//   NotPermitted,   complete, nobody writes           1      copy
//    Unavailable
//   NotPermitted,   complete, nobody writes           > 1    refused: HasHardLinks
//    Unavailable
//
// A writer the lease saw and the census did not is unknown, or was gone by
// then: either way no cut this time. Where the lease was not given to this
// run (another user's file), nobody was seen but the look is incomplete,
// and a copy could not have kept the file's owner anyway, the refusal says
// that, as it always has: with the rights to keep it, the look would still
// be what stops the cut.
Way ChooseTheWay(const WayFacts& facts) {
  const writers::WriterCensus& census = facts.census;
  if (!NeedsCensus(facts.lease)) return ByCopy(facts.links);
  if (census.notAppending > 0) return Refused(Outcome::OpenForWriting);
  if (census.complete && census.appending > 0) return kInPlace;
  if (census.appending > 0 || facts.lease == writers::LeaseResult::OpenForWriting) {
    return Refused(Outcome::OpenForWriting);
  }
  if (!census.complete) {
    const bool ownerLost = facts.lease == writers::LeaseResult::NotPermitted && !facts.ownerKept;
    return Refused(ownerLost ? Outcome::CannotKeepOwner : Outcome::OpenForWriting);
  }
  return ByCopy(facts.links);
}

// With InPlace, the copy gives way wherever the file is known to have no
// writer: it rewrites what it keeps and needs room for all of it, where a
// cut in place writes one block and frees the rest. Where the copy would
// refuse a second name, in place it keeps them all.
Way PreferInPlace(const Way& way, writers::LeaseResult lease, const writers::WriterCensus& census) {
  if (way != kByCopy && way != Refused(Outcome::HasHardLinks)) return way;
  const bool nobodyWrites = lease == writers::LeaseResult::Held ||
                            (census.complete && census.appending == 0 && census.notAppending == 0);
  if (!nobodyWrites) return way;
  return {Way::Kind::InPlace, way.kind == Way::Kind::Copy ? Outcome::Cut : way.refusal, true};
}

std::string WhyRefused(const WayFacts& facts) {
  const Way way = ChooseTheWay(facts);
  if (way.kind != Way::Kind::Refuse) return {};
  const writers::WriterCensus& census = facts.census;
  if (way.refusal == Outcome::CannotKeepOwner) {
    return "a copy could not keep its owner, and its writers cannot all be seen: " + census.why;
  }
  if (way.refusal != Outcome::OpenForWriting) return {};
  if (!census.why.empty()) return census.why;
  // The lease saw a writer that no process shows.
  if (census.complete && census.appending == 0) {
    return "a writer has it open that no process shows: a descriptor in flight over a socket, or "
           "one closed since";
  }
  return {};
}

}  // namespace cutter
