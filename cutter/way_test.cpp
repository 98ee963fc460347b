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

// Only a refusal carries its outcome into the text, as the reason of its row. A way in place reads
// the same whether chosen or not, so tests that care about `chosen` or the refusal kept beside it
// have to compare the Way itself.
std::string Shown(const Way& way) {
  switch (way.kind) {
    case Way::Kind::Copy:
      return "copy";
    case Way::Kind::InPlace:
      return "in place";
    case Way::Kind::Refuse:
      return std::string("refused: ") + cutter::RowOf(way.refusal).reason;
  }
  // The switch has no default, so a compiler that warns of unhandled enumerators can point at a
  // new kind; this line covers a value outside the enumeration.
  return "?";
}

// Each row goes through ChooseTheWay alone. The facts stand in the order of WayFacts' members:
// lease, census, number of names, whether the owner can be kept.
TEST(ChooseTheWay, FollowsTheWritersAndTheNames) {
  // The rows that expect a copy without a lease rest on the defaults of WriterCensus: both counts
  // zero and the look complete.
  const WriterCensus nobody{};
  const WriterCensus appending{.appending = 2, .notAppending = 0, .complete = true, .why = {}};
  // An appending writer is there too, so that these rows show the order of the checks: one writer
  // without O_APPEND refuses the cut before the appending ones can bring it in place.
  const WriterCensus oneNotAppending{
      .appending = 1, .notAppending = 1, .complete = true, .why = {}};
  // One such writer is enough however much of the look failed, and it comes before the owner: with
  // NotPermitted and the owner lost the answer is still OpenForWriting.
  const WriterCensus notAppendingOfSome{
      .appending = 0, .notAppending = 1, .complete = false, .why = {}};
  // A writer that was not seen might not append, so the appending one that was seen does not allow
  // a cut in place.
  const WriterCensus partly{.appending = 1, .notAppending = 0, .complete = false, .why = {}};
  // Of the censuses here, this is the one where `ownerKept` changes the answer, and then only with
  // NotPermitted.
  const WriterCensus nobodySeenOfSome{
      .appending = 0, .notAppending = 0, .complete = false, .why = {}};
  const Way copy = cutter::kByCopy;
  const Way inPlace = cutter::kInPlace;
  const Way writing = cutter::Refused(Outcome::OpenForWriting);
  const Way linked = cutter::Refused(Outcome::HasHardLinks);
  const Way ownerLost = cutter::Refused(Outcome::CannotKeepOwner);
  constexpr bool kept = true;
  constexpr bool lost = false;
  struct Case {
    cutter::WayFacts facts;
    Way way;
  };
  // The last row, traced: no lease is held, both counts are 0, the lease does not report a writer,
  // and the look is incomplete. With NotPermitted and the owner lost that gives CannotKeepOwner,
  // and the 2 names are never reached.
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
      {{LeaseResult::OpenForWriting, nobody, 1, kept}, writing},  // gone, or unseen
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
    // The rows have no names, so the trace prints the facts of the one that failed. The lease
    // appears as its number, since a scoped enumeration has no stream output of its own.
    SCOPED_TRACE(testing::Message()
                 << "lease " << static_cast<int>(f.lease) << ", appending " << f.census.appending
                 << ", not appending " << f.census.notAppending << ", complete "
                 << f.census.complete << ", links " << f.links << ", owner kept " << f.ownerKept);
    // Compared as text, so that a failure reads in words; EXPECT lets the remaining rows run after
    // one fails.
    EXPECT_EQ(Shown(cutter::ChooseTheWay(f)), Shown(c.way));
  }
}

