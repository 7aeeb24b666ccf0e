// Byte-exact objects and hashes of task files that use only the long-standing line forms: what
// the codec and the canonical form make of them must never move, or every user's next sync
// would rewrite every task. The golden files were written by this rendering before the task
// line learnt reminders, starts, repeats and subtasks; the one change since is where an edit
// of another client's copy puts Pellory's lines (before the copy's VALARM, as RFC 5545 orders
// a VTODO's properties before its components), with every hash as it was. The example
// file has since gained tasks at its end that use those: the tasks it had before them must
// still give what they gave, so its golden is compared with the start of its rendering.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pellory_bridge/engine/plan/planner.hpp"
#include "pellory_bridge/ical/vtodo.hpp"
#include "pellory_bridge/taskfile/parser.hpp"

using namespace pellory_bridge;
using namespace std::chrono_literals;

namespace {

const std::string BRIDGE = "6f1d2c3a-8e7b-4b1a-9c55-0d1e2f3a4b5c";
const TimePoint NOW = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + 8h + 15min;

// Another client's copy with its own alarm and property, as an update finds it on the server.
std::string foreign_copy(const std::string& uid) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other Client//EN\r\nBEGIN:VTODO\r\n"
           "UID:" + uid + "\r\nDTSTAMP:20250101T000000Z\r\nSUMMARY:old\r\nSEQUENCE:4\r\n"
           "X-OTHER-APP:kept\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:phone\r\n"
           "TRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Everything a sync derives from the file: per task its hashes, canonical JSON, new object and
// edit of a foreign copy.
std::string rendering(const std::string& source) {
    std::string out;
    for (const LocalTask& task : parse_text(source)) {
        const std::string uid = uid_for(BRIDGE, task.source_id);
        const std::string built = build_ics(task, uid, BRIDGE, NOW);
        const std::string updated = update_ics(foreign_copy(uid), task, BRIDGE, NOW + 1h);
        out += "== line " + std::to_string(task.line_number) + " " + task.source_id + "\n";
        out += "payload " + task_payload_hash(task) + "\n";
        out += "object  " + canonical_hash_from_ics(built) + "\n";
        out += "edited  " + canonical_hash_from_ics(updated) + "\n";
        out += canonical_json(canonical_task(task)) + "\n";
        out += built + updated;
    }
    return out;
}

struct GoldenCase {
    const char* source;
    const char* golden;
    bool prefix;  // the file has grown at its end since the golden was written
};

class TaskGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(TaskGolden, ObjectsAndHashesStayByteForByte) {
    const std::string root = PELLORY_SOURCE_DIR;
    std::string got = rendering(read_text(root + "/" + GetParam().source));
    const std::string golden_path = root + "/tests/data/golden/" + GetParam().golden;
    const std::string want = read_text(golden_path);
    ASSERT_FALSE(want.empty());
    if (GetParam().prefix) {
        ASSERT_GT(got.size(), want.size());
        EXPECT_EQ(got.compare(want.size(), 8, "== line "), 0) << "the file grew mid-task";
        got.resize(want.size());
    }
    if (got != want)  // what it gave, beside the test's working folder, to compare by hand
        std::ofstream(std::string(GetParam().golden) + ".got", std::ios::binary) << got;
    EXPECT_TRUE(got == want) << "the objects or hashes of " << GetParam().source
                             << " moved; first difference at byte "
                             << std::mismatch(got.begin(), got.end(), want.begin(), want.end())
                                        .first -
                                    got.begin();
}

INSTANTIATE_TEST_SUITE_P(
    Files, TaskGolden,
    ::testing::Values(GoldenCase{"tests/data/golden/every_form.md", "every_form.golden", false},
                      GoldenCase{"examples/tasks.md", "example_tasks.golden", true}));

}  // namespace
