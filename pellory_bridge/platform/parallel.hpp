#pragma once
// Splitting work across a few threads.

#include <cstddef>
#include <functional>

namespace pellory_bridge {

// How many parts to split `items` units of work into: one per hardware thread (at most four),
// each part at least `min_items` units, and never fewer than one.
std::size_t part_count(std::size_t items, std::size_t min_items) noexcept;

// Runs work(0) to work(parts - 1) at the same time: part 0 on the calling thread, every other
// part on a thread of its own, or on the calling thread afterwards when no thread can be
// started. Returns once every part has ended; if any failed, rethrows the exception of the
// lowest-numbered part that did.
void run_parts(std::size_t parts, const std::function<void(std::size_t)>& work);

}  // namespace pellory_bridge
