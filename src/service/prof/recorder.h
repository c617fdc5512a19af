// The sampling allocation recorder behind HeapProfiler (heap.cpp): the process's operator new and
// delete take samples only between beginHeapRecording and the matching endHeapRecording.
#pragma once

#include <cstddef>

#include "core/io.h"

namespace orv::service::prof {

// Starts sampling allocations, on average one per MemProfileRate() bytes. Recordings nest: the
// samples are kept until the last one ends.
void beginHeapRecording();

// Writes the heap profile of the samples taken since recording began into w and ends this
// recording.
void endHeapRecording(core::Writer& w);

// Whether the process's operator new and delete are the recorder's (not in sanitizer builds).
bool HeapRecorderActive();

// Limits on what a recording keeps: samples beyond them are not recorded.
inline constexpr std::size_t kMaxLiveSamples = 1 << 16;
inline constexpr std::size_t kMaxStacks = 1 << 13;
inline constexpr int kMaxStackDepth = 32;

}  // namespace orv::service::prof
