#pragma once
// The refusal of a first sync (no state file) whose collection already holds objects of this
// task file under another bridge ID: a lost or replaced state file, or a second state made for
// the same file and collection. Writing would put every task there a second time. The bridge
// IDs are carried as data so that a front end can offer to take those objects over
// (rebuild_state) instead of naming a command.

#include <cstddef>
#include <map>
#include <string>
#include <utility>

#include "pellory_bridge/errors.hpp"

namespace pellory_bridge {

class LostStateError : public StateError {
  public:
    // `bridges`: each other bridge ID with the number of this file's tasks it holds.
    LostStateError(const std::string& message, std::map<std::string, std::size_t> bridges)
        : StateError(message), bridges_(std::move(bridges)) {}

    const std::map<std::string, std::size_t>& bridges() const noexcept { return bridges_; }

    // The bridge holding most of this file's tasks (the first by ID on a tie); "" for none.
    std::string likeliest_bridge() const {
        std::string best;
        std::size_t most = 0;
        for (const auto& [id, count] : bridges_) {
            if (count > most) {
                best = id;
                most = count;
            }
        }
        return best;
    }

  private:
    std::map<std::string, std::size_t> bridges_;
};

}  // namespace pellory_bridge
