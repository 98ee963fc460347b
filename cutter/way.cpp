#include "cutter/way.h"

namespace cutter {
namespace {

// A file with a second name is not replaced: that name would go on showing
// the old file, as logrotate also reckons. (Cut in place, it keeps them
// all.)
Way ByCopy(nlink_t links) { return links > 1 ? Refused(Outcome::HasHardLinks) : kByCopy; }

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
//   OpenForWriting  complete, nobody seen             any    look again, while that is
//                                                             left; then refused:
//                                                             OpenForWriting
//   OpenForWriting  incomplete, nobody seen           any    refused: OpenForWriting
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
// A writer the lease saw and a whole census did not was gone by then (one
// that opens the file for each line), or is in no process (a descriptor in
// flight over a socket): the cut starts over, a few times, and is refused
// only when the same is found each time. Where the lease was not given to this
// run (another user's file), nobody was seen but the look is incomplete,
// and a copy could not have kept the file's owner anyway, the refusal says
// that, as it always has: with the rights to keep it, the look would still
// be what stops the cut.
Way ChooseByWriters(const WayFacts& facts) {
  const writers::WriterCensus& census = facts.census;
  if (!NeedsCensus(facts.lease)) return ByCopy(facts.links);
  if (census.notAppending > 0) return Refused(Outcome::OpenForWriting);
  if (census.complete && census.appending > 0) return kInPlace;
  if (census.complete && census.appending == 0 &&
      facts.lease == writers::LeaseResult::OpenForWriting && facts.mayLookAgain) {
    return kLookAgain;
  }
  if (census.appending > 0 || facts.lease == writers::LeaseResult::OpenForWriting) {
    return Refused(Outcome::OpenForWriting);
  }
  if (!census.complete) {
    const bool ownerLost = facts.lease == writers::LeaseResult::NotPermitted && !facts.ownerKept;
    return Refused(ownerLost ? Outcome::CannotKeepOwner : Outcome::OpenForWriting);
  }
  return ByCopy(facts.links);
}

// With InPlace (or where a writer came and went in an attempt before), the
// copy gives way wherever the file is known to have no writer: it rewrites
// what it keeps and needs room for all of it, where a cut in place writes
// one block and frees the rest. Where the copy would refuse a second name,
// in place it keeps them all. But a cut in place is safe only where no
// writer can open the file unseen between the last look and the collapse:
// one that opens it for each line and seeks to its end would write at the
// old end, behind a hole. A copy is safe from such a one, who opens the new
// file by its name.
//
//   nobody writes  hold  lease  the copy          way
//   no             any   any    any               as without InPlace
//   yes            yes   any    any               in place
//   yes            no    Held   any               in place, under the write lease,
//                                                  else the copy
//   yes            no    other  can be made       the copy; in place where its
//                                                  temporary file has no room
//   yes            no    other  no room, a second in place, told why
//                                name, an owner
//                                it cannot keep
Way PreferInPlace(const Way& way, const WayFacts& facts) {
  if (way != kByCopy && way != Refused(Outcome::HasHardLinks)) return way;
  if (!NobodyWrites(facts.lease, facts.census)) return way;
  Way chosen{Way::Kind::InPlace, way.kind == Way::Kind::Copy ? Outcome::Cut : way.refusal, true};
  if (facts.opensHeld) return chosen;
  if (facts.lease == writers::LeaseResult::Held) {
    chosen.needsWriteLease = true;
    return chosen;
  }
  if (way.kind != Way::Kind::Copy) {
    chosen.uncoveredBecause = "a copy would not keep its other names";
  } else if (!facts.copyFits) {
    chosen.uncoveredBecause = "a copy has no room";
  } else if (!facts.ownerKept) {
    chosen.uncoveredBecause = "a copy could not keep its owner";
  } else {
    Way copy = kByCopy;
    copy.inPlaceIfNoRoom = true;
    return copy;
  }
  return chosen;
}

}  // namespace

bool NeedsCensus(writers::LeaseResult lease) { return lease != writers::LeaseResult::Held; }

bool NobodyWrites(writers::LeaseResult lease, const writers::WriterCensus& census) {
  return lease == writers::LeaseResult::Held ||
         (census.complete && census.appending == 0 && census.notAppending == 0);
}

Way ChooseTheWay(const WayFacts& facts) {
  const Way way = ChooseByWriters(facts);
  return facts.inPlace ? PreferInPlace(way, facts) : way;
}

std::string WhyRefused(const WayFacts& facts) {
  const Way way = ChooseTheWay(facts);
  if (way.kind != Way::Kind::Refuse) return {};
  const writers::WriterCensus& census = facts.census;
  // Where the look is not whole, the right that would have told without it.
  const std::string lease = facts.lease == writers::LeaseResult::NotPermitted && !census.complete
                                ? "; CAP_LEASE would let a lease tell whether anybody writes it"
                                : "";
  if (way.refusal == Outcome::CannotKeepOwner) {
    return "a copy could not keep its owner, and its writers cannot all be seen: " + census.why +
           lease;
  }
  if (way.refusal != Outcome::OpenForWriting) return {};
  if (!census.why.empty()) return census.why + lease;
  // The lease saw a writer that no process shows.
  if (census.complete && census.appending == 0) {
    return "a writer has it open that no process shows: a descriptor in flight over a socket, or "
           "one closed since";
  }
  return {};
}

}  // namespace cutter
