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
  enum class Kind : uint8_t { Copy, InPlace, Refuse };
  Kind kind = Kind::Refuse;
  Outcome refusal = Outcome::OpenForWriting;  // with Refuse: how the cut ends
  /// With InPlace: the run's InPlace chose it for a file that nobody
  /// writes. Where the file cannot be cut in place, `refusal` tells its way
  /// instead: Cut for the copy, or the refusal the copy would meet.
  bool chosen = false;

  friend bool operator==(const Way&, const Way&) = default;
};

inline constexpr Way kByCopy{Way::Kind::Copy, Outcome::Cut};
inline constexpr Way kInPlace{Way::Kind::InPlace, Outcome::Cut};
inline constexpr Way Refused(Outcome outcome) { return {Way::Kind::Refuse, outcome}; }

/// What the way is chosen from: the lease taken on the file, the writers
/// found in the look at every process (read only when NeedsCensus(lease)),
/// the file's number of names, and whether a copy could be given the file's
/// owner and group by this run.
struct WayFacts {
  writers::LeaseResult lease = writers::LeaseResult::Unavailable;
  writers::WriterCensus census;
  nlink_t links = 1;
  bool ownerKept = true;
};

/// Whether ChooseTheWay needs the look at every process for `lease`: only a
/// lease held tells that nobody writes; every other answer, our own rights
/// included, leaves the writers to be looked at.
bool NeedsCensus(writers::LeaseResult lease);

/// The way of the cut from `facts`. See the table in way.cpp.
Way ChooseTheWay(const WayFacts& facts);

/// The way of the cut for a run with InPlace, from the way ChooseTheWay
/// gave and what it went by: a file that nobody writes (the lease told, or
/// a whole census found nobody) and that would be copied, or refused for its
/// second name, is cut in place by choice. Every other way stays. `census`
/// is the one ChooseTheWay went by (none for a lease held).
Way PreferInPlace(const Way& way, writers::LeaseResult lease, const writers::WriterCensus& census);

/// Why ChooseTheWay refuses the cut, in plain words, where `facts` tell
/// more than the refusal's own reason: the writers without O_APPEND, the
/// process that could not be looked at, a writer that is in no process.
/// Empty otherwise.
std::string WhyRefused(const WayFacts& facts);

}  // namespace cutter
