// Conflict explanations: the server copy's fields against the task's, decoded by the codec, the
// ways out of each kind of conflict and failure as data, and the command line's words for them.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/explain.hpp"
#include "cli/failure_words.hpp"
#include "pellory_bridge/caldav/client.hpp"
#include "pellory_bridge/engine/plan/explain.hpp"
#include "pellory_bridge/engine/plan/planner.hpp"
#include "pellory_bridge/engine/run/failure.hpp"
#include "pellory_bridge/ical/vtodo.hpp"

using namespace pellory_bridge;
using namespace pellory_cli;

namespace {

// The file's side of the comparisons below. The parsed fields repeat what raw_line says, so a test
// that edits one field of a copy creates exactly one difference from this task.
LocalTask base_task() {
    LocalTask t;
    t.source_id = "passport";
    t.title = "Renew passport";
    t.line_number = 4;
    t.raw_line = "- [ ] Renew passport @id(passport) @due(2025-03-14) @priority(1) #admin";
    t.due = "2025-03-14";
    t.priority = 1;
    t.tags = {"admin"};
    t.explicit_id = true;
    return t;
}

// A task with nothing but an id, a title and a line: no due date, priority or tags.
LocalTask plan_task(const std::string& source_id, const std::string& title) {
    LocalTask t;
    t.source_id = source_id;
    t.title = title;
    t.line_number = 1;
    t.raw_line = "- [ ] " + title;
    return t;
}

// A conflict whose server copy is `server` as Pellory would have written it.
SyncAction conflict_against(const LocalTask& server) {
    SyncAction action;
    action.kind = ActionKind::CONFLICT;
    action.source_id = "passport";
    action.uid = "pellory-x@local";
    action.reason = "remote ETag changed since the last successful sync";
    action.conflict = ConflictKind::EDITED;
    action.task = std::make_shared<const LocalTask>(base_task());
    auto remote = std::make_shared<RemoteTask>();
    // The server copy is encoded to iCalendar text here, so a comparison has to decode it again. A
    // field that did not survive the round trip would show up as a false difference.
    remote->raw_data = build_ics(server, action.uid, "bridge-1");
    action.remote = remote;
    return action;
}

TEST(Explain, EachChangedFieldIsNamedWithBothValues) {
    struct Case {
        std::function<void(LocalTask&)> edit;  // what the other client changed
        std::string shown;
        // The record's values are typed JSON, unlike the printed sentence: a priority stays a
        // number, tags become an array and a missing due date is null where the sentence says
        // "none".
        nlohmann::ordered_json server_value;
        nlohmann::ordered_json file_value;
    };
    // Each edit changes one field. The last row shows how the two outputs part: the escape
    // character 0x1b is printed as the visible symbol U+241B in the sentence, but the record keeps
    // the raw byte.
    const std::vector<Case> cases = {
        {[](LocalTask& t) { t.completed = true; },
         "status: completed on the server, open in the file", "COMPLETED", "NEEDS-ACTION"},
        {[](LocalTask& t) { t.due.reset(); }, "due: none on the server, 2025-03-14 in the file",
         nullptr, "2025-03-14"},
        {[](LocalTask& t) { t.due = "2025-03-20T09:00:00+00:00"; },
         "due: 2025-03-20T09:00:00+00:00 on the server, 2025-03-14 in the file",
         "2025-03-20T09:00:00+00:00", "2025-03-14"},
        {[](LocalTask& t) { t.priority = 5; }, "priority: 5 on the server, 1 in the file", 5, 1},
        {[](LocalTask& t) { t.tags = {"admin", "urgent"}; },
         "tags: #admin #urgent on the server, #admin in the file",
         nlohmann::ordered_json::array({"admin", "urgent"}),
         nlohmann::ordered_json::array({"admin"})},
        {[](LocalTask& t) { t.title = "Renew \x1b[2Jpassport"; },
         "title: \"Renew \u241b[2Jpassport\" on the server, \"Renew passport\" in the file",
         "Renew \x1b[2Jpassport", "Renew passport"},
    };
    for (const Case& c : cases) {
        LocalTask server = base_task();
        c.edit(server);
        const SyncAction action = conflict_against(server);
        const auto differences = field_differences(action);
        // An assertion rather than an expectation, because the first element is read next. It also
        // proves that the untouched fields are not reported.
        ASSERT_EQ(differences.size(), 1U) << c.shown;
        EXPECT_EQ(describe_difference(differences[0]), c.shown);
        const auto records = difference_records(differences);
        EXPECT_EQ(records[0]["server"], c.server_value) << c.shown;
        EXPECT_EQ(records[0]["file"], c.file_value) << c.shown;
    }

    // The same content differs in nothing; a copy that does not decode cannot be compared.
    EXPECT_TRUE(field_differences(conflict_against(base_task())).empty());
    SyncAction broken = conflict_against(base_task());
    // The remote copy is cloned before its data is spoiled, and the clone is put in its place;
    // task, uid and reason stay as they were.
    auto remote = std::make_shared<RemoteTask>(*broken.remote);
    remote->raw_data = "not iCalendar";
    broken.remote = remote;
    EXPECT_TRUE(field_differences(broken).empty());
    // An undecodable copy costs only the field comparison: the conflict is still announced with
    // its task and line.
    EXPECT_NE(explain_conflicts({broken}).find("Conflict: passport (line 4, \"Renew passport\")"),
              std::string::npos);
}

// Each kind of conflict has its own ways out, skipping last; a run asked to skip conflicts does
// not offer skipping again, and the command line words each way.
TEST(Explain, EachConflictKindHasItsWaysOut) {
    struct Case {
        ConflictKind kind;
        std::vector<WayOut> ways;  // before SKIP_CONFLICTS
        // Empty where the wording is not compared; the sentence must still exist and not be blank.
        std::string first_words;   // the command line's first sentence
    };
    // NONE is listed too: a conflict without a kind has no way out of its own and is left with
    // skipping alone.
    const std::vector<Case> cases = {
        {ConflictKind::EDITED,
         {WayOut::TAKE_SERVER_CHANGE, WayOut::RESOLVE_LOCAL},
         "Take the server's change into the task file (line 4), then sync again."},
        {ConflictKind::UNRECORDED, {WayOut::TAKE_SERVER_CHANGE, WayOut::RESOLVE_LOCAL}, ""},
        {ConflictKind::REBUILT, {WayOut::TAKE_SERVER_CHANGE, WayOut::RESOLVE_LOCAL}, ""},
        {ConflictKind::DELETED,
         {WayOut::ACCEPT_DELETION, WayOut::CREATE_AGAIN},
         "Accept the deletion: remove line 4 from the task file."},
        {ConflictKind::FOREIGN, {WayOut::RENAME_ID}, ""},
        {ConflictKind::EDITED_BEFORE_CANCEL, {WayOut::RESTORE_LINE, WayOut::CANCEL_ANYWAY}, ""},
        {ConflictKind::DELETED_BEFORE_CANCEL, {WayOut::KEEP_MISSING}, ""},
        {ConflictKind::FOREIGN_BEFORE_CANCEL, {WayOut::KEEP_MISSING}, ""},
        {ConflictKind::NONE, {}, ""},
    };
    for (const Case& c : cases) {
        SyncAction action = conflict_against(base_task());
        action.conflict = c.kind;
        SCOPED_TRACE(static_cast<int>(c.kind));
        std::vector<WayOut> all = c.ways;
        // For EDITED the full list is therefore taking the server's change, resolving locally,
        // skipping. Passing true as the second argument must give the same list without its last
        // entry.
        all.push_back(WayOut::SKIP_CONFLICTS);
        EXPECT_EQ(ways_out(action), all);
        EXPECT_EQ(ways_out(action, true), c.ways);

        const std::vector<std::string> sentences = way_out_sentences(action);
        // There is one sentence for each way out, in the same order. The list holds at least the
        // skipping entry, so once the sizes match, front() and back() below are valid.
        ASSERT_EQ(sentences.size(), all.size());
        for (const std::string& sentence : sentences)
            EXPECT_FALSE(sentence.empty());
        if (!c.first_words.empty()) {
            EXPECT_EQ(sentences.front(), c.first_words);
        }
        EXPECT_NE(sentences.back().find("--skip-conflicts"), std::string::npos);
        // The flag has to reach every output alike: the sentences, the printed explanation and the
        // JSON records must all leave skipping out, or the user would be told to repeat what this
        // run already does.
        EXPECT_EQ(way_out_sentences(action, true).size(), c.ways.size());
        EXPECT_EQ(explain_conflicts({action}, true).find("--skip-conflicts"), std::string::npos);
        EXPECT_EQ(action_records({action}, true)[0]["ways_out"].size(), c.ways.size());
    }
    // Other kinds of action have no ways out.
    SyncAction create = conflict_against(base_task());
    // The conflict kind and the remote copy are still set, so the empty answer comes from the
    // action's kind alone.
    create.kind = ActionKind::CREATE;
    EXPECT_TRUE(ways_out(create).empty());
}

// A failure's ways out follow from the kind of client error in its chain, not from its words;
// the command line names its settings and variables for them.
TEST(Explain, EachFailureKindHasItsWaysOut) {
    using caldav::ErrorKind;
    const std::string url = "https://dav.example/cal/";
    // Wraps the error without throwing it, in the form failure_report takes. The message is the
    // same for every kind, so a differing result can come only from the kind.
    const auto error_of = [&](ErrorKind kind) {
        return std::make_exception_ptr(caldav::Error("failed", {kind, "PROPFIND", url, "x"}));
    };
    // Without a second argument the error carries no AuthRefusal, as in the plain 401 row.
    const auto http = [&](long status, std::optional<caldav::AuthRefusal> refusal = {}) {
        return std::make_exception_ptr(
            caldav::HttpError("PROPFIND", status, url, std::nullopt, {}, std::move(refusal)));
    };
    struct Case {
        std::string name;
        std::exception_ptr failure;
        std::vector<WayOut> ways;
        std::string hint;  // the command line's first hint
    };
    // The 401 rows differ only in their refusal, whose first list is what the server offered. With
    // Basic in the second list, an offer of Digest alone leads to allowing that scheme, while NTLM
    // alone leads to asking the administrator. The rows for 503, too large and reply lost expect
    // no way out, yet they must still give a report with a cause.
    const std::vector<Case> cases = {
        {"401",
         http(401),
         {WayOut::CHECK_CREDENTIALS},
         "Hint: check PELLORY_CALDAV_USERNAME and PELLORY_CALDAV_PASSWORD"},
        {"401, Digest left out",
         http(401, caldav::AuthRefusal{{"Basic", "Digest"}, {"Basic"}, true}),
         {WayOut::CHECK_CREDENTIALS_OR_ANY_AUTH},
         "Hint: check PELLORY_CALDAV_USERNAME and PELLORY_CALDAV_PASSWORD, or set caldav.auth = "
         "\"auto\""},
        {"401, only Digest offered",
         http(401, caldav::AuthRefusal{{"Digest"}, {"Basic"}, false}),
         {WayOut::ALLOW_AUTH_SCHEME},
         "Hint: set caldav.auth = \"auto\" (or \"digest\")"},
        {"401, nothing answerable",
         http(401, caldav::AuthRefusal{{"NTLM"}, {"Basic"}, false}),
         {WayOut::ASK_FOR_AUTH_SCHEME},
         "Hint: ask the server's administrator for Basic or Digest authentication"},
        {"403",
         http(403),
         {WayOut::CHECK_ACCOUNT_ACCESS},
         "Hint: check that this account may use caldav.collection_url"},
        {"404", http(404), {WayOut::CHECK_COLLECTION_URL}, "Hint: check caldav.collection_url"},
        {"503", http(503), {}, ""},
        {"refused", error_of(ErrorKind::REFUSED), {WayOut::CHECK_SERVER_ADDRESS}, ""},
        {"connect", error_of(ErrorKind::CONNECT_FAILED), {WayOut::CHECK_SERVER_ADDRESS}, ""},
        {"host", error_of(ErrorKind::HOST_NOT_FOUND), {WayOut::CHECK_HOST_NAME}, ""},
        {"certificate", error_of(ErrorKind::TLS_VERIFY), {WayOut::TRUST_CERTIFICATE}, ""},
        {"tls", error_of(ErrorKind::TLS), {WayOut::CHECK_SCHEME_AND_PORT}, ""},
        {"stalled",
         error_of(ErrorKind::STALLED),
         {WayOut::WAIT_LONGER},
         "Hint: set PELLORY_HTTP_STALL_SECONDS to wait longer for a slow server"},
        {"elsewhere",
         error_of(ErrorKind::REDIRECTED_ELSEWHERE),
         {WayOut::FOLLOW_MOVED_COLLECTION},
         ""},
        {"too large", error_of(ErrorKind::TOO_LARGE), {}, ""},
        {"reply lost", error_of(ErrorKind::REPLY_LOST), {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto report = failure_report(c.failure);
        ASSERT_TRUE(report.has_value());
        // The cause starts with the request's method and URL, so the user sees which request
        // failed before reading why.
        EXPECT_EQ(report->cause.rfind("PROPFIND " + url + ": ", 0), 0U) << report->cause;
        EXPECT_EQ(report->ways_out, c.ways);
        const std::vector<std::string> lines = failure_details(c.failure);
        // One line for the cause and one for each way out: a 503 gives a single line, a plain 401
        // gives two. The check also guards the indexing below, since a row with a hint has at
        // least one way out.
        ASSERT_EQ(lines.size(), 1 + c.ways.size());
        EXPECT_EQ(lines[0], "Cause: " + report->cause);
        if (!c.hint.empty()) {
            EXPECT_EQ(lines[1], c.hint);
        }
        // Starts at 1 to pass over the cause. Longer than the prefix means that each hint has
        // words after it, also in rows that do not spell theirs out.
        for (std::size_t i = 1; i < lines.size(); ++i)
            EXPECT_GT(lines[i].size(), std::string("Hint: ").size());
    }
    // Without a client error in the chain, or for a cancelled run, there is nothing to add.
    EXPECT_FALSE(failure_report(std::make_exception_ptr(RemoteError("no client"))).has_value());
    EXPECT_FALSE(failure_report(std::make_exception_ptr(CancelledError("Sync cancelled"))));
    // A null exception pointer is accepted and gives no lines at all, not even a cause.
    EXPECT_TRUE(failure_details(nullptr).empty());
}

// A title is printed into a terminal: its control characters are shown, never obeyed.
TEST(Explain, TitlesInThePlanCannotDriveTheTerminal) {
    LocalTask task = base_task();
    // Control characters are shown as U+2400 plus their code, so 0x07 becomes U+2407 and 0x1b
    // becomes U+241B. Delete, 0x7f, lies outside that row and becomes U+2421. The printable rest
    // of the escape sequence, "]0;owned", stays as it is.
    task.title = "Bell\x07 and \x1b]0;owned\x07 title\x7f";
    SyncAction action;
    action.kind = ActionKind::CREATE;
    action.source_id = "passport";
    action.reason = "new local task";
    action.task = std::make_shared<const LocalTask>(task);
    EXPECT_EQ(format_plan({action}),
              "      create  passport  new local task  "
              "\"Bell\u2407 and \u241b]0;owned\u2407 title\u2421\"");
    EXPECT_EQ(describe_task(action),
              "passport (line 4, \"Bell\u2407 and \u241b]0;owned\u2407 title\u2421\")");
}

TEST(Explain, JsonPlanIsIndentedAndEscapesOnlyQuotesBackslashesAndControls) {
    EXPECT_EQ(plan_json({}), "[]");
    EXPECT_EQ(action_records({}), nlohmann::ordered_json::array());

    SyncAction a;
    a.kind = ActionKind::MARK_MISSING;
    a.source_id = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f") + "\u00e9\u2028\U0001F600";
    a.uid = "pellory-u@local";
    a.reason = "missing observation 1 of 3";
    SyncAction b;
    b.kind = ActionKind::CREATE;
    b.source_id = "x";
    b.uid = "pellory-x@local";
    b.reason = "new local task";

    const auto records = action_records({a, b});
    ASSERT_EQ(records.size(), 2u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : records[0].items())
        keys.push_back(key);
    // The order matters as well as the names. This action has no task, yet title and line_number
    // are present, as null, so a reader of the JSON can rely on both keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"action", "source_id", "uid", "reason", "title",
                                              "line_number"}));

