// Another device's changes written into the task file: only the spans of the changed markers
// and the title's changed words move, and the next sync has nothing left to do.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/memory_store.hpp"
#include "pellory_bridge/engine/run/sync.hpp"
#include "pellory_bridge/engine/state/state.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/ical/vtodo.hpp"
#include "pellory_bridge/taskfile/line_edit.hpp"
#include "pellory_bridge/taskfile/parser.hpp"
#include "pellory_bridge/text/casefold.hpp"
#include "support/files.hpp"

namespace pellory_bridge {
namespace {

namespace fs = std::filesystem;
using pellory_test::read_file;
using pellory_test::write_file;
using ::testing::HasSubstr;

// [begin, end) of each line, its break left out, for the breaks the files below use.
std::vector<std::pair<std::size_t, std::size_t>> line_spans(const std::string& text) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    std::size_t begin = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t width = 0;
        if (text[i] == '\n' || text[i] == '\r')
            width = text.compare(i, 2, "\r\n") == 0 ? 2 : 1;
        else if (text.compare(i, 3, "\u2028") == 0)
            width = 3;
        if (width == 0) {
            ++i;
            continue;
        }
        out.emplace_back(begin, i);
        i += width;
        begin = i;
    }
    out.emplace_back(begin, text.size());
    return out;
}

// A fresh directory under the temporary one, removed at the end.
class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "pellory-lines-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// The change of one field on line 1 of `text`, the others as the file has them.
std::string changed(const std::string& text, TaskField field,
                    const std::function<void(CanonicalTask&)>& set) {
    CanonicalTask values = canonical_task(parse_text(text).at(0));
    set(values);
    return with_line_changes(text, {LineChange{1, {field}, values}});
}

struct EditCase {
    std::string line;
    TaskField field;
    std::function<void(CanonicalTask&)> set;
    std::string expected;  // empty: refused
};

