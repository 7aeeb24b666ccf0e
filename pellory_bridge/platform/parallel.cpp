/*
 * Decides how many parts a job is worth and runs them side by side, holding each part's exception
 * back until all threads are joined.
 */
#include "pellory_bridge/platform/parallel.hpp"

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

namespace pellory_bridge {

std::size_t part_count(std::size_t items, std::size_t min_items) noexcept {
    constexpr std::size_t MAX_PARTS = 4;
    // hardware_concurrency may return 0 when the number is unknown; the clamp turns that into 1.
    const std::size_t threads =
        std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, MAX_PARTS);
    // With 4 threads, 1000 items and a minimum of 300 give 3 parts; 100 items give 0, which the
    // clamp below raises to 1.
    const std::size_t by_size = min_items == 0 ? threads : items / min_items;
    return std::clamp<std::size_t>(by_size, 1, threads);
}

void run_parts(std::size_t parts, const std::function<void(std::size_t)>& work) {
    // One slot per part, so threads store their failures without a lock.
    std::vector<std::exception_ptr> failures(parts);
    const auto run = [&](std::size_t part) {
        try {
            work(part);
        } catch (...) {
            failures[part] = std::current_exception();
        }
    };
    // Both lists hold their room before the first thread starts: nothing below may throw
    // while a thread is running unjoined.
    std::vector<std::thread> threads;
    std::vector<std::size_t> left_over;
    threads.reserve(parts);
    left_over.reserve(parts);
    for (std::size_t part = 1; part < parts; ++part) {
        try {
            threads.emplace_back(run, part);
        } catch (...) {
            left_over.push_back(part);
        }
    }
    // With zero parts there is no slot 0 to store a failure in.
    if (parts > 0)
        run(0);
    for (std::thread& thread : threads)
        thread.join();
    for (const std::size_t part : left_over)
        run(part);
    for (const std::exception_ptr& failure : failures) {
        if (failure)
            std::rethrow_exception(failure);
    }
}

}  // namespace pellory_bridge
