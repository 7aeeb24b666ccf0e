// Feeds arbitrary bytes to the state sidecar reader as a file's content. A StateError is an
// accepted outcome, any other exception a finding. A file that loads must survive the writer:
// reading back what render_state makes of it gives the same state, and the same text again.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/models.hpp"
#include "pellory_bridge/state.hpp"

using namespace pellory_bridge;
namespace fs = std::filesystem;

namespace {

// The task file the golden sidecar in tests/data/state names, so that seed and its mutations get
// past the owner check. It need not exist: paths are compared after resolving what does.
const fs::path SOURCE = "/nonexistent-pellory/J\u00fcrgen/Aufgaben/t\u00e2ches.md";

void check(bool ok, const char* what) {
    if (ok)
        return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// One directory per process, in memory where the system offers it, removed on a normal exit.
// Never destroyed, so that the exit handler still finds it after static destructors ran.
const fs::path& scratch_dir() {
    static const fs::path* dir = [] {
        std::error_code ec;
        fs::path base = "/dev/shm";
        if (!fs::is_directory(base, ec) || ::access(base.c_str(), W_OK) != 0)
            base = fs::temp_directory_path();
        auto* made = new fs::path(base / ("pellory-state-fuzz-" + std::to_string(::getpid())));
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

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    check(static_cast<bool>(out.flush()), "scratch file written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path file = scratch_dir() / "state.json";
    write_file(file, std::string_view(reinterpret_cast<const char*>(data), size));

    BridgeState state;
    try {
        state = load_state(file, SOURCE);
    } catch (const StateError&) {
        return 0;
    }

    const std::string text = render_state(state);
    write_file(file, text);
    BridgeState again;
    try {
        again = load_state(file, SOURCE);
    } catch (const StateError& e) {
        std::fprintf(stderr, "written state refused: %s\n", e.what());
        std::abort();
    }
    check(again == state, "a written state reads back the same");
    check(render_state(again) == text, "the writer is stable");
    return 0;
}
