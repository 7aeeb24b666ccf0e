// Feeds arbitrary bytes to the configuration loader as the content of the TOML file, with the
// collection URL, user name and password in the environment. A ConfigError is an accepted
// outcome; any other exception escaping is a finding. A loaded configuration keeps the bounds
// the sync run relies on, and the file is read a second time without the URL variable: the
// outcome may then differ only by the URL the file names.

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "pellory_bridge/engine/plan/models.hpp"
#include "pellory_bridge/engine/settings/config.hpp"
#include "pellory_bridge/errors.hpp"

using namespace pellory_bridge;
namespace fs = std::filesystem;

using pellory_fuzz::check;
using pellory_fuzz::scratch_dir;

namespace {

constexpr const char* URL_VARIABLE = "PELLORY_CALDAV_COLLECTION_URL";
constexpr const char* ENV_URL = "https://dav.example.test/calendars/user/tasks/";
constexpr const char* ENV_USER = "fuzz-user";
constexpr const char* ENV_PASSWORD = "fuzz-password";

std::optional<AppConfig> load(const fs::path& file, std::string& error) {
    try {
        return load_config(file);
    } catch (const ConfigError& e) {
        error = e.what();
        return std::nullopt;
    }
}

bool same_except_url(const AppConfig& a, const AppConfig& b) {
    return a.config_path == b.config_path && a.source_path == b.source_path &&
           a.state_path == b.state_path && a.username == b.username && a.password == b.password &&
           a.verify_tls == b.verify_tls && a.auth == b.auth &&
           a.missing_policy == b.missing_policy &&
           a.missing_grace_observations == b.missing_grace_observations &&
           a.retry_max_attempts == b.retry_max_attempts &&
           a.retry_initial_seconds == b.retry_initial_seconds &&
           a.debounce_seconds == b.debounce_seconds;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // "~" in a path expands to this home, so nothing outside the scratch directory is named.
    ::setenv("HOME", scratch_dir("config").c_str(), 1);
    ::setenv("PELLORY_CALDAV_USERNAME", ENV_USER, 1);
    ::setenv("PELLORY_CALDAV_PASSWORD", ENV_PASSWORD, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path file = scratch_dir("config") / "pellory.toml";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        check(static_cast<bool>(out.flush()), "scratch file written");
    }

    std::string error;
    std::string file_error;
    ::setenv(URL_VARIABLE, ENV_URL, 1);
    const std::optional<AppConfig> config = load(file, error);
    ::unsetenv(URL_VARIABLE);
    const std::optional<AppConfig> from_file = load(file, file_error);

    if (!config) {
        // The variable only ever replaces the file's URL; it cannot rescue another error.
        check(!from_file, "a file refused with the URL variable loads without it");
        return 0;
    }
    const AppConfig& c = *config;
    check(c.collection_url == ENV_URL, "the URL variable wins over the file");
    check(c.username == ENV_USER && c.password == ENV_PASSWORD, "credentials from the environment");
    check(missing_policy_from_text(missing_policy_text(c.missing_policy)) == c.missing_policy,
          "missing policy");
    check(auth_mode_from_text(auth_mode_text(c.auth)) == c.auth, "authentication");
    check(c.missing_grace_observations >= 1, "grace observations at least 1");
    check(c.retry_max_attempts >= 1 && c.retry_max_attempts <= 10, "attempts within 1..10");
    check(c.retry_initial_seconds > 0.0 && !std::isnan(c.retry_initial_seconds), "retry wait");
    check(c.debounce_seconds >= 0.1 && !std::isnan(c.debounce_seconds), "debounce");
    check(c.source_path.is_absolute() && c.state_path.is_absolute(), "paths are absolute");

    if (from_file) {
        const std::string_view url = from_file->collection_url;
        check(url.starts_with("http://") || url.starts_with("https://"), "the file's URL is HTTP");
        check(same_except_url(c, *from_file), "the URL variable changes only the URL");
    } else {
        check(file_error == "caldav.collection_url must be an HTTP or HTTPS URL" ||
                  file_error.starts_with("caldav.collection_url is not set"),
              "without the URL variable only the file's URL can fail");
    }
    return 0;
}
