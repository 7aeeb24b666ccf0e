#pragma once
// Desktop profiles: which task file goes to which CalDAV collection as which user. Stored as one
// JSON array in profiles.json in the per-user data directory. Passwords never enter a profile.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pellory_bridge/engine/plan/models.hpp"

namespace pellory_bridge::desktop {

// Per-user data directory: $XDG_DATA_HOME/Pellory (else ~/.local/share/Pellory) on Linux and
// other Unix systems, ~/Library/Application Support/Pellory on macOS, %LOCALAPPDATA%\Pellory
// (else ~/AppData/Local/Pellory) on Windows. An empty variable counts as unset, as the XDG base
// directory rules ask. Computed on each call; neither created nor checked.
std::filesystem::path app_data_dir();

// An immutable profile. Change one by copying fields() and building a new Profile.
class Profile {
  public:
    struct Fields {
        std::string id;
        std::string name;
        std::string source_path;
        std::string collection_url;
        std::string username;
        bool verify_tls = true;
        double debounce_seconds = 2.0;
        // Watch the task file and sync after each edit, from the next start on as well.
        bool background_sync = false;
        // Set the task file's checkbox of a task completed or reopened on another client
        // (sync.take_remote_completion).
        bool take_remote_completion = false;
        // Write the fields another client changed into the task's line (sync.take_remote_changes).
        bool take_remote_changes = false;
        // What a sync does about conflicts; unset, a sync started by hand stops and a
        // background sync writes the other tasks (sync.on_conflict).
        std::optional<ConflictPolicy> on_conflict;
        // While a setting brings changes home, how often the background sync asks the server
        // for them without an edit (watch.poll_seconds).
        double poll_seconds = 300.0;
        // Connections a run's writes use at once, 1 to MOST_CONNECTIONS
        // (caldav.max_connections); unset, the engine's default.
        std::optional<int> max_connections;

        bool operator==(const Fields&) const = default;
    };

    // What Profile::create takes, by name:
    // Profile::create({.name = ..., .source_path = ..., .collection_url = ..., .username = ...}).
    struct CreateArgs {
        std::string name;
        std::string source_path;
        std::string collection_url;
        std::string username;
        bool verify_tls = true;
    };

    // Takes the fields as they stand (the loader and copies use this).
    explicit Profile(Fields fields) : f_(std::move(fields)) {}

    // A new profile with a fresh random id: the name trimmed ("My tasks" when nothing is left),
    // the task file with "~" expanded and resolved to an absolute path, URL and user name trimmed.
    static Profile create(const CreateArgs& args);

    const Fields& fields() const { return f_; }
    const std::string& id() const { return f_.id; }
    const std::string& name() const { return f_.name; }
    const std::string& source_path() const { return f_.source_path; }
    const std::string& collection_url() const { return f_.collection_url; }
    const std::string& username() const { return f_.username; }
    bool verify_tls() const { return f_.verify_tls; }
    double debounce_seconds() const { return f_.debounce_seconds; }
    bool background_sync() const { return f_.background_sync; }
    bool take_remote_completion() const { return f_.take_remote_completion; }
    bool take_remote_changes() const { return f_.take_remote_changes; }
    const std::optional<ConflictPolicy>& on_conflict() const { return f_.on_conflict; }
    double poll_seconds() const { return f_.poll_seconds; }
    const std::optional<int>& max_connections() const { return f_.max_connections; }

    bool operator==(const Profile&) const = default;

  private:
    Fields f_;
};

inline constexpr const char* DEFAULT_PROFILE_NAME = "My tasks";

// The name rule of Profile::create: trimmed, or "My tasks" when empty.
std::string normalise_profile_name(const std::string& name);
// The task-file rule of Profile::create: "~" expanded, absolute, links resolved, as text; an
// empty (or blank) field stays empty.
std::string normalise_source_path(const std::string& path);

// The text profiles.json holds for these profiles, byte for byte (the store's writer).
std::string render_profiles(const std::vector<Profile>& profiles);

// Reads and writes one profiles file; keeps nothing in memory between calls.
class ProfileStore {
  public:
    // The result of reading the file. `unreadable` is set when the file exists but is not a
    // well-formed profiles list (unreadable, not UTF-8, not JSON, not an array, a bad row).
    struct Loaded {
        std::vector<Profile> profiles;
        bool unreadable = false;
    };

    // Without a path: app_data_dir() / "profiles.json".
    ProfileStore();
    explicit ProfileStore(std::filesystem::path path);

    const std::filesystem::path& path() const { return path_; }

    // All or nothing: a missing or malformed file gives the empty list. Never throws.
    std::vector<Profile> load() const;
    Loaded inspect() const;

    // Replaces the whole file: directory created, "<file>.tmp" written and synced, then renamed
    // over the file. Throws std::system_error; the old file is then unchanged.
    void save(const std::vector<Profile>& profiles) const;

    // Both work from what load() gives. upsert replaces the profile where it stands (a new one
    // goes last). When the existing file did not load, it is first moved
    // aside to "<file>.unreadable-<UTC time stamp>" rather than being overwritten; the new name
    // is returned so the caller can tell the user. Throws what save() throws.
    std::optional<std::filesystem::path> upsert(const Profile& profile) const;
    // Drops every profile with this id and saves, also when none matched. ("delete" is taken.)
    std::optional<std::filesystem::path> delete_profile(const std::string& profile_id) const;

  private:
    std::optional<std::filesystem::path> set_aside_unreadable() const;

    std::filesystem::path path_;
};

}  // namespace pellory_bridge::desktop
