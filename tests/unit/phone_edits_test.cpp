// Other clients as participants: a change made on the phone and taken into the task file ends
// the conflict, an update keeps what other clients added to the server's copy, and (opt-in) a
// completion on the phone ticks the task file's checkbox, changing that one character only.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/explain.hpp"
#include "fakes/memory_store.hpp"
#include "pellory_bridge/engine/plan/planner.hpp"
#include "pellory_bridge/engine/run/checkbox_edit.hpp"
#include "pellory_bridge/engine/run/sync.hpp"
#include "pellory_bridge/engine/run/task_file_write.hpp"
#include "pellory_bridge/engine/state/state.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/ical/vtodo.hpp"
#include "pellory_bridge/taskfile/parser.hpp"
#include "support/files.hpp"

namespace pellory_bridge {
namespace {

using pellory_test::read_file;
using pellory_test::write_file;

namespace fs = std::filesystem;
using fakes::MemoryStore;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<ActionKind> kinds(const std::vector<SyncAction>& plan) {
    std::vector<ActionKind> out;
    for (const SyncAction& action : plan)
        out.push_back(action.kind);
    return out;
}

const SyncAction& action_for(const std::vector<SyncAction>& plan, const std::string& source_id) {
    for (const SyncAction& action : plan) {
        if (action.source_id == source_id)
            return action;
    }
    throw std::runtime_error("no action for " + source_id);
}

// `text` with every `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Lines another client adds inside the VTODO, before its END line.
std::string with_added(const std::string& ics, const std::string& lines) {
    std::string out = ics;
    out.insert(out.find("END:VTODO"), lines);
    return out;
}

const char* const ALARM =
    "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n";

// Public: the case tables below act on the fixture from lambdas.
class PhoneEditsTest : public ::testing::Test {
  public:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "pellory-phone-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        config_.source_path = dir_ / "tasks.md";
        config_.state_path = dir_ / "state.json";
        config_.collection_url = "https://dav.invalid/tasks/";
        config_.username = "user";
        config_.password = "secret";
        options_.hooks.sleep = [](std::chrono::duration<double>) {};
        write_file(config_.source_path,
                   "- [ ] Renew passport @id(passport)\n- [ ] Call Anna @id(anna)\n");
    }
    void TearDown() override { fs::remove_all(dir_); }

    SyncOutcome sync(bool dry_run = false) {
        SyncOptions options = options_;
        options.dry_run = dry_run;
        return run_sync(config_, store_, options);
    }
    // The plan a sync stopped on, or the one it ran.
    std::vector<SyncAction> plan_of_sync() {
        try {
            return sync().plan;
        } catch (const PlanConflictError& stop) {
            return stop.outcome().plan;
        }
    }
    std::string uid_of(const std::string& source_id) const {
        return load_state(config_.state_path, config_.source_path).entries.at(source_id).uid;
    }
    std::string server_copy(const std::string& source_id) const {
        return store_.object(uid_of(source_id))->data;
    }
    // What the phone does: rewrites the server's copy of a task.
    void on_phone(const std::string& source_id,
                  const std::function<std::string(const std::string&)>& edit) {
        store_.put_object(edit(server_copy(source_id)));
    }
    void expect_all_noop() {
        const SyncOutcome next = sync();
        for (const SyncAction& action : next.plan)
            EXPECT_EQ(action.kind, ActionKind::NOOP) << action.source_id << ": " << action.reason;
    }

