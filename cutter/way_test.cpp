// The choice of the way alone, for every kind of lease, census and number
// of names: the cuts that reach it are tried in inplace_test.cpp.

#include "cutter/way.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using cutter::Outcome;
using cutter::Way;
using writers::LeaseResult;
using writers::WriterCensus;

// Gives only the kind and, for a refusal, the reason in its row of the outcomes, so two ways that
// differ just in `chosen` or in what a cut in place goes by read the same. That is enough for the
// first table: it leaves `inPlace` false, and then no way that comes back sets those fields.
// Described adds them for the second table.
std::string Shown(const Way& way) {
  switch (way.kind) {
    case Way::Kind::Copy:
      return "copy";
    case Way::Kind::InPlace:
      return "in place";
    case Way::Kind::Refuse:
      return std::string("refused: ") + cutter::RowOf(way.refusal).reason;
    case Way::Kind::LookAgain:
      return "look again";
  }
  // Reached only by a value outside the enum. Without a default in the switch, a compiler that
  // warns of unhandled enumerators points here when a kind is added.
  return "?";
}

// The way with what it goes by in place, and its fallback.
std::string Described(const Way& way) {
  // The parts are appended in a fixed order, and the expected strings of the InPlace table are
  // built in the same one: a change of order or wording here must be made there too.
  std::string words = Shown(way);
  if (way.chosen) words += ", chosen";
  if (way.needsWriteLease) words += ", under the write lease";
  // Taken in as text: the defaulted == of Way compares this pointer by its address, which says
  // nothing sure about two literals with the same words.
  if (way.uncoveredBecause != nullptr) words += std::string(", uncovered: ") + way.uncoveredBecause;
  if (way.inPlaceIfNoRoom) words += ", in place if no room";
  // With `chosen`, a refusal of Cut means that the copy is the fallback, and nothing is added. The
  // test of `chosen` matters as well: kLookAgain carries OpenForWriting and would otherwise read
  // as having a refusal to fall back on.
  if (way.chosen && way.refusal != Outcome::Cut) {
    words += std::string(", else refused: ") + cutter::RowOf(way.refusal).reason;
  }
  return words;
}

