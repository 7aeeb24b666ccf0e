/*
 * Finds the home and per-user directories from the environment, with fallbacks, and turns
 * user-written paths into absolute ones. expand_user and xdg_dir both build on home_dir, so a
 * changed $HOME moves all their results except "~user", which is looked up in the password
 * database.
 */
#include "pellory_bridge/platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace pellory_bridge {

std::filesystem::path home_dir() {
    // An empty HOME counts as unset.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        return pw->pw_dir;
    }
    return "/";
}

namespace {

std::filesystem::path xdg_dir(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    std::filesystem::path dir = value != nullptr ? std::filesystem::path(value) : "";
    // A relative value such as "state" is replaced as a whole, not joined to the home directory.
    if (dir.empty() || !dir.is_absolute())
        dir = home_dir() / fallback;
    return dir;
}

}  // namespace

std::filesystem::path user_state_dir() {
    return xdg_dir("XDG_STATE_HOME", ".local/state");
}

std::filesystem::path user_cache_dir() {
    return xdg_dir("XDG_CACHE_HOME", ".cache");
}

std::filesystem::path expand_user(const std::string& path) {
    if (path.empty() || path[0] != '~')
        return path;
    const std::size_t slash = path.find('/');
    // For "~user/x" the slash is at 5, so 4 characters from position 1 give "user".
    const std::string user =
        path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::filesystem::path home;
    if (user.empty()) {
        home = home_dir();
    } else {
        const passwd* pw = getpwnam(user.c_str());
        if (pw == nullptr || pw->pw_dir == nullptr)
            return path;  // unknown user: left as written
        // Copied into a path at once, because the record belongs to the C library and a later
        // lookup may overwrite it.
        home = pw->pw_dir;
    }
    if (slash == std::string::npos)
        return home;
    // "~//x" is "~/x": an absolute right-hand side would make operator/ drop the home.
    const std::size_t rest = path.find_first_not_of('/', slash);
    // Only slashes after the name, as in "~/", give the home directory itself.
    return rest == std::string::npos ? home : home / path.substr(rest);
}

std::filesystem::path resolve_path(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    // Without an absolute form, work goes on with the path as given.
    if (ec)
        absolute = path;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ec);
    // When links cannot be resolved, for example for lack of permission, only "." and ".." are
    // removed, by text alone.
    if (ec)
        return absolute.lexically_normal();
    // weakly_canonical keeps a trailing separator as an empty last element; drop it.
    if (!resolved.has_filename() && resolved.has_parent_path() &&
        resolved != resolved.root_path()) {
        resolved = resolved.parent_path();
    }
    return resolved;
}

}  // namespace pellory_bridge
