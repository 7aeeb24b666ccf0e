// Objects written by the codec, read by an independent iCalendar reader: Debian's
// python3-icalendar, as the servers' own Python stacks would read them.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "pellory_bridge/taskfile/parser.hpp"
#include "pellory_bridge/crypto/uuid.hpp"
#include "pellory_bridge/text/utf8.hpp"
#include "pellory_bridge/text/whitespace.hpp"
#include "pellory_bridge/ical/vtodo.hpp"

using namespace pellory_bridge;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Passed to build_ics and expected back as X-PELLORY-BRIDGE-ID, so writer and expectation cannot
// drift apart.
const std::string BRIDGE = "6f1d2c3a-8e7b-4b1a-9c55-0d1e2f3a4b5c";
// A fixed time instead of the clock, so the written objects do not depend on when the test runs.
const TimePoint NOW = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 12h;

struct Case {
    std::string name;
    std::string line;
    nlohmann::json due;  // null, or kind / wall / tzid / offset_seconds
};

// What a reader shows of a text with ESC in it: the control picture in its place.
std::string shown(const std::string& text) {
    std::string out;
    // Goes by code point, not by byte, so U+001B becomes U+241B whole and multi-byte characters
    // come through as they were.
    for (char32_t c : utf8_to_u32(text))
        append_utf8(out, c == 0x1B ? 0x241B : c);
    return out;
}

// Builds one entry of cases.json. Title, raw line and source ID come from the parsed task; status
// and due are given by the caller, as the reader should report them.
nlohmann::json expectations(const std::string& name, const LocalTask& task,
                            const std::string& status, const nlohmann::json& due) {
    nlohmann::json text = {{"UID", "pellory-" + name + "@local"},
                           {"SUMMARY", shown(task.title)},
                           {"DESCRIPTION", shown(trim(task.raw_line))},
                           {"STATUS", status},
                           {"X-PELLORY-BRIDGE", "1"},
                           {"X-PELLORY-BRIDGE-ID", BRIDGE},
                           {"X-PELLORY-SOURCE-ID", task.source_id}};
    // Starts as an empty object, so a case without extra parameters is written as {} and not as
    // null.
    nlohmann::json params = nlohmann::json::object();
    // Text RFC 5545 cannot hold carries its exact form, percent-encoded, in a parameter.
    if (shown(task.title) != task.title) {
        // These literals belong to the one case with an ESC in it: byte 0x1B becomes %1B, and the
        // spaces stay. Another case with a control character would need its own values.
        params["SUMMARY;X-PELLORY-TEXT"] = "esc %1Bred";
        params["DESCRIPTION;X-PELLORY-TEXT"] = "- [ ] esc %1Bred";
    }
    // A fraction of a second is missing from the expected wall time: 09:00:00.5 is read as
    // 09:00:00, and the parameter holds the due text as the task has it.
    if (task.due && task.due->find('.') != std::string::npos) {
        params["DUE;X-PELLORY-DUE"] = *task.due;
    }
    return {{"name", name}, {"text", text}, {"params", params}, {"due", due}};
}

// Returns the exit code of the command, or -1 when the pipe cannot be opened or the command did
// not exit by itself, as after a signal. Output is appended, not replaced.
int run(const std::string& command, std::string& output) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
        output.append(buffer.data(), n);
    }
    // pclose gives a wait status, not an exit code, so it has to be taken apart first.
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(VTodoIndependentReader, PythonIcalendarReadsWhatWeWrite) {
    // Offsets are signed seconds: -05:30 is -(5*3600 + 30*60) = -19800, and +05:30:15 is 19815.
    // 2024-W18-3 is the Wednesday of ISO week 18, 1 May.
    const std::vector<Case> cases = {
        {"fixed",
         "- [x] Pay M\u00fcller, rent; \\misc \u6771\u4eac \U0001F389 @id(inv-7) "
         "@due(2024-05-01T09:00+02:00) @priority(0) #Work #finance",
         {{"kind", "zoned"},
          {"wall", "2024-05-01T09:00:00"},
          {"tzid", "UTC+02:00"},
          {"offset_seconds", 7200}}},
        {"west",
         "- [ ] West @due(2024-12-31T23:59:59-05:30)",
         {{"kind", "zoned"},
          {"wall", "2024-12-31T23:59:59"},
          {"tzid", "UTC-05:30"},
          {"offset_seconds", -19800}}},
        {"seconds",
         "- [ ] Seconds @due(2024-05-01T09:00+05:30:15)",
         {{"kind", "zoned"},
          {"wall", "2024-05-01T09:00:00"},
          {"tzid", "UTC+05:30:15"},
          {"offset_seconds", 19815}}},
        {"fraction",
         "- [ ] Fraction @due(2024-05-01T09:00:00.5-05:30)",
         {{"kind", "zoned"},
          {"wall", "2024-05-01T09:00:00"},
          {"tzid", "UTC-05:30"},
          {"offset_seconds", -19800}}},
        {"utc",
         "- [ ] UTC @due(2024-05-01T09:00Z)",
         {{"kind", "utc"}, {"wall", "2024-05-01T09:00:00"}, {"offset_seconds", 0}}},
        {"date", "- [ ] Date @due(2024-W18-3)", {{"kind", "date"}, {"wall", "2024-05-01"}}},
        {"controls", "- [ ] esc \x1bred", nullptr},
    };

    const fs::path dir = fs::temp_directory_path() / ("pellory-vtodo-reader-" + uuid4());
    fs::create_directories(dir);
    nlohmann::json all = nlohmann::json::array();
    for (const Case& c : cases) {
        const LocalTask task = parse_text(c.line).at(0);
        // Must be spelled as in expectations(), which builds the expected UID from the same name.
        const std::string uid = "pellory-" + c.name + "@local";
        const std::string ics = build_ics(task, uid, BRIDGE, NOW);
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before Python opens it.
        std::ofstream(dir / (c.name + ".ics"), std::ios::binary) << ics;
        all.push_back(
            expectations(c.name, task, task.completed ? "COMPLETED" : "NEEDS-ACTION", c.due));
        if (c.name == "fixed") {
            // Cancelled by editing the server's text; the other reader must still agree.
            std::ofstream(dir / "cancelled.ics", std::ios::binary) << cancel_ics(ics, NOW + 1h);
            // Only the status differs: the UID is still that of "fixed", and the name is changed
            // afterwards to match cancelled.ics.
            nlohmann::json cancelled = expectations(c.name, task, "CANCELLED", c.due);
            cancelled["name"] = "cancelled";
            all.push_back(cancelled);
        }
    }
    std::ofstream(dir / "cases.json") << all.dump(2);

    std::string output;
    const int status =
        run("/usr/bin/python3 '" PELLORY_SOURCE_DIR "/tests/integration/vtodo_reader_test.py' '" +
                dir.string() + "' 2>&1",
            output);
    // EXPECT and not ASSERT, so the folder is removed after a failure too; the script's stderr is
    // part of the message.
    EXPECT_EQ(status, 0) << output;
    fs::remove_all(dir);
}