TEST(ChooseTheWay, FollowsTheWritersAndTheNames) {
  // The table relies on the default census being complete with no writer in it: an incomplete one
  // under Unavailable would be refused, where the rows below expect a copy.
  const WriterCensus nobody{};
  const WriterCensus appending{.appending = 2, .notAppending = 0, .complete = true, .why = {}};
  // One writer of each sort: the one that does not append decides, for it is looked at before the
  // appending ones can lead to a cut in place.
  const WriterCensus oneNotAppending{
      .appending = 1, .notAppending = 1, .complete = true, .why = {}};
  // A writer seen not to append refuses the cut whether or not the look was whole, so a lost owner
  // does not turn the reason into CannotKeepOwner here.
  const WriterCensus notAppendingOfSome{
      .appending = 0, .notAppending = 1, .complete = false, .why = {}};
  // The writer seen appends, but one that was not seen might not, so this must not go in place.
  const WriterCensus partly{.appending = 1, .notAppending = 0, .complete = false, .why = {}};
  const WriterCensus nobodySeenOfSome{
      .appending = 0, .notAppending = 0, .complete = false, .why = {}};
  const Way copy = cutter::kByCopy;
  const Way inPlace = cutter::kInPlace;
  const Way writing = cutter::Refused(Outcome::OpenForWriting);
  const Way linked = cutter::Refused(Outcome::HasHardLinks);
  const Way ownerLost = cutter::Refused(Outcome::CannotKeepOwner);
  constexpr bool kept = true;
  constexpr bool lost = false;
  // The rows fill `facts` by position: lease, census, links, ownerKept. The fields after these
  // keep their defaults, so `inPlace` is false throughout, and the two rows that set
  // `mayLookAgain` name their fields instead.
  struct Case {
    cutter::WayFacts facts;
    Way way;
  };
  // The last row, traced: NotPermitted, nobody seen, incomplete, 2 names, owner lost. No writer
  // count stops it, the incomplete look does, and the lost owner makes it CannotKeepOwner; the
  // second name is never reached, since links count only once it is settled that nobody writes.
  // With a complete look the owner is not read at all, hence the copy for `nobody` with `lost`.
  const Case cases[] = {
      // the lease tells that nobody writes: the census is not looked at
      {{LeaseResult::Held, nobody, 1, kept}, copy},
      {{LeaseResult::Held, appending, 1, kept}, copy},
      {{LeaseResult::Held, oneNotAppending, 1, kept}, copy},
      {{LeaseResult::Held, nobodySeenOfSome, 1, lost}, copy},
      {{LeaseResult::Held, nobody, 2, kept}, linked},
      // somebody writes, as the lease says
      {{LeaseResult::OpenForWriting, appending, 1, kept}, inPlace},
      {{LeaseResult::OpenForWriting, appending, 2, kept}, inPlace},
      {{LeaseResult::OpenForWriting, oneNotAppending, 1, kept}, writing},
      {{LeaseResult::OpenForWriting, partly, 1, kept}, writing},
      {{LeaseResult::OpenForWriting, nobodySeenOfSome, 1, kept}, writing},
      {{LeaseResult::OpenForWriting, nobodySeenOfSome, 1, lost}, writing},
      {{LeaseResult::OpenForWriting, nobody, 1, kept}, writing},  // gone, or unseen: no more looks
      {{.lease = LeaseResult::OpenForWriting, .census = nobody, .mayLookAgain = true},
       cutter::kLookAgain},
      {{.lease = LeaseResult::OpenForWriting, .census = nobodySeenOfSome, .mayLookAgain = true},
       writing},
      // no lease to be had from the file system: the census alone
      {{LeaseResult::Unavailable, nobody, 1, kept}, copy},
      {{LeaseResult::Unavailable, nobody, 2, kept}, linked},
      {{LeaseResult::Unavailable, appending, 1, kept}, inPlace},
      {{LeaseResult::Unavailable, appending, 2, lost}, inPlace},
      {{LeaseResult::Unavailable, oneNotAppending, 1, kept}, writing},
      {{LeaseResult::Unavailable, partly, 2, kept}, writing},
      {{LeaseResult::Unavailable, nobodySeenOfSome, 1, kept}, writing},
      {{LeaseResult::Unavailable, nobodySeenOfSome, 1, lost}, writing},
      // none given to this run: the census alone too, never a copy unseen
      {{LeaseResult::NotPermitted, nobody, 1, kept}, copy},
      {{LeaseResult::NotPermitted, nobody, 1, lost}, copy},  // the copy itself says
      {{LeaseResult::NotPermitted, nobody, 3, kept}, linked},
      {{LeaseResult::NotPermitted, appending, 1, kept}, inPlace},
      {{LeaseResult::NotPermitted, appending, 1, lost}, inPlace},
      {{LeaseResult::NotPermitted, appending, 2, kept}, inPlace},
      {{LeaseResult::NotPermitted, oneNotAppending, 1, kept}, writing},
      {{LeaseResult::NotPermitted, oneNotAppending, 1, lost}, writing},
      {{LeaseResult::NotPermitted, notAppendingOfSome, 1, lost}, writing},
      {{LeaseResult::NotPermitted, partly, 1, kept}, writing},
      {{LeaseResult::NotPermitted, partly, 1, lost}, writing},
      {{LeaseResult::NotPermitted, nobodySeenOfSome, 1, kept}, writing},
      {{LeaseResult::NotPermitted, nobodySeenOfSome, 1, lost}, ownerLost},
      {{LeaseResult::NotPermitted, nobodySeenOfSome, 2, lost}, ownerLost},
  };
  for (const Case& c : cases) {
    const cutter::WayFacts& f = c.facts;
    SCOPED_TRACE(testing::Message()
                 << "lease " << static_cast<int>(f.lease) << ", appending " << f.census.appending
                 << ", not appending " << f.census.notAppending << ", complete "
                 << f.census.complete << ", links " << f.links << ", owner kept " << f.ownerKept);
    // Compared as words, so a failure reads plainly; two refusals are told apart only by the
    // reasons in their rows.
    EXPECT_EQ(Shown(cutter::ChooseTheWay(f)), Shown(c.way));
  }
}

