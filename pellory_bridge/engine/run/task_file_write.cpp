/*
 * Puts the edited text in place through replace_file_if_unchanged and turns a CHANGED outcome into
 * ConflictError, so callers handle only the remaining outcomes.
 */
#include "pellory_bridge/engine/run/task_file_write.hpp"

#include "pellory_bridge/errors.hpp"

namespace pellory_bridge {

ReplaceResult write_task_file(const std::filesystem::path& path, const std::string& read,
                              const std::string& edited,
                              const std::function<void()>& before_exchange) {
    ReplaceResult result = replace_file_if_unchanged(path, read, edited, before_exchange);
    if (result.outcome == ReplaceOutcome::CHANGED) {
        throw ConflictError(
            "The task file changed while Pellory was setting checkboxes in it; nothing was "
            "written. The next sync starts over: " +
            path.string());
    }
    // Returning is not proof of a write: the outcome may still be a refusal, so callers must check
    // for REPLACED.
    return result;
}

}  // namespace pellory_bridge