TEST(PreferInPlace, OnlyWhereNobodyWrites) {
  const WriterCensus nobody{};
  const WriterCensus appending{.appending = 1, .notAppending = 0, .complete = true};
  const WriterCensus notAppending{.appending = 0, .notAppending = 1, .complete = true};
  const WriterCensus nobodySeenOfSome{.appending = 0, .notAppending = 0, .complete = false};
  const Way copy = cutter::kByCopy;
  const Way linked = cutter::Refused(Outcome::HasHardLinks);
  const Way writing = cutter::Refused(Outcome::OpenForWriting);
  // `refusal` records what the way was before the preference: a copy becomes Cut here, while a
  // refusal for a second name stays HasHardLinks in the next one.
  const Way chosen{Way::Kind::InPlace, Outcome::Cut, true};
  const Way chosenLinked{Way::Kind::InPlace, Outcome::HasHardLinks, true};
  // The incoming way is written by hand instead of taken from ChooseTheWay, so pairs that function
  // would not give can be tried as well.
  struct Case {
    Way way;
    LeaseResult lease;
    WriterCensus census;
    Way preferred;
  };
  // A copy or a second name changes only if the lease is held or a complete census counts nobody:
  // `nobodySeenOfSome` has zero counts too, but is incomplete, so its rows keep their way. The
  // last three rows return at the first check, before lease or census is read.
  const Case cases[] = {
      {copy, LeaseResult::Held, nobody, chosen},
      {linked, LeaseResult::Held, nobody, chosenLinked},
      {copy, LeaseResult::NotPermitted, nobody, chosen},
      {linked, LeaseResult::NotPermitted, nobody, chosenLinked},
      {copy, LeaseResult::NotPermitted, nobodySeenOfSome, copy},
      {linked, LeaseResult::NotPermitted, nobodySeenOfSome, linked},
      {copy, LeaseResult::NotPermitted, notAppending, copy},  // (never so from ChooseTheWay)
      {copy, LeaseResult::NotPermitted, appending, copy},
      {copy, LeaseResult::Unavailable, nobody, chosen},
      {cutter::kInPlace, LeaseResult::OpenForWriting, appending, cutter::kInPlace},
      {writing, LeaseResult::OpenForWriting, notAppending, writing},
      {writing, LeaseResult::Unavailable, nobodySeenOfSome, writing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << Shown(c.way) << ", lease " << static_cast<int>(c.lease)
                                    << ", appending " << c.census.appending << ", not appending "
                                    << c.census.notAppending << ", complete " << c.census.complete);
    // Compared with Way's own operator==, because Shown gives "in place" for kInPlace, `chosen`
    // and `chosenLinked` alike.
    EXPECT_EQ(cutter::PreferInPlace(c.way, c.lease, c.census), c.preferred);
  }
}

// ChooseTheWay asks NeedsCensus itself, so an answer changed here also moves that lease to another
// branch there.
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
  // WhyRefused passes the census's own words on unchanged when the refusal is OpenForWriting.
  const WriterCensus writer{
      .appending = 1, .notAppending = 1, .complete = true, .why = "process 7 (w) has it"};
  const WriterCensus hidden{
      .appending = 0, .notAppending = 0, .complete = false, .why = "cannot look at process 1"};
  // Its `why` has to be empty: WhyRefused looks at that first, and would never get to the sentence
  // about a writer no process shows.
  const WriterCensus nobody{};
  // Each case names its census rather than holding a copy: GCC 12 at -O3
  // takes the copied strings in such a table for uninitialized
  // (-Wmaybe-uninitialized).
  struct Case {
    // A reference, so the censuses above must live as long as the table; as locals of the same
    // test they do.
    const WriterCensus& census;
    nlink_t links;
    std::string why;
    LeaseResult lease;
    bool ownerKept;
  };
  // `hidden` with NotPermitted shows both forms: owner kept gives OpenForWriting and the bare
  // words, owner lost gives CannotKeepOwner and the longer sentence ending in the same words. Two
  // names give HasHardLinks, for which nothing is added.
  const Case cases[] = {
      {writer, 1, "process 7 (w) has it", LeaseResult::OpenForWriting, true},
      {hidden, 1, "cannot look at process 1", LeaseResult::Unavailable, true},
      {hidden, 1, "cannot look at process 1", LeaseResult::NotPermitted, true},
      {hidden, 1,
       "a copy could not keep its owner, and its writers cannot all be seen: cannot look at "
       "process 1",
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
    const cutter::WayFacts facts{
        .lease = c.lease, .census = c.census, .links = c.links, .ownerKept = c.ownerKept};
    EXPECT_EQ(cutter::WhyRefused(facts), c.why);
  }
}

}  // namespace