// With InPlace (or once a writer came and went), by what keeps a writer
// from opening the file unseen while it is cut in place.
TEST(ChooseTheWay, InPlaceOnlyWhereOpensAreCovered) {
  // Again the default census must be complete and empty, or NobodyWrites would be false and the
  // rows without a lease held could not go in place.
  const WriterCensus nobody{};
  const WriterCensus appending{.appending = 1, .notAppending = 0, .complete = true};
  const WriterCensus notAppending{.appending = 0, .notAppending = 1, .complete = true};
  const WriterCensus nobodySeenOfSome{.appending = 0, .notAppending = 0, .complete = false};
  // The text of a chosen way whose fallback is the copy; a row whose file has a second name adds
  // the refusal to it.
  const std::string held = "in place, chosen";
  const std::string leased = "in place, chosen, under the write lease";
  const std::string copy = "copy, in place if no room";
  // The census is a reference to one of the locals above, which outlive the table. The three flags
  // stand side by side and are filled by position, so their order here is the order in each row.
  struct Case {
    const WriterCensus& census;
    nlink_t links;
    LeaseResult lease;
    bool opensHeld, copyFits, ownerKept;
    std::string way;
  };
  // Where several reasons hold, the first one tested is told: other names, then room, then the
  // owner. So Unavailable with neither room nor owner says "a copy has no room". The last row
  // shows why only a copy or HasHardLinks may be turned into a cut in place: its census is whole
  // and empty, so NobodyWrites is true, yet the lease saw a writer and the cut must look again.
  const Case cases[] = {
      // opens held
      {nobody, 1, LeaseResult::Held, true, true, true, held},
      {nobody, 2, LeaseResult::Held, true, true, true,
       held + ", else refused: " + cutter::RowOf(Outcome::HasHardLinks).reason},
      {nobody, 1, LeaseResult::NotPermitted, true, false, false, held},
      {nobody, 1, LeaseResult::Unavailable, true, true, true, held},
      // not held, but the lease is this run's: the write lease, else the copy
      {nobody, 1, LeaseResult::Held, false, false, false, leased},
      {nobody, 2, LeaseResult::Held, false, true, true,
       leased + ", else refused: " + cutter::RowOf(Outcome::HasHardLinks).reason},
      // neither: the copy, in place only where the copy cannot be made
      {nobody, 1, LeaseResult::NotPermitted, false, true, true, copy},
      {nobody, 1, LeaseResult::Unavailable, false, true, true, copy},
      {nobody, 1, LeaseResult::NotPermitted, false, false, true,
       held + ", uncovered: a copy has no room"},
      {nobody, 1, LeaseResult::Unavailable, false, false, false,
       held + ", uncovered: a copy has no room"},
      {nobody, 1, LeaseResult::NotPermitted, false, true, false,
       held + ", uncovered: a copy could not keep its owner"},
      {nobody, 2, LeaseResult::NotPermitted, false, true, true,
       held + ", uncovered: a copy would not keep its other names, else refused: " +
           cutter::RowOf(Outcome::HasHardLinks).reason},
      // somebody writes, or cannot be told: as without InPlace
      {nobodySeenOfSome, 1, LeaseResult::NotPermitted, true, true, true,
       "refused: another process has it open for writing"},
      {appending, 1, LeaseResult::OpenForWriting, false, true, true, "in place"},
      {notAppending, 1, LeaseResult::OpenForWriting, true, true, true,
       "refused: another process has it open for writing"},
      {nobody, 1, LeaseResult::OpenForWriting, true, true, true, "look again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "lease " << static_cast<int>(c.lease) << ", appending " << c.census.appending
                 << ", not appending " << c.census.notAppending << ", complete "
                 << c.census.complete << ", links " << c.links << ", held " << c.opensHeld
                 << ", fits " << c.copyFits << ", owner kept " << c.ownerKept);
    // `inPlace` and `mayLookAgain` are on for every row; the second changes the outcome only where
    // the lease saw a writer and a whole census found none.
    const cutter::WayFacts facts{.lease = c.lease,
                                 .census = c.census,
                                 .links = c.links,
                                 .ownerKept = c.ownerKept,
                                 .inPlace = true,
                                 .opensHeld = c.opensHeld,
                                 .copyFits = c.copyFits,
                                 .mayLookAgain = true};
    EXPECT_EQ(Described(cutter::ChooseTheWay(facts)), c.way);
  }
}