    fs::path dir_;
    AppConfig config_;
    SyncOptions options_;
    MemoryStore store_;
};

const auto COMPLETE = [](const std::string& ics) {
    return replaced(replaced(ics, "STATUS:NEEDS-ACTION", "STATUS:COMPLETED"), "PERCENT-COMPLETE:0",
                    "PERCENT-COMPLETE:100\r\nCOMPLETED:20260101T080000Z");
};

// The phone's change, taken into the file by hand, is what the server holds: the next sync
// updates (Pellory's own fields follow) instead of stopping, and the one after is all noop.
TEST_F(PhoneEditsTest, TakingThePhonesChangeIntoTheFileEndsTheConflict) {
    struct Case {
        const char* what;
        std::function<std::string(const std::string&)> phone;
        std::string file_after;
    };
    const std::vector<Case> cases = {
        {"completed on the phone", COMPLETE,
         "- [x] Renew passport @id(passport)\n- [ ] Call Anna @id(anna)\n"},
        {"title edited on the phone",
         [](const std::string& ics) {
             return replaced(ics, "SUMMARY:Renew passport", "SUMMARY:Renew passport and ID");
         },
         "- [ ] Renew passport and ID @id(passport)\n- [ ] Call Anna @id(anna)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        store_ = MemoryStore();
        sync();
        on_phone("passport", c.phone);
        EXPECT_THROW(sync(), PlanConflictError);

        write_file(config_.source_path, c.file_after);
        const SyncOutcome taken = sync();
        const SyncAction& update = action_for(taken.plan, "passport");
        EXPECT_EQ(update.kind, ActionKind::UPDATE);
        EXPECT_EQ(update.reason, "remote change already in the task file");
        EXPECT_THAT(server_copy("passport"),
                    HasSubstr("DESCRIPTION:" + c.file_after.substr(0, c.file_after.find('\n'))));
        expect_all_noop();
    }
}

// A change in the file that only moves a checkbox is named as such in the plan.
TEST_F(PhoneEditsTest, ATickInTheFileIsNamedTicked) {
    sync();
    const struct {
        const char* file;
        const char* reason;
    } steps[] = {
        {"- [x] Renew passport @id(passport)\n- [ ] Call Anna @id(anna)\n", "ticked"},
        {"- [ ] Renew passport @id(passport)\n- [ ] Call Anna @id(anna)\n", "unticked"},
        {"- [x] Renew the passport @id(passport)\n- [ ] Call Anna @id(anna)\n",
         "local task changed"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.reason);
        write_file(config_.source_path, step.file);
        const SyncOutcome outcome = sync();
        const SyncAction& update = action_for(outcome.plan, "passport");
        EXPECT_EQ(update.kind, ActionKind::UPDATE);
        EXPECT_EQ(update.reason, step.reason);
    }
}

// Every way out that a conflict names ends the stop when followed.
TEST_F(PhoneEditsTest, EveryWayOutOfAConflictEndsTheStop) {
    struct Case {
        const char* way;
        std::function<void(PhoneEditsTest&)> make_conflict;
        std::function<void(PhoneEditsTest&)> follow;
    };
    const auto edited_on_phone = [](PhoneEditsTest& t) { t.on_phone("passport", COMPLETE); };
    const auto deleted_on_phone = [](PhoneEditsTest& t) {
        t.store_.remove_object(t.uid_of("passport"));
    };
    const auto foreign_object = [](PhoneEditsTest& t) {
        // Another program's object under the UID a new task "errand" will get.
        t.sync();
        const std::string uid =
            uid_for(load_state(t.config_.state_path, t.config_.source_path).bridge_id, "errand");
        LocalTask other;
        other.source_id = "elsewhere";
        other.title = "Not Pellory's";
        t.store_.put_object(build_ics(other, uid, "another-bridge"));
        write_file(t.config_.source_path,
                   "- [ ] Renew passport @id(passport)\n"
                   "- [ ] Call Anna @id(anna)\n- [ ] Errand @id(errand)\n");
    };
    const auto edited_before_cancel = [](PhoneEditsTest& t) {
        t.config_.missing_policy = MissingPolicy::CANCEL;
        t.config_.missing_grace_observations = 1;
        t.on_phone("passport", COMPLETE);
        write_file(t.config_.source_path, "- [ ] Call Anna @id(anna)\n");
    };
    const auto deleted_before_cancel = [](PhoneEditsTest& t) {
        t.config_.missing_policy = MissingPolicy::CANCEL;
        t.config_.missing_grace_observations = 1;
        t.store_.remove_object(t.uid_of("passport"));
        write_file(t.config_.source_path, "- [ ] Call Anna @id(anna)\n");
    };
    const auto unrecorded = [](PhoneEditsTest& t) {
        // A state restored from before the task's delivery: the object is not recorded.
        t.on_phone("passport", COMPLETE);
        BridgeState state = load_state(t.config_.state_path, t.config_.source_path);
        state.entries.erase("passport");
        save_state(t.config_.state_path, state);
    };
    const auto take_completion = [](PhoneEditsTest& t) {
        write_file(t.config_.source_path,
                   "- [x] Renew passport @id(passport)\n- [ ] Call Anna @id(anna)\n");
    };
    const std::vector<Case> cases = {
        {"take the server's change into the file (unrecorded object)", unrecorded, take_completion},
        {"take the server's change into the file", edited_on_phone,
         [](PhoneEditsTest& t) {
             write_file(t.config_.source_path,
                        "- [x] Renew passport @id(passport)\n- [ ] Call Anna @id(anna)\n");
         }},
        {"keep the file's version", edited_on_phone,
         [](PhoneEditsTest& t) { t.options_.resolve_local = ResolveLocal::only({"passport"}); }},
        {"skip the conflicts", edited_on_phone,
         [](PhoneEditsTest& t) { t.options_.on_conflict = ConflictPolicy::SKIP; }},
        {"accept the deletion", deleted_on_phone,
         [](PhoneEditsTest& t) {
             write_file(t.config_.source_path, "- [ ] Call Anna @id(anna)\n");
         }},
        {"create the task again under a new @id", deleted_on_phone,
         [](PhoneEditsTest& t) {
             write_file(t.config_.source_path,
                        "- [ ] Renew passport @id(passport-2)\n- [ ] Call Anna @id(anna)\n");
         }},
        {"rename the task's @id", foreign_object,
         [](PhoneEditsTest& t) {
             write_file(t.config_.source_path,
                        "- [ ] Renew passport @id(passport)\n"
                        "- [ ] Call Anna @id(anna)\n"
                        "- [ ] Errand @id(errand-mine)\n");
         }},
        {"keep the task: put its line back", edited_before_cancel,
         [](PhoneEditsTest& t) {
             write_file(t.config_.source_path,
                        "- [x] Renew passport @id(passport)\n- [ ] Call Anna @id(anna)\n");
         }},
        {"cancel it anyway", edited_before_cancel,
         [](PhoneEditsTest& t) { t.options_.resolve_local = ResolveLocal::only({"passport"}); }},
        {"set the keep policy", deleted_before_cancel,
         [](PhoneEditsTest& t) { t.config_.missing_policy = MissingPolicy::KEEP; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.way);
        TearDown();
        SetUp();
        store_ = MemoryStore();
        options_.resolve_local = ResolveLocal::none();
        options_.on_conflict = ConflictPolicy::STOP;
        config_.missing_policy = MissingPolicy::KEEP;
        sync();
        c.make_conflict(*this);
        ASSERT_THROW(sync(), PlanConflictError);
        c.follow(*this);
        EXPECT_NO_THROW(sync());
    }
}

// An update edits the server's copy: what other clients added survives, byte for byte.
TEST_F(PhoneEditsTest, AnUpdateKeepsWhatOtherClientsAdded) {
    sync();
    const std::string additions = std::string(ALARM) +
                                  "LOCATION:Town hall\r\nURL:https://example.org/passport\r\n"
                                  "RRULE:FREQ=YEARLY\r\nX-OTHER-APP-COLOUR:teal\r\n" +
                                  ALARM;
    on_phone("passport", [&](const std::string& ics) { return with_added(ics, additions); });
    // Pellory's fields are unchanged, so the copy is adopted as it is.
    EXPECT_EQ(action_for(sync().plan, "passport").reason,
              "remote content already matches local task");

    write_file(config_.source_path,
               "- [ ] Renew passport soon @id(passport) @due(2026-03-01)\n"
               "- [ ] Call Anna @id(anna)\n");
    EXPECT_EQ(action_for(sync().plan, "passport").kind, ActionKind::UPDATE);
    const std::string stored = server_copy("passport");
    EXPECT_THAT(stored, HasSubstr(additions));
    EXPECT_THAT(stored, HasSubstr("SUMMARY:Renew passport soon\r\n"));
    EXPECT_THAT(stored, HasSubstr("DUE;VALUE=DATE:20260301\r\n"));
    EXPECT_EQ(canonical_from_ics(stored).title, "Renew passport soon");
    expect_all_noop();

    // A property the file no longer sets goes.
    write_file(config_.source_path,
               "- [ ] Renew passport soon @id(passport)\n- [ ] Call Anna @id(anna)\n");
    sync();
    EXPECT_THAT(server_copy("passport"), ::testing::Not(HasSubstr("DUE")));
    EXPECT_THAT(server_copy("passport"), HasSubstr(additions));
}

// RFC 5545 3.6.2: a VTODO's properties come before its components. An update writes its own
// properties before the first reminder, never after the reminders the phone added.
TEST_F(PhoneEditsTest, AnUpdateWritesItsPropertiesBeforeTheReminders) {
    LocalTask task = parse_text("- [ ] Old @id(passport)\n").front();
    const std::string original =
        with_added(build_ics(task, "u-1", "b-1"),
                   std::string(ALARM) + "X-OTHER:after the alarm\r\n" + ALARM);
    task = parse_text("- [x] New @id(passport) @due(2026-04-01) #home\n").front();
    const std::string updated = update_ics(original, task, "b-1");
    const std::size_t alarm = updated.find("BEGIN:VALARM");
    ASSERT_NE(alarm, std::string::npos);
    for (const char* name : {"\r\nSUMMARY:", "\r\nDESCRIPTION:", "\r\nSTATUS:", "\r\nDUE;",
                             "\r\nCATEGORIES:", "\r\nX-PELLORY-SOURCE-ID:", "\r\nLAST-MODIFIED:"}) {
        SCOPED_TRACE(name);
        EXPECT_LT(updated.find(name), alarm) << updated;
    }
    EXPECT_THAT(updated, HasSubstr(std::string(ALARM) + "X-OTHER:after the alarm\r\n" + ALARM +
                                   "END:VTODO\r\n"));
    EXPECT_EQ(canonical_from_ics(updated), canonical_task(task));
}

TEST_F(PhoneEditsTest, UpdateIcsRewritesOnlyPelloryProperties) {
    LocalTask task;
    task.source_id = "passport";
    task.title = "Old";
    task.raw_line = "- [ ] Old @id(passport) @due(2026-03-01T09:00:00+02:00)";
    task.due = "2026-03-01T09:00:00+02:00";
    const std::string original =
        with_added(build_ics(task, "u-1", "b-1"),
                   std::string("SEQUENCE:4\r\n") + ALARM + "X-OTHER:keep;me\r\n");
    task.title = "New";
    task.completed = true;
    task.due = "2026-04-01T10:00:00+05:30";
    task.raw_line = "- [x] New @id(passport) @due(2026-04-01T10:00:00+05:30)";
    task.priority = 2;
    task.tags = {"home"};
    const std::string updated = update_ics(original, task, "b-1");
    EXPECT_EQ(canonical_from_ics(updated), canonical_task(task));
    EXPECT_THAT(updated, HasSubstr(ALARM));
    EXPECT_THAT(updated, HasSubstr("X-OTHER:keep;me\r\n"));
    EXPECT_THAT(updated, HasSubstr("SEQUENCE:5\r\n"));
    // SEQUENCE reads as PRIORITY does (an RFC 5545 INTEGER, "+" allowed); one that does not
    // read, or is negative, is left out rather than counted up from a guess.
    for (const auto& [written, next] : std::vector<std::pair<std::string, std::string>>{
             {"+4", "SEQUENCE:5\r\n"}, {" 7 ", "SEQUENCE:8\r\n"}, {"4x", ""}, {"-1", ""}}) {
        const std::string base = with_added(build_ics(task, "u-1", "b-1"),
                                            "SEQUENCE:" + written + "\r\n");
        const std::string out = update_ics(base, task, "b-1");
        if (next.empty())
            EXPECT_THAT(out, ::testing::Not(HasSubstr("SEQUENCE"))) << written;
        else
            EXPECT_THAT(out, HasSubstr(next)) << written;
    }
    EXPECT_THAT(updated, HasSubstr("TZID:UTC+05:30"));  // the new due's zone came along
    EXPECT_THAT(updated, HasSubstr("UID:u-1\r\n"));
    EXPECT_EQ(updated.find("SUMMARY:Old"), std::string::npos);

    // A completion time recorded elsewhere stays while the task stays completed.
    const std::string completed_elsewhere = COMPLETE(build_ics(task, "u-1", "b-1"));
    const std::string again = update_ics(
        replaced(completed_elsewhere, "COMPLETED:", "COMPLETED:20250101T000000Z\r\nX-WAS:"), task,
        "b-1");
    EXPECT_THAT(again, HasSubstr("COMPLETED:20250101T000000Z\r\n"));
}

// With the setting on, a completion or a reopening on the phone sets the file's checkbox and is
// delivered in the same run; the next sync is all noop.
TEST_F(PhoneEditsTest, CompletionsComeHomeWhenTurnedOn) {
    config_.take_remote_completion = true;
    write_file(config_.source_path,
               "- [ ] Renew passport @id(passport)\r\n"
               "* [x] Call Anna @id(anna)\r\n"
               "Water plants @id(plants)\r\n");
    ::chmod(config_.source_path.c_str(), 0640);
    sync();
    on_phone("passport", COMPLETE);
    on_phone("anna", [](const std::string& ics) {
        return replaced(replaced(ics, "STATUS:COMPLETED", "STATUS:NEEDS-ACTION"),
                        "PERCENT-COMPLETE:100", "PERCENT-COMPLETE:0");
    });
    on_phone("plants", COMPLETE);  // no checkbox to tick

    const std::vector<SyncAction> preview = sync(/*dry_run=*/true).plan;
    EXPECT_THAT(kinds(preview), ElementsAre(ActionKind::COMPLETE_LOCAL, ActionKind::REOPEN_LOCAL,
                                            ActionKind::CONFLICT));
    EXPECT_EQ(preview[0].reason, "completed on another device");
    EXPECT_EQ(preview[1].reason, "reopened on another device");
    EXPECT_THAT(pellory_cli::explain_conflicts(preview), HasSubstr("no checkbox"));

    options_.on_conflict = ConflictPolicy::SKIP;
    sync();
    EXPECT_EQ(read_file(config_.source_path),
              "- [x] Renew passport @id(passport)\r\n"
              "* [ ] Call Anna @id(anna)\r\n"
              "Water plants @id(plants)\r\n");
    struct stat info {};
    ASSERT_EQ(::stat(config_.source_path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_THAT(server_copy("passport"), HasSubstr("DESCRIPTION:- [x] Renew passport"));
    EXPECT_THAT(server_copy("passport"), HasSubstr("COMPLETED:20260101T080000Z"));
    const SyncOutcome next = sync();
    EXPECT_THAT(kinds(next.plan),
                ElementsAre(ActionKind::NOOP, ActionKind::NOOP, ActionKind::CONFLICT));
}

// Off (the default), or with the file's task edited since the last delivery, it is a conflict.
TEST_F(PhoneEditsTest, CompletionsStayConflictsUnlessTurnedOnAndTheFileIsUntouched) {
    sync();
    on_phone("passport", COMPLETE);
    EXPECT_EQ(action_for(sync(true).plan, "passport").kind, ActionKind::CONFLICT);

    // The line changed (its spacing), though no field another client edits did.
    config_.take_remote_completion = true;
    write_file(config_.source_path,
               "-  [ ] Renew passport @id(passport)\n- [ ] Call Anna @id(anna)\n");
    EXPECT_EQ(action_for(sync(true).plan, "passport").kind, ActionKind::CONFLICT);
}

// A change of the file between planning and the replacement: nothing is written anywhere.
TEST_F(PhoneEditsTest, AFileChangedBeforeTheTickIsLeftAloneAndNothingIsWritten) {
    config_.take_remote_completion = true;
    sync();
    on_phone("passport", COMPLETE);
    const std::string meanwhile = "- [ ] Renew passport @id(passport)\n- [ ] Call Anna now\n";
    options_.hooks.before_task_file_replace = [&] { write_file(config_.source_path, meanwhile); };
    const auto objects = store_.objects();
    try {
        sync();
        ADD_FAILURE() << "expected a ConflictError";
    } catch (const ConflictError& e) {
        EXPECT_THAT(e.what(), HasSubstr("The task file changed while Pellory was setting"));
    }
    EXPECT_EQ(read_file(config_.source_path), meanwhile);
    EXPECT_EQ(store_.objects(), objects);
    options_.hooks.before_task_file_replace = {};
    // The next run starts over from the file as it is now.
    EXPECT_EQ(action_for(sync().plan, "passport").kind, ActionKind::COMPLETE_LOCAL);
}

// Property test: random task files (line ends, blank lines, headings, bullets, non-ASCII),
// random boxes set, and random concurrent edits. Only the box character of the chosen line
// ever changes; a concurrent edit is never overwritten.
TEST(CheckboxEdit, OnlyTheBoxCharacterEverChanges) {
    std::mt19937 random(20261216);
    const std::vector<std::string> breaks = {"\n", "\r\n", "\r", "\u2028", "\v"};
    const std::vector<std::string> leads = {"- ", "* ", "+ ", "", "  - ", "\u3000- ", "-\t"};
    const std::vector<std::string> boxes = {"[ ]", "[x]", "[X]"};
    const std::vector<std::string> fillers = {"", "# Heading", "<!-- [ ] not a task -->",
                                              "plain task line", "   "};
    std::string pattern = (fs::temp_directory_path() / "pellory-box-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    const fs::path file = dir / "tasks.md";
    const auto pick = [&](const std::vector<std::string>& from) {
        return from[random() % from.size()];
    };
    int edited = 0;
    int refused = 0;
    for (int round = 0; round < 300; ++round) {
        std::string text = random() % 4 == 0 ? "\xEF\xBB\xBF" : "";
        const int lines = 1 + static_cast<int>(random() % 12);
        for (int k = 0; k < lines; ++k) {
            if (random() % 3 == 0) {
                text += pick(fillers);
            } else {
                text += pick(leads) + pick(boxes) + " Task \u00e9 " + std::to_string(k) +
                        (random() % 2 ? " @id(t" + std::to_string(k) + ")" : "") +
                        (random() % 2 ? " #tag" : "");
            }
            if (k + 1 < lines || random() % 2)
                text += pick(breaks);
        }
        std::vector<LocalTask> tasks;
        try {
            tasks = parse_text(text);
        } catch (const ParseError&) {
            continue;  // e.g. two derived IDs alike: not a file a sync would get to
        }
        if (tasks.empty())
            continue;
        const LocalTask& chosen = tasks[random() % tasks.size()];
        const CheckboxEdit edit{chosen.line_number, !chosen.completed};
        write_file(file, text);
        const bool concurrent = random() % 3 == 0;
        const std::string other = text + "- [ ] Added meanwhile\n";
        SCOPED_TRACE("round " + std::to_string(round) + ": " + text);
        try {
            write_task_file(file, text, with_checkboxes(text, {edit}), [&] {
                if (concurrent)
                    write_file(file, other);
            });
        } catch (const ConflictError& e) {
            const bool no_box = !checkbox_offset(text, chosen.line_number);
            EXPECT_TRUE(concurrent || no_box) << e.what();
            EXPECT_EQ(read_file(file), concurrent && !no_box ? other : text);
            refused += concurrent && !no_box ? 1 : 0;
            continue;
        }
        ASSERT_FALSE(concurrent);
        const std::string after = read_file(file);
        ASSERT_EQ(after.size(), text.size());
        std::vector<std::size_t> changed;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (after[i] != text[i])
                changed.push_back(i);
        }
        ASSERT_EQ(changed.size(), 1U);
        EXPECT_EQ(changed[0], checkbox_offset(text, chosen.line_number));
        EXPECT_EQ(after[changed[0]], edit.completed ? 'x' : ' ');
        EXPECT_EQ(parse_text(after)[static_cast<std::size_t>(&chosen - tasks.data())].completed,
                  edit.completed);
        ++edited;
    }
    // Both paths were taken often enough to mean something.
    EXPECT_GT(edited, 100);
    EXPECT_GT(refused, 30);
    // Only the task file is left in the directory: no temporary file survives.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace pellory_bridge
