#pragma once
// Which way a file over its limit is cut, decided from what was seen of it
// alone: no call is made here, so every case can be tried in a table.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "cutter/cutter.h"
#include "writers/census.h"
#include "writers/lease.h"

namespace cutter {

/// How a file over its limit is cut, or why it is not.
struct Way {
  /// LookAgain: a writer came and went between the lease and the look; the
  /// cut starts over.
  enum class Kind : uint8_t { Copy, InPlace, Refuse, LookAgain };
  Kind kind = Kind::Refuse;
  Outcome refusal = Outcome::OpenForWriting;  // with Refuse: how the cut ends
  /// With InPlace: the run's InPlace chose it for a file that nobody
  /// writes. Where the file cannot be cut in place, `refusal` tells its way
  /// instead: Cut for the copy, or the refusal the copy would meet.
  bool chosen = false;
  /// With chosen: no hold on the file's opens can be had, so the write
  /// lease must be, before anything is shown; where it cannot, the copy.
  bool needsWriteLease = false;
  /// With chosen: neither the hold nor the write lease can be had, and the
  /// file is cut in place only because a copy of it cannot be made, for
  /// this reason; null otherwise.
  const char* uncoveredBecause = nullptr;
  /// With the copy: where the temporary file cannot be created for want
  /// of room, the cut starts over in place.
  bool inPlaceIfNoRoom = false;

  friend bool operator==(const Way&, const Way&) = default;
};

inline constexpr Way kByCopy{Way::Kind::Copy, Outcome::Cut};
inline constexpr Way kInPlace{Way::Kind::InPlace, Outcome::Cut};
inline constexpr Way kLookAgain{Way::Kind::LookAgain, Outcome::OpenForWriting};
inline constexpr Way Refused(Outcome outcome) { return {Way::Kind::Refuse, outcome}; }

/// What the way is chosen from: the lease taken on the file, the writers
/// found in the look at every process (read only when NeedsCensus(lease)),
/// the file's number of names, and whether a copy could be given the file's
/// owner and group by this run. With InPlace: whether a hold on the file's
/// opens can be had, and whether the copy has room.
struct WayFacts {
  writers::LeaseResult lease = writers::LeaseResult::Unavailable;
  writers::WriterCensus census;
  nlink_t links = 1;
  bool ownerKept = true;
  /// The run's InPlace, or a writer came and went during an attempt before:
  /// a file nobody writes is cut in place where its opens can be covered.
  bool inPlace = false;
  bool opensHeld = false;
  bool copyFits = true;
  /// The cut may start over to look again at a writer that came and went.
  bool mayLookAgain = false;
};

/// Whether ChooseTheWay needs the look at every process for `lease`: only a
/// lease held tells that nobody writes; every other answer, our own rights
/// included, leaves the writers to be looked at.
bool NeedsCensus(writers::LeaseResult lease);

/// Whether `lease` and `census` tell that nobody writes the file: a lease
/// held, or a whole census that found nobody.
bool NobodyWrites(writers::LeaseResult lease, const writers::WriterCensus& census);

/// The way of the cut from `facts`. See the tables in way.cpp.
Way ChooseTheWay(const WayFacts& facts);

/// Why ChooseTheWay refuses the cut, in plain words, where `facts` tell
/// more than the refusal's own reason: the writers without O_APPEND, the
/// process that could not be looked at, a writer that is in no process.
/// Empty otherwise.
std::string WhyRefused(const WayFacts& facts);

}  // namespace cutter