TEST(LineEdit, OnlyTheChangedSpanMoves) {
    const auto due = [](std::optional<std::string> v) {
        return [v](CanonicalTask& t) { t.due = v; };
    };
    const auto title = [](std::string v) { return [v](CanonicalTask& t) { t.title = v; }; };
    const auto tags = [](std::vector<std::string> v) {
        return [v](CanonicalTask& t) { t.tags = v; };
    };
    const auto priority = [](std::optional<std::int64_t> v) {
        return [v](CanonicalTask& t) { t.priority = v; };
    };
    const auto status = [](std::string v) { return [v](CanonicalTask& t) { t.status = v; }; };
    const std::vector<EditCase> cases = {
        // A due rewritten in the form the line used, inside its own parentheses.
        {"- [ ] Dentist @due(2024-05-01) @id(d)\r\n", TaskField::DUE, due("2024-05-03"),
         "- [ ] Dentist @due(2024-05-03) @id(d)\r\n"},
        {"  * [ ] Dentist  @due( 20240501 )\t#x", TaskField::DUE, due("2024-05-03"),
         "  * [ ] Dentist  @due( 20240503 )\t#x"},
        {"- [ ] Call @due(2024-05-01T09:00Z)", TaskField::DUE, due("2024-05-01T10:30:00+00:00"),
         "- [ ] Call @due(2024-05-01T10:30Z)"},
        {"- [ ] Call @due(20240501T0900+0200) @id(c)", TaskField::DUE,
         due("2024-05-02T09:00:00+02:00"), "- [ ] Call @due(20240502T0900+0200) @id(c)"},
        {"- [ ] Call @due(2024-05-01) @id(c)", TaskField::DUE, due("2024-05-01T09:00:00+01:00"),
         "- [ ] Call @due(2024-05-01T09:00:00+01:00) @id(c)"},
        // Added at the end of the content, taken away with the white space before it.
        {"- [ ] Call @id(c)  ", TaskField::DUE, due("2024-05-01"),
         "- [ ] Call @id(c) @due(2024-05-01)  "},
        {"- [ ] Call @due(2024-05-01)   @id(c)", TaskField::DUE, due(std::nullopt),
         "- [ ] Call   @id(c)"},
        {"- [ ] @priority(3) Call @id(c)", TaskField::PRIORITY, priority(std::nullopt),
         "- [ ] Call @id(c)"},
        {"- [ ] Call @priority( 3 ) @id(c)", TaskField::PRIORITY, priority(7),
         "- [ ] Call @priority( 7 ) @id(c)"},
        {"- [ ] Call @id(c)", TaskField::PRIORITY, priority(12), ""},
        // Tags: one added at the end, one removed with its white space; case as written.
        {"- [ ] Call #Work  #home @id(c)", TaskField::TAGS, tags({"phone", "work"}),
         "- [ ] Call #Work @id(c) #phone"},
        {"- [ ] Call @id(c)", TaskField::TAGS, tags({"two words"}), ""},
        // The title's changed words only, markers where they stood; @id keeps a derived ID.
        {"- [ ] Dentist @due(2024-05-01) appointment @id(d)", TaskField::TITLE,
         title("Dentist appointment moved"),
         "- [ ] Dentist @due(2024-05-01) appointment moved @id(d)"},
        {"- [ ] Dentist   appointment @id(d)", TaskField::TITLE, title("Doctor appointment"),
         "- [ ] Doctor   appointment @id(d)"},
        {"- [ ] Buy milk #shop", TaskField::TITLE, title("Buy oat milk"),
         "- [ ] Buy oat milk #shop @id(auto-"},
        {"- [ ] A @id(   ) b", TaskField::TITLE, title("A c"), "- [ ] A @id(auto-"},
        {"- [ ] Call @id(c)", TaskField::TITLE, title("Call #now"), ""},
        {"- [ ] Call @id(c)", TaskField::TITLE, title(" \t "), ""},
        // The box, and only where there is one and the file can say it.
        {"+ [X] Call @id(c)\n", TaskField::STATUS, status("NEEDS-ACTION"), "+ [ ] Call @id(c)\n"},
        {"Call @id(c)", TaskField::STATUS, status("COMPLETED"), ""},
        {"- [ ] Call @id(c)", TaskField::STATUS, status("IN-PROCESS"), ""},
        // Text glued to a marker reads by rules of its own: left alone; its box still ticks.
        {"- [ ] Buy @due(2024-01-01)@priority(3)", TaskField::DUE, due("2024-01-02"), ""},
        {"- [ ] Buy @due(2024-01-01)@priority(3)", TaskField::STATUS, status("COMPLETED"),
         "- [x] Buy @due(2024-01-01)@priority(3)"},
        // Reminders, starts and repeats are markers, never title words.
        {"- [ ] Water @start(2024-05-01) plants @every(week) @remind(-1d) @due(2024-05-02)",
         TaskField::TITLE, title("Water the plants"),
         "- [ ] Water the @start(2024-05-01) plants @every(week) @remind(-1d) @due(2024-05-02) "
         "@id(auto-"},
        {"- [ ] Water @start(20240501) @due(2024-05-02)", TaskField::START,
         [](CanonicalTask& t) { t.start = "2024-05-02"; },
         "- [ ] Water @start(20240502) @due(2024-05-02)"},
    };
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.line);
        if (c.expected.empty()) {
            EXPECT_THROW(changed(c.line, c.field, c.set), ConflictError);
            continue;
        }
        const std::string got = changed(c.line, c.field, c.set);
        if (c.expected.ends_with("@id(auto-")) {
            // The derived ID, whatever its digits, ends the line as an explicit one.
            EXPECT_THAT(got, ::testing::StartsWith(c.expected));
            const LocalTask before = parse_text(c.line).at(0);
            EXPECT_EQ(parse_text(got).at(0).source_id, before.source_id);
            EXPECT_TRUE(parse_text(got).at(0).explicit_id);
        } else {
            EXPECT_EQ(got, c.expected);
        }
    }
}