    // The same layout nlohmann gives the records, also for bytes that are not UTF-8, for an
    // action with its task and for a conflict with its nested members.
    SyncAction c = b;
    // Neither byte is valid UTF-8 here: 0xff never occurs in it, and 0xc3 needs a continuation
    // byte, which "(" is not.
    c.source_id = "bad\xff\xc3(";
    // Copied from b, not c, so the invalid bytes stay confined to one action.
    SyncAction d = b;
    d.task = std::make_shared<const LocalTask>(plan_task("x", "Call \"Anna\""));
    SyncAction e = d;
    e.kind = ActionKind::CONFLICT;
    e.reason = "known remote task is missing";
    e.conflict = ConflictKind::DELETED;
    // Both texts must match byte for byte: two spaces of indent and no escaping of non-ASCII
    // characters. The replace handler is needed because dump() would otherwise throw on the
    // invalid bytes in c.
    EXPECT_EQ(plan_json({a, b, c, d, e}),
              action_records({a, b, c, d, e})
                  .dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));

    // Spelled out in full, so the layout is also pinned without help from the library: a change
    // that altered both sides of the comparison above would still fail here.
    EXPECT_EQ(plan_json({a, b}),
              "[\n"
              "  {\n"
              "    \"action\": \"mark_missing\",\n"
              "    \"source_id\": \"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f"
              "\u00e9\u2028\U0001F600\",\n"
              "    \"uid\": \"pellory-u@local\",\n"
              "    \"reason\": \"missing observation 1 of 3\",\n"
              "    \"title\": null,\n"
              "    \"line_number\": null\n"
              "  },\n"
              "  {\n"
              "    \"action\": \"create\",\n"
              "    \"source_id\": \"x\",\n"
              "    \"uid\": \"pellory-x@local\",\n"
              "    \"reason\": \"new local task\",\n"
              "    \"title\": null,\n"
              "    \"line_number\": null\n"
              "  }\n"
              "]");
}

}  // namespace
