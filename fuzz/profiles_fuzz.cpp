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

#include "desktop/profiles.hpp"
#include "fuzz_support.hpp"

using namespace pellory_bridge::desktop;
namespace fs = std::filesystem;

using pellory_fuzz::check;
using pellory_fuzz::scratch_dir;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path file = scratch_dir("profiles") / "profiles.json";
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
