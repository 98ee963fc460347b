#pragma once
// Which way a file over its limit is cut, decided from what was seen of it
// alone: no call is made here, so every case can be tried in a table.

#include <sys/types.h>

#include <cstdint>

#include "cutter/cutter.h"
#include "writers/census.h"
#include "writers/lease.h"

namespace cutter {

/// How a file over its limit is cut, or why it is not.
struct Way {
  enum class Kind : uint8_t { Copy, InPlace, Refuse };
  Kind kind = Kind::Refuse;
  Outcome refusal = Outcome::OpenForWriting;  // with Refuse: how the cut ends

  friend bool operator==(const Way&, const Way&) = default;
};

inline constexpr Way kByCopy{Way::Kind::Copy, Outcome::Cut};
inline constexpr Way kInPlace{Way::Kind::InPlace, Outcome::Cut};
inline constexpr Way Refused(Outcome outcome) { return {Way::Kind::Refuse, outcome}; }

/// Whether ChooseTheWay needs the look at every process for `lease`: where
/// the lease told who writes, it goes by the lease alone.
bool NeedsCensus(writers::LeaseResult lease);

/// The way of the cut, from the lease taken on the file, the writers found
/// in the census (read only when NeedsCensus(lease)) and the file's number
/// of names. See the table in way.cpp.
Way ChooseTheWay(writers::LeaseResult lease, const writers::WriterCensus& census, nlink_t links);

}  // namespace cutter