// A false answer makes ChooseTheWay skip the census and go by the number of names alone, so a
// wrong one for Unavailable, say, would let a copy replace a file that somebody is writing.
TEST(ChooseTheWay, TheCensusIsTakenWhereverNoLeaseIsHeld) {
  EXPECT_FALSE(cutter::NeedsCensus(LeaseResult::Held));
  EXPECT_TRUE(cutter::NeedsCensus(LeaseResult::NotPermitted));
  EXPECT_TRUE(cutter::NeedsCensus(LeaseResult::OpenForWriting));
  EXPECT_TRUE(cutter::NeedsCensus(LeaseResult::Unavailable));
}

}  // namespace

namespace {

// The words a refusal gives beyond its console line, from the facts alone.
TEST(ChooseTheWay, WhyARefusalIsTold) {
  // Refused for the writer that does not append; the census was whole, so its words come back with
  // nothing added about a lease.
  const WriterCensus writer{
      .appending = 1, .notAppending = 1, .complete = true, .why = "process 7 (w) has it"};
  // The same census gives three different answers below, by the lease and by whether the owner
  // could be kept.
  const WriterCensus hidden{
      .appending = 0, .notAppending = 0, .complete = false, .why = "cannot look at process 1"};
  const WriterCensus nobody{};
  // Each case names its census rather than holding a copy: GCC 12 at -O3
  // takes the copied strings in such a table for uninitialized
  // (-Wmaybe-uninitialized).
  struct Case {
    const WriterCensus& census;
    nlink_t links;
    std::string why;
    LeaseResult lease;
    bool ownerKept;
  };
  // `mayLookAgain` stays false, so `nobody` under OpenForWriting is a refusal and gets the words
  // about a writer in no process; were it true, the way would be to look again and the answer
  // empty. With 2 names the cut is refused too, but for HasHardLinks, to which WhyRefused has
  // nothing to add.
  const Case cases[] = {
      {writer, 1, "process 7 (w) has it", LeaseResult::OpenForWriting, true},
      {hidden, 1, "cannot look at process 1", LeaseResult::Unavailable, true},
      {hidden, 1,
       "cannot look at process 1; CAP_LEASE would let a lease tell whether anybody writes it",
       LeaseResult::NotPermitted, true},
      {hidden, 1,
       "a copy could not keep its owner, and its writers cannot all be seen: cannot look at "
       "process 1; CAP_LEASE would let a lease tell whether anybody writes it",
       LeaseResult::NotPermitted, false},
      {nobody, 1,
       "a writer has it open that no process shows: a descriptor in flight over a socket, or one "
       "closed since",
       LeaseResult::OpenForWriting, true},
      // not refused, or refused for what the row says
      {nobody, 1, "", LeaseResult::Held, true},
      {nobody, 2, "", LeaseResult::Held, true},
      {nobody, 2, "", LeaseResult::Unavailable, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // WhyRefused chooses the way anew from these facts, so it must be given the same ones as the
    // cut itself, or it would explain another outcome.
    const cutter::WayFacts facts{
        .lease = c.lease, .census = c.census, .links = c.links, .ownerKept = c.ownerKept};
    EXPECT_EQ(cutter::WhyRefused(facts), c.why);
  }
}

}  // namespace