// A title change whose @id would give another task's derived ID to this one is refused, and
// the other lines are never touched.
TEST(LineEdit, AChangeThatWouldMoveAnotherTasksIdIsRefused) {
    const std::string text = "- [ ] Buy milk\n- [ ] buy MILK\n";
    CanonicalTask values = canonical_task(parse_text(text).at(0));
    values.title = "Buy oat milk";
    EXPECT_THROW(with_line_changes(text, {LineChange{1, {TaskField::TITLE}, values}}),
                 ConflictError);
    // The second one's title may change: the first keeps its number.
    values = canonical_task(parse_text(text).at(1));
    values.title = "Buy oat milk";
    const std::string got = with_line_changes(text, {LineChange{2, {TaskField::TITLE}, values}});
    EXPECT_THAT(got, ::testing::StartsWith("- [ ] Buy milk\n- [ ] Buy oat milk @id(auto-"));
}

// Property test: random task files (line ends, a byte-order mark, bullets and boxes, markers in
// any order, duplicate lines, no @id) synced, then random changes of one task on the server.
// With sync.take_remote_changes, either the change comes home, moving only that line's changed
// spans, and the next sync is all noop; or it stays a conflict and the file is as it was.
TEST(LineEdit, RandomFilesAndServerChangesTouchOnlyTheChangedSpans) {
    std::mt19937 random(20261218);
    const auto pick = [&](const std::vector<std::string>& from) {
        return from[random() % from.size()];
    };
    const std::vector<std::string> breaks = {"\n", "\r\n", "\r", "\u2028"};
    const std::vector<std::string> leads = {"- [ ] ", "* [x] ",  "  + [X]\t",
                                            "",       "- [ ]  ", "\u3000- [ ] "};
    const std::vector<std::string> words = {"Buy",  "milk", "Zahnarzt",           "\u00e9t\u00e9",
                                            "call", "Anna", "\u5e02\u5f79\u6240", "plan"};
    const std::vector<std::string> dues = {"@due(2026-03-01)", "@due(20260302)",
                                           "@due(2026-03-01T09:00Z)", "@due(2026-W10-2)"};
    const std::vector<std::string> tag_pool = {"work", "home", "phone", "Stra\u00dfe"};
    int taken = 0;
    int refused = 0;
    for (int round = 0; round < 120; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const ScratchDir dir;
        AppConfig config;
        config.source_path = dir.path() / "tasks.md";
        config.state_path = dir.path() / "state.json";
        config.collection_url = "https://dav.invalid/tasks/";
        config.take_remote_changes = true;
        fakes::MemoryStore store;
        SyncOptions options;
        options.hooks.sleep = [](std::chrono::duration<double>) {};

        std::string text = random() % 5 == 0 ? "\xEF\xBB\xBF# Tasks" + pick(breaks) : "";
        const int lines = 1 + static_cast<int>(random() % 6);
        std::string last_line;
        for (int k = 0; k < lines; ++k) {
            std::string line;
            if (k > 0 && random() % 6 == 0) {
                line = last_line;  // a duplicate line: derived IDs numbered, or two @id alike
            } else {
                std::vector<std::string> pieces;
                const int title_words = 1 + static_cast<int>(random() % 3);
                for (int w = 0; w < title_words; ++w)
                    pieces.push_back(pick(words));
                if (random() % 2)
                    pieces.push_back(pick(dues));
                if (random() % 3 == 0)
                    pieces.push_back("@priority(" + std::to_string(random() % 10) + ")");
                if (random() % 2)
                    pieces.push_back("#" + pick(tag_pool));
                if (random() % 2)
                    pieces.push_back("@id(t" + std::to_string(k) + ")");
                std::shuffle(pieces.begin(), pieces.end(), random);
                line = pick(leads);
                for (std::size_t p = 0; p < pieces.size(); ++p)
                    line += (p ? (random() % 4 ? " " : "  ") : "") + pieces[p];
            }
            last_line = line;
            text += line;
            if (k + 1 < lines || random() % 2)
                text += pick(breaks);
        }
        std::vector<LocalTask> tasks;
        try {
            tasks = parse_text(text);
        } catch (const ParseError&) {
            continue;  // two @id alike: not a file a sync gets to
        }
        if (tasks.empty())
            continue;
        write_file(config.source_path, text);
        run_sync(config, store, options);

        // On the phone: some fields of one task changed.
        const LocalTask& chosen = tasks[random() % tasks.size()];
        const BridgeState state = load_state(config.state_path, config.source_path);
        const std::string uid = state.entries.at(chosen.source_id).uid;
        LocalTask phone = chosen;
        std::vector<TaskField> fields;
        while (fields.empty()) {
            if (random() % 3 == 0) {
                phone.title = pick(words) + " " + pick(words);
                fields.push_back(TaskField::TITLE);
            }
            if (random() % 3 == 0) {
                phone.due =
                    random() % 4
                        ? std::optional<std::string>("2026-04-0" + std::to_string(1 + random() % 9))
                        : std::nullopt;
                fields.push_back(TaskField::DUE);
            }
            if (random() % 4 == 0) {
                phone.priority = random() % 3 ? std::optional<int>(random() % 10) : std::nullopt;
                fields.push_back(TaskField::PRIORITY);
            }
            if (random() % 4 == 0) {
                phone.tags = {casefold(pick(tag_pool))};
                fields.push_back(TaskField::TAGS);
            }
            if (random() % 4 == 0) {
                phone.completed = !phone.completed;
                fields.push_back(TaskField::STATUS);
            }
        }
        store.put_object(update_ics(store.object(uid)->data, phone, state.bridge_id));

        std::vector<SyncAction> plan;
        options.on_conflict = ConflictPolicy::SKIP;
        plan = run_sync(config, store, options).plan;
        options.on_conflict.reset();
        const SyncAction* action = nullptr;
        for (const SyncAction& a : plan) {
            if (a.source_id == chosen.source_id)
                action = &a;
        }
        ASSERT_NE(action, nullptr);
        const std::string after = read_file(config.source_path);
        if (action->kind == ActionKind::CONFLICT) {
            ++refused;
            EXPECT_EQ(after, text);
            continue;
        }
        if (action->kind == ActionKind::NOOP || action->kind == ActionKind::ADOPT) {
            EXPECT_EQ(after, text);  // the phone set what the file says already
            continue;
        }
        ++taken;
        // Every other line byte for byte: the texts agree before the chosen line and after it.
        const auto [old_at, old_end] = line_spans(text).at(chosen.line_number - 1);
        const std::string head = text.substr(0, old_at);
        const std::string tail = text.substr(old_end);
        ASSERT_TRUE(after.starts_with(head)) << after;
        ASSERT_TRUE(after.ends_with(tail)) << after;
        ASSERT_GE(after.size(), head.size() + tail.size());
        const std::string new_line =
            after.substr(head.size(), after.size() - head.size() - tail.size());
        // Markers of the fields that did not change stay as written.
        for (const std::string& marker :
             {std::string("@due("), std::string("@priority("), std::string("@id(")}) {
            const std::size_t at = chosen.raw_line.find(marker);
            if (at == std::string::npos)
                continue;
            const std::string written =
                chosen.raw_line.substr(at, chosen.raw_line.find(')', at) + 1 - at);
            const bool touched =
                (marker == "@due(" && std::count(fields.begin(), fields.end(), TaskField::DUE)) ||
                (marker == "@priority(" &&
                 std::count(fields.begin(), fields.end(), TaskField::PRIORITY));
            if (!touched) {
                EXPECT_THAT(new_line, HasSubstr(written));
            }
        }
        const LocalTask now =
            parse_text(after).at(static_cast<std::size_t>(&chosen - tasks.data()));
        EXPECT_EQ(now.source_id, chosen.source_id);
        for (const SyncAction& a : run_sync(config, store, options).plan)
            EXPECT_EQ(a.kind, ActionKind::NOOP) << a.source_id << ": " << a.reason;
    }
    // Both outcomes were met, most rounds bringing the change home.
    EXPECT_GT(taken, 40);
    EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace pellory_bridge
