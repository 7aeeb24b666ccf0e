// Feeds arbitrary bytes to the state sidecar reader as a file's content. A StateError is an
// accepted outcome, any other exception a finding. The reader of the writer's own form and the
// general JSON reader must agree on every input. A file that loads must survive the writer:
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
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/engine/models.hpp"
#include "pellory_bridge/engine/state.hpp"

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

    // The general reader alone, then with the reader of the writer's own form in front of it:
    // the outcome must not change.
    std::optional<BridgeState> general;
    std::string general_error;
    set_plain_state_reader_for_testing(false);
    try {
        general = load_state(file, SOURCE);
    } catch (const StateError& e) {
        general_error = e.what();
    }
    set_plain_state_reader_for_testing(true);
    BridgeState state;
    try {
        state = load_state(file, SOURCE);
    } catch (const StateError& e) {
        check(!general && general_error == e.what(), "both readers refuse alike");
        return 0;
    }
    check(general && *general == state, "both readers read the same state");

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
