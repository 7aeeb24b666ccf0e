// Feeds arbitrary bytes to the state sidecar reader as a file's content. A StateError is an
// accepted outcome, any other exception a finding. A file that loads must survive the writer:
// reading back what render_state makes of it gives the same state, and the same text again.

#include <unistd.h>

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
#include "pellory_bridge/engine/state/state.hpp"
#include "pellory_bridge/errors.hpp"

using namespace pellory_bridge;
namespace fs = std::filesystem;

using pellory_fuzz::check;
using pellory_fuzz::scratch_dir;

namespace {

// The task file the golden sidecar in tests/data/state names, so that seed and its mutations get
// past the owner check. It need not exist: paths are compared after resolving what does.
const fs::path SOURCE = "/nonexistent-pellory/J\u00fcrgen/Aufgaben/t\u00e2ches.md";

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    check(static_cast<bool>(out.flush()), "scratch file written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path file = scratch_dir("state") / "state.json";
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
