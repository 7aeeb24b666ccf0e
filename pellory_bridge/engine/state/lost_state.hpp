#pragma once
// The stops of a run whose state file does not fit the collection, carried as data so that each
// front end can word the ways out (the command line with its options, the desktop with its
// buttons):
//  - LostStateError: a first sync (no state file) whose collection already holds objects of
//    this task file under another bridge ID: a lost or replaced state file, or another task
//    file sharing the collection. Writing would put every task there a second time.
//  - CollectionMismatchError: the state records another collection than the configured one.

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pellory_bridge/errors.hpp"

namespace pellory_bridge {

class LostStateError : public StateError {
  public:
    // What a front end needs to word the ways out.
    struct Facts {
        std::filesystem::path state_path;
        // "{state_path}.bak" when it exists: restoring it is the first way out.
        std::optional<std::filesystem::path> backup_path;
        // Each other bridge ID with the number of this file's tasks it holds.
        std::map<std::string, std::size_t> bridges;
        // Each of those bridge IDs with the number of its objects whose source ID no task of
        // this file has: a sign of another task file sharing the collection.
        std::map<std::string, std::size_t> unmatched;
    };

    // `bridges`: each other bridge ID with the number of this file's tasks it holds.
    LostStateError(const std::string& message, std::map<std::string, std::size_t> bridges)
        : StateError(message) {
        facts_.bridges = std::move(bridges);
    }
    LostStateError(const std::string& message, Facts facts)
        : StateError(message), facts_(std::move(facts)) {}

    const std::map<std::string, std::size_t>& bridges() const noexcept { return facts_.bridges; }
    const Facts& facts() const noexcept { return facts_; }

    // The bridge holding most of this file's tasks (the first by ID on a tie); "" for none.
    std::string likeliest_bridge() const {
        std::string best;
        std::size_t most = 0;
        for (const auto& [id, count] : facts_.bridges) {
            if (count > most) {
                best = id;
                most = count;
            }
        }
        return best;
    }

    // The other bridges, most tasks of this file first (then by ID), the likeliest excluded.
    std::vector<std::pair<std::string, std::size_t>> other_bridges() const {
        std::vector<std::pair<std::string, std::size_t>> out;
        const std::string best = likeliest_bridge();
        for (const auto& [id, count] : facts_.bridges) {
            if (id != best)
                out.emplace_back(id, count);
        }
        std::stable_sort(out.begin(), out.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        return out;
    }

  private:
    Facts facts_;
};

// "State belongs to collection {recorded}, not {configured}": the run stopped before any
// request that writes. The URLs are shown without user info.
class CollectionMismatchError : public StateError {
  public:
    CollectionMismatchError(std::string recorded, std::string configured,
                            std::filesystem::path state_path, std::filesystem::path source_path)
        : StateError("State belongs to collection " + recorded + ", not " + configured),
          recorded_(std::move(recorded)),
          configured_(std::move(configured)),
          state_path_(std::move(state_path)),
          source_path_(std::move(source_path)) {}

    const std::string& recorded() const noexcept { return recorded_; }
    const std::string& configured() const noexcept { return configured_; }
    const std::filesystem::path& state_path() const noexcept { return state_path_; }
    const std::filesystem::path& source_path() const noexcept { return source_path_; }

  private:
    std::string recorded_;
    std::string configured_;
    std::filesystem::path state_path_;
    std::filesystem::path source_path_;
};

}  // namespace pellory_bridge
