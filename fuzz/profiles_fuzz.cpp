// Feeds arbitrary bytes to the desktop profiles store as the content of profiles.json. Reading
// never throws, whatever the file holds. What loads must survive the store's own writer: saved
// and read again it gives the same list, and the file holds exactly render_profiles' text.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "pellory_bridge/desktop/profiles.hpp"

using namespace pellory_bridge::desktop;
namespace fs = std::filesystem;

namespace {

void check(bool ok, const char* what) {
    if (ok)
        return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// One directory per process, in memory where the system offers it (the store syncs every save
// to disk), removed on a normal exit. Never destroyed, so the exit handler still finds it.
const fs::path& scratch_dir() {
    static const fs::path* dir = [] {
        std::error_code ec;
        fs::path base = "/dev/shm";
        if (!fs::is_directory(base, ec) || ::access(base.c_str(), W_OK) != 0)
            base = fs::temp_directory_path();
        auto* made = new fs::path(base / ("pellory-profiles-fuzz-" + std::to_string(::getpid())));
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

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path file = scratch_dir() / "profiles.json";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        check(static_cast<bool>(out.flush()), "scratch file written");
    }
    const ProfileStore store(file);

    // Both readers are documented never to throw; an escaping exception fails the run here.
    const ProfileStore::Loaded loaded = store.inspect();
    check(store.load() == loaded.profiles, "load gives what inspect gives");
    check(!loaded.unreadable || loaded.profiles.empty(), "an unreadable file gives no profiles");
    if (loaded.unreadable)
        return 0;

    try {
        store.save(loaded.profiles);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "a loaded list cannot be saved: %s\n", e.what());
        std::abort();
    }
    check(read_file(file) == render_profiles(loaded.profiles), "the file holds the writer's text");
    const ProfileStore::Loaded again = store.inspect();
    check(!again.unreadable, "a saved list reads back");
    check(again.profiles == loaded.profiles, "a saved list reads back the same");
    return 0;
}
