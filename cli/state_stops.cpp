// The ways out of a run whose state does not fit the collection, in the command line's words:
// the engine says what it found (bridge IDs, counts, URLs, paths), this file names the
// commands and settings.

#include <optional>
#include <string>

#include "cli/commands.hpp"
#include "pellory_bridge/engine/state/lost_state.hpp"
#include "pellory_bridge/engine/state/state.hpp"
#include "pellory_bridge/platform/paths.hpp"

namespace pellory_cli {

namespace {

// A path as a person would type it: "~/..." below the home directory.
std::string shown_path(const std::filesystem::path& path) {
    // The comparison is textual and never touches the disk, so links are not resolved. With home
    // /home/ann, /home/ann/x/s.json gives x/s.json and prints as "~/x/s.json"; /srv/s.json gives
    // ../../srv/s.json, whose first part is "..", and prints in full.
    const std::filesystem::path relative = path.lexically_relative(pellory_bridge::home_dir());
    // The empty test must come first: an empty path has no first component to dereference.
    if (!relative.empty() && *relative.begin() != ".." && relative.is_relative())
        return "~/" + relative.generic_string();
    return path.string();
}

// The same evidence fits two situations, a lost state or a second task file in the collection, so
// the text offers a way out for each and leaves the choice to the user.
std::string lost_state(const pellory_bridge::LostStateError& lost) {
    const auto& facts = lost.facts();
    const std::string bridge = lost.likeliest_bridge();
    std::string text = lost.what();
    text += ".\nIf this file lost its state: ";
    if (facts.backup_path) {
        text += "restore the backup (copy " + facts.backup_path->string() + " to " +
                facts.state_path.string() + "), or rebuild";
    } else {
        text += "rebuild";
    }
    text += " the state from the server with `pellory rebuild-state --bridge-id " + bridge + "`.";
    text += "\nIf these are the tasks of another task file sharing this collection";
    // The count is added only when the bridge ID named above has an entry in `unmatched`;
    // otherwise the sentence runs on without it.
    if (const auto it = facts.unmatched.find(bridge); it != facts.unmatched.end()) {
        text += " (bridge ID " + bridge + " also holds " + std::to_string(it->second) +
                (it->second == 1 ? " task" : " tasks") + " that this file does not have)";
    }
    text +=
        ": start a new state beside them with `pellory sync --new-state`; their objects "
        "stay untouched.";
    return text;
}

std::string other_collection(const pellory_bridge::CollectionMismatchError& mismatch) {
    std::string text = mismatch.what();
    text += "; nothing was written.\nIf the configuration should point to " + mismatch.recorded() +
            ": set caldav.collection_url (or PELLORY_CALDAV_COLLECTION_URL) back to it.";
    // The default state path is derived from the task file's path, so without one this second way
    // out is left off.
    if (!mismatch.source_path().empty()) {
        // Derived from the configured collection, not the recorded one, so the suggested file
        // belongs to the new collection while the existing state file stays with the old.
        const auto paths =
            pellory_bridge::default_state_paths(mismatch.source_path(), mismatch.configured());
        text += "\nIf the task file should go to " + mismatch.configured() +
                " as well: give it a state file of its own there, with `path = \"" +
                shown_path(paths.state) + "\"` under [state] in the configuration (" +
                mismatch.state_path().string() + " stays with " + mismatch.recorded() + ").";
    }
    return text;
}

std::string other_source(const pellory_bridge::SourceMismatchError& mismatch) {
    // Without a known bridge ID the command shows the placeholder "ID" for the user to fill in.
    const std::string bridge = mismatch.bridge_id().empty() ? "ID" : mismatch.bridge_id();
    return std::string(mismatch.what()) +
           ". If the task file was moved, move the state file aside and run "
           "`pellory rebuild-state --bridge-id " +
           bridge + "`";
}

}  // namespace

// Picks the wording by the exception's dynamic type. The pointer casts give null on a mismatch
// instead of throwing, so any other failure falls through to nullopt and the caller can tell that
// there is no special text for it.
std::optional<std::string> state_stop_message(const std::exception& failure) {
    if (const auto* lost = dynamic_cast<const pellory_bridge::LostStateError*>(&failure))
        return lost_state(*lost);
    if (const auto* mismatch =
            dynamic_cast<const pellory_bridge::CollectionMismatchError*>(&failure))
        return other_collection(*mismatch);
    if (const auto* moved = dynamic_cast<const pellory_bridge::SourceMismatchError*>(&failure))
        return other_source(*moved);
    return std::nullopt;
}

}  // namespace pellory_cli
