#pragma once
// The global operator new and delete of a test program that links
// tests/failing_new.cpp: a test can make its Nth large allocation fail.

#include <cstddef>

namespace failingnew {

/// Allocations of this size or more are the large ones: the stream buffers
/// a cut makes.
inline constexpr size_t kLarge = size_t{64} * 1024;
/// The large allocations made since a test last set it to 0.
extern long gLargeCount;
/// The large allocation, counted with gLargeCount, that throws
/// std::bad_alloc; 0: none fails.
extern long gFailLargeAt;

}  // namespace failingnew
