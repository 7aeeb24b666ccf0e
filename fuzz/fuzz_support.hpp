#pragma once
// What the fuzz harnesses share: the invariant check that turns a broken promise into a finding,
// and a per-process scratch directory for readers that take a file.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace pellory_fuzz {

inline void check(bool ok, const char* what) {
    if (ok)
        return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// One directory per process, named after the harness, in memory where the system offers it
// (some readers sync what they write), removed on a normal exit. Never destroyed, so that the
// exit handler still finds it after static destructors ran.
inline const std::filesystem::path& scratch_dir(const char* harness) {
    namespace fs = std::filesystem;
    static const fs::path* dir = [harness] {
        std::error_code ec;
        fs::path base = "/dev/shm";
        if (!fs::is_directory(base, ec) || ::access(base.c_str(), W_OK) != 0)
            base = fs::temp_directory_path();
        auto* made = new fs::path(base / ("pellory-" + std::string(harness) + "-fuzz-" +
                                          std::to_string(::getpid())));
        fs::create_directories(*made);
        return made;
    }();
    static const bool cleanup = std::atexit([] {
                                    std::error_code ignored;
                                    fs::remove_all(*dir, ignored);
                                }) == 0;
    (void)cleanup;
    return *dir;
}

}  // namespace pellory_fuzz
