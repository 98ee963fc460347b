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

std::string Shown(const Way& way) {
  switch (way.kind) {
    case Way::Kind::Copy:
      return "copy";
    case Way::Kind::InPlace:
      return "in place";
    case Way::Kind::Refuse:
      return std::string("refused: ") + cutter::RowOf(way.refusal).reason;
  }
  return "?";
}

TEST(ChooseTheWay, FollowsTheWritersAndTheNames) {
  const WriterCensus nobody{};
  const WriterCensus appending{.appending = 2, .notAppending = 0, .complete = true};
  const WriterCensus oneNotAppending{.appending = 1, .notAppending = 1, .complete = true};
  const WriterCensus partly{.appending = 1, .notAppending = 0, .complete = false};
  const WriterCensus nobodySeenOfSome{.appending = 0, .notAppending = 0, .complete = false};
  const Way copy = cutter::kByCopy;
  const Way inPlace = cutter::kInPlace;
  const Way writing = cutter::Refused(Outcome::OpenForWriting);
  const Way linked = cutter::Refused(Outcome::HasHardLinks);
  struct Case {
    LeaseResult lease;
    WriterCensus census;
    nlink_t links;
    Way way;
  };
  const Case cases[] = {
      // the lease tells: the census is not looked at
      {LeaseResult::Held, nobody, 1, copy},
      {LeaseResult::Held, appending, 1, copy},
      {LeaseResult::Held, oneNotAppending, 1, copy},
      {LeaseResult::NotPermitted, nobody, 1, copy},
      {LeaseResult::NotPermitted, partly, 1, copy},
      {LeaseResult::Held, nobody, 2, linked},
      {LeaseResult::NotPermitted, nobody, 3, linked},
      // somebody writes, as the lease says
      {LeaseResult::OpenForWriting, appending, 1, inPlace},
      {LeaseResult::OpenForWriting, appending, 2, inPlace},
      {LeaseResult::OpenForWriting, oneNotAppending, 1, writing},
      {LeaseResult::OpenForWriting, partly, 1, writing},
      {LeaseResult::OpenForWriting, nobodySeenOfSome, 1, writing},
      {LeaseResult::OpenForWriting, nobody, 1, writing},  // gone, or unseen
      // no lease to be had: the census alone
      {LeaseResult::Unavailable, nobody, 1, copy},
      {LeaseResult::Unavailable, nobody, 2, linked},
      {LeaseResult::Unavailable, appending, 1, inPlace},
      {LeaseResult::Unavailable, appending, 2, inPlace},
      {LeaseResult::Unavailable, oneNotAppending, 1, writing},
      {LeaseResult::Unavailable, partly, 2, writing},
      {LeaseResult::Unavailable, nobodySeenOfSome, 1, writing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "lease " << static_cast<int>(c.lease) << ", appending " << c.census.appending
                 << ", not appending " << c.census.notAppending << ", complete "
                 << c.census.complete << ", links " << c.links);
    EXPECT_EQ(Shown(cutter::ChooseTheWay(c.lease, c.census, c.links)), Shown(c.way));
  }
}

TEST(ChooseTheWay, TheCensusIsTakenOnlyWhereTheLeaseDoesNotTell) {
  EXPECT_FALSE(cutter::NeedsCensus(LeaseResult::Held));
  EXPECT_FALSE(cutter::NeedsCensus(LeaseResult::NotPermitted));
  EXPECT_TRUE(cutter::NeedsCensus(LeaseResult::OpenForWriting));
  EXPECT_TRUE(cutter::NeedsCensus(LeaseResult::Unavailable));
}

}  // namespace
