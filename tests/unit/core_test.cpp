#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <string>
#include <vector>

#include "pellory_bridge/caldav/url.hpp"
#include "pellory_bridge/crypto/digest.hpp"
#include "pellory_bridge/crypto/uuid.hpp"
#include "pellory_bridge/engine/plan/models.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/platform/environment.hpp"
#include "pellory_bridge/text/ascii.hpp"
#include "pellory_bridge/text/casefold.hpp"
#include "pellory_bridge/text/json_string.hpp"
#include "pellory_bridge/text/utf8.hpp"
#include "pellory_bridge/text/whitespace.hpp"

using namespace pellory_bridge;

namespace {

LocalTask task_with(std::string raw, std::string source_id, std::string title) {
    LocalTask t;
    t.raw_line = std::move(raw);
    t.source_id = std::move(source_id);
    t.title = std::move(title);
    t.line_number = 1;
    return t;
}

}  // namespace

TEST(Canonical, HashExamplesAreByteExact) {
    LocalTask pay = task_with(
        "  - [x] Pay M\u00fcller invoice @id(inv-7) @due(2024-05-01T09:00Z) #Work #finance  ",
        "inv-7", "Pay M\u00fcller invoice");
    pay.completed = true;
    pay.due = "2024-05-01T09:00:00+00:00";
    pay.tags = {"work", "finance"};  // sorted by canonical_task
    pay.explicit_id = true;
    const std::string pay_json = canonical_json(canonical_task(pay));
    EXPECT_EQ(pay_json,
              "{\"description\":\"- [x] Pay M\u00fcller invoice @id(inv-7) @due(2024-05-01T09:00Z) "
              "#Work #finance\",\"due\":\"2024-05-01T09:00:00+00:00\",\"priority\":null,"
              "\"source_id\":\"inv-7\",\"status\":\"COMPLETED\",\"tags\":[\"finance\",\"work\"],"
              "\"title\":\"Pay M\u00fcller invoice\"}");
    EXPECT_EQ(pay_json.size(), 240u);
    EXPECT_EQ(payload_hash(canonical_task(pay)),
              "50c2ec47ef1b5ad3d58350903235d711c40c68a50cafc7913919ea0492b1cda6");

    LocalTask milk =
        task_with("- [ ] Buy milk @priority(3)", "auto-933260194ce59178528d-1", "Buy milk");
    milk.priority = 3;
    EXPECT_EQ(canonical_json(canonical_task(milk)),
              "{\"description\":\"- [ ] Buy milk @priority(3)\",\"due\":null,\"priority\":3,"
              "\"source_id\":\"auto-933260194ce59178528d-1\",\"status\":\"NEEDS-ACTION\","
              "\"tags\":[],\"title\":\"Buy milk\"}");
    EXPECT_EQ(payload_hash(canonical_task(milk)),
              "8a38f00b2a016a1201e4b0594fe2c1cd5090aef347c5a7f2fd49390b826055d3");
}

TEST(Canonical, StatusOverrideAndEscapes) {
    LocalTask t = task_with("x", "s", "q\"b\\t\tc\x01 \u00e9\u2028\U0001F600\x7f/");
    EXPECT_EQ(canonical_task(t, std::string("CANCELLED")).status, "CANCELLED");
    EXPECT_EQ(canonical_task(t, std::string("")).status, "NEEDS-ACTION");
    t.completed = true;
    EXPECT_EQ(canonical_task(t).status, "COMPLETED");
    const std::string json = canonical_json(canonical_task(t));
    EXPECT_NE(json.find("\"title\":\"q\\\"b\\\\t\\tc\\u0001 \u00e9\u2028\U0001F600\x7f/\""),
              std::string::npos)
        << json;
}

TEST(Canonical, IndentationAndTagOrderDoNotChangeHash) {
    LocalTask a = task_with("- [ ] A #x #y", "s", "A");
    a.tags = {"x", "y"};
    LocalTask b = a;
    b.raw_line = "\t  - [ ] A #x #y \u3000";
    b.tags = {"y", "x"};
    EXPECT_EQ(payload_hash(canonical_task(a)), payload_hash(canonical_task(b)));
    b.raw_line = "- [ ] A #y #x";
    EXPECT_NE(payload_hash(canonical_task(a)), payload_hash(canonical_task(b)));
}

TEST(StateEntryMapping, RoundTripAndMalformed) {
    StateEntry e{"s", "u", "h", std::nullopt, "p", -1, true};
    EXPECT_EQ(StateEntry::from_dict(e.as_dict()), e);
    const StateEntry minimal =
        StateEntry::from_dict(nlohmann::json{{"source_id", "s"}, {"uid", "u"}});
    EXPECT_EQ(minimal, (StateEntry{"s", "u", std::nullopt, std::nullopt, std::nullopt, 0, false}));
    for (const auto& bad :
         {nlohmann::json{{"uid", "u"}}, nlohmann::json{{"source_id", "s"}}, nlohmann::json::array(),
          nlohmann::json{{"source_id", "s"}, {"uid", "u"}, {"missing_observations", "x"}}}) {
        EXPECT_THROW(StateEntry::from_dict(bad), std::invalid_argument) << bad.dump();
    }
}

TEST(Errors, KindsDeriveFromRootOnly) {
    static_assert(std::is_base_of_v<std::runtime_error, PelloryError>);
    static_assert(std::is_base_of_v<PelloryError, ConflictError>);
    static_assert(!std::is_base_of_v<RemoteError, ConflictError>);
    EXPECT_EQ(to_string(ActionKind::MARK_MISSING), "mark_missing");
}

TEST(Util, WhitespaceTrimFoldAndUuid) {
    EXPECT_EQ(trim("\u3000\u00a0 a b\u2029\x1c"), "a b");
    EXPECT_EQ(trim("\u200ba\ufeff"), "\u200ba\ufeff");
    EXPECT_EQ(casefold("Stra\u00dfe"), "strasse");
    EXPECT_EQ(casefold("STRASSE"), "strasse");
    EXPECT_EQ(to_upper("completed"), "COMPLETED");
    EXPECT_EQ(sha256_hex("buy milk").substr(0, 20), "933260194ce59178528d");
    EXPECT_EQ(uuid5(NAMESPACE_URL, "pellory:b:s"), "0f335914-7791-5bb8-82c2-b15f9d206978");
    const std::string u = uuid4();
    EXPECT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(uuid4(), u);
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));
    EXPECT_TRUE(is_valid_utf8("\U0001F600"));
}

TEST(Util, TrimViewAndCaseFolding) {
    // trim_view gives trim()'s bytes on UTF-8 text and stops at a byte that is not UTF-8.
    const std::pair<std::string_view, std::string_view> trims[] = {
        {" \t a b \r\n", "a b"},
        {"\u3000\u00a0 a\u2029\x1c", "a"},
        {"\u00a0\u00a0", ""},
        {"\u200ba\ufeff", "\u200ba\ufeff"},
        {"\u00a0\xff x \u3000", "\xff x"},
        {"\u2003x\xe2\x82\u00a0", "x\xe2\x82"},
    };
    for (const auto& [in, out] : trims) {
        EXPECT_EQ(trim_view(in), out) << in;
        if (is_valid_utf8(in)) {
            EXPECT_EQ(trim(in), out) << in;
        }
    }
    EXPECT_EQ(trim("\u00a0\xff x"), "\ufffd x");

    // Full folding (expansions, non-BMP letters) and ICU's replacement of ill-formed text.
    const std::pair<std::string_view, std::string_view> folds[] = {
        {"MiXeD 42", "mixed 42"},
        {"Stra\u00dfe", "strasse"},
        {"\u0130", "i\u0307"},
        {"\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c3"},
        {"\U00010400\U0001F600A", "\U00010428\U0001F600a"},
        {"\u65e5\u672c", "\u65e5\u672c"},
        {"A\xff"
         "B\xc3",
         "a\ufffd"
         "b\ufffd"},
    };
    for (const auto& [in, out] : folds) {
        EXPECT_EQ(casefold(in), out) << in;
        if (is_valid_utf8(in)) {  // the decoded form folds the same
            std::string from_decoded;
            append_casefold(from_decoded, std::u32string_view(utf8_to_u32(in)));
            EXPECT_EQ(from_decoded, out) << in;
        }
    }
    std::string appended = "kept:";
    append_casefold(appended, "\u00c9T\u00c9");
    EXPECT_EQ(appended, "kept:\u00e9t\u00e9");
}

TEST(Util, JsonStringMatchesTheJsonLibraryAtEveryOffset) {
    // The writer skips plain text in blocks of eight bytes: put each kind of special character
    // at every position of two blocks.
    for (const std::string special :
         {"\"", "\\", "\x01", "\x1f", "\n", "\u00e9", "\u2028", "\U0001F600", "\x7f", " ", "/"}) {
        for (std::size_t offset = 0; offset < 17; ++offset) {
            const std::string text = std::string(offset, 'x') + special + std::string(9, 'y');
            std::string out;
            append_json_string(out, text);
            EXPECT_EQ(out, nlohmann::json(text).dump()) << offset;
        }
    }
}

TEST(Util, JsonStringRepairsBytesThatAreNotUtf8) {
    std::string out = "x";
    append_json_string(out,
                       "a\"\xff"
                       "b\u00e9\n");
    EXPECT_EQ(out,
              "x\"a\\\"\ufffd"
              "b\u00e9\\n\"");
    out.clear();
    append_json_string(out, "\u00e9\t\x01\u2028\U0001F600/\x7f");
    EXPECT_EQ(out, "\"\u00e9\\t\\u0001\u2028\U0001F600/\x7f\"");
}

TEST(Util, AsciiJsonStringEscapesAllButPrintableAscii) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain /text~", "\"plain /text~\""},
        {"\"\\\b\f\n\r\t\x01\x7f", "\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u007f\""},
        {"Caf\u00e9 \u2028", "\"Caf\\u00e9 \\u2028\""},
        {"\U0001F600", "\"\\ud83d\\ude00\""},
        {"a\xff" "b", "\"a\\ufffdb\""},  // not UTF-8: repaired as the other writer does
    };
    for (const auto& [text, want] : cases) {
        std::string out = "kept:";
        append_ascii_json_string(out, text);
        EXPECT_EQ(out, "kept:" + want) << text;
        EXPECT_EQ(nlohmann::json::parse(want), nlohmann::json(u32_to_utf8(utf8_to_u32(text))));
    }
}

TEST(Util, AsciiIntegersAndCaseInsensitiveComparison) {
    struct Case {
        const char* text;
        std::errc result;
        std::int64_t value;
    };
    const Case cases[] = {
        {"5", std::errc(), 5},
        {"+5", std::errc(), 5},
        {"-12", std::errc(), -12},
        {"007", std::errc(), 7},
        {"-9223372036854775808", std::errc(), INT64_MIN},
        {"9223372036854775808", std::errc::result_out_of_range, 0},
        {"", std::errc::invalid_argument, 0},
        {"+", std::errc::invalid_argument, 0},
        {"+-5", std::errc::invalid_argument, 0},
        {" 5", std::errc::invalid_argument, 0},
        {"5x", std::errc::invalid_argument, 0},
        {"\u0665", std::errc::invalid_argument, 0},  // ARABIC-INDIC DIGIT FIVE: not protocol text
    };
    for (const Case& c : cases) {
        std::int64_t value = 0;
        EXPECT_EQ(read_ascii_integer(c.text, value), c.result) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
    EXPECT_TRUE(ascii_iequals("BEGIN:VTODO", "begin:vTodo"));
    EXPECT_TRUE(ascii_iequals("", ""));
    EXPECT_FALSE(ascii_iequals("BEGIN:VTODO", "BEGIN:VTOD"));
    // Only A-Z fold: other bytes that differ in the 0x20 bit stay apart.
    EXPECT_FALSE(ascii_iequals("BEGIN\x1aVTODO", "BEGIN:VTODO"));
    EXPECT_FALSE(ascii_iequals("\u00c9", "\u00e9"));
}

TEST(Util, SecondsFromTheEnvironment) {
    const char* name = "PELLORY_TEST_SECONDS";
    const std::pair<const char*, std::optional<long>> cases[] = {
        {"5", 5}, {" +7 ", 7}, {"60", 60}, {"61", std::nullopt}, {"0", std::nullopt},
        {"-3", std::nullopt}, {"2.5", std::nullopt}, {"", std::nullopt}, {"ten", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        ASSERT_EQ(::setenv(name, text, 1), 0);
        const auto read = seconds_from_environment(name, std::chrono::seconds(60));
        EXPECT_EQ(read ? std::optional<long>(read->count()) : std::nullopt, want) << text;
    }
    ::unsetenv(name);
    EXPECT_EQ(seconds_from_environment(name, std::chrono::seconds(60)), std::nullopt);
}

// Every face lists a plan's counts through one function: one order, conflicts last, one set of
// words per tense.
TEST(Canonical, PlanCountsAreWordedOnce) {
    const auto plan_of = [](std::initializer_list<std::pair<ActionKind, int>> counts) {
        std::vector<SyncAction> plan;
        for (const auto& [kind, n] : counts) {
            for (int i = 0; i < n; ++i) {
                SyncAction action;
                action.kind = kind;
                plan.push_back(action);
            }
        }
        return count_plan(plan);
    };
    const PlanCounts mixed = plan_of({{ActionKind::CONFLICT, 1}, {ActionKind::NOOP, 1203},
                                      {ActionKind::MARK_MISSING, 1}, {ActionKind::CREATE, 2},
                                      {ActionKind::REOPEN_LOCAL, 1}});
    EXPECT_EQ(plan_counts_text(mixed, SummaryTense::PLANNED),
              "2 create, 1 untick in the task file, 1 missing, 1,203 unchanged, 1 conflict");
    EXPECT_EQ(plan_counts_text(mixed, SummaryTense::TO_DO),
              "2 to create, 1 to untick in the task file, 1 to mark missing, 1,203 unchanged, "
              "1 conflict");
    EXPECT_EQ(plan_counts_text(mixed, SummaryTense::DONE),
              "2 created, 1 unticked in the task file, 1 marked missing, 1,203 unchanged, "
              "1 conflict skipped");
    EXPECT_EQ(plan_counts_text(plan_of({{ActionKind::CONFLICT, 2}}), SummaryTense::DONE),
              "2 conflicts skipped");
    EXPECT_EQ(plan_counts_text(plan_of({}), SummaryTense::PLANNED), "");
}

TEST(Util, RedactUrl) {
    const std::pair<const char*, const char*> cases[] = {
        {"HTTPS://user:secret@Example.COM:8443/dav/Tasks/?q=1#frag",
         "https://example.com:8443/dav/Tasks/"},
        {"http://host:0/p", "http://host/p"},
        {"http://host:/p", "http://host/p"},
        {"http://host:0080/p", "http://host:80/p"},
        {"https://example.com", "https://example.com"},
        {"https://u@[::1]:5232/c/", "https://[::1]:5232/c/"},
        {"just/a/path?x", "just/a/path"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(caldav::redact_url(in), out) << in;
}

// Every member kind, the escapes and the repair of text that is not UTF-8, byte for byte.
TEST(Canonical, JsonOfEveryMemberKind) {
    CanonicalTask t{"id:1",
                    "T\"\\\x01\x7f \u00e9\U0001F600",
                    "IN-PROCESS",
                    "2024-05-01",
                    -7,
                    {"a", "\u00df", "z"},
                    "line\twith\ncontrols\u2028\b\f\r"};
    EXPECT_EQ(
        canonical_json(t),
        "{\"description\":\"line\\twith\\ncontrols\u2028\\b\\f\\r\",\"due\":\"2024-05-01\","
        "\"priority\":-7,\"source_id\":\"id:1\",\"status\":\"IN-PROCESS\","
        "\"tags\":[\"a\",\"\u00df\",\"z\"],\"title\":\"T\\\"\\\\\\u0001\x7f \u00e9\U0001F600\"}");
    EXPECT_EQ(payload_hash(t), sha256_hex(canonical_json(t)));
    t.due.reset();
    t.priority.reset();
    t.tags.clear();
    t.title = "bad \xff\xfe text";
    EXPECT_EQ(canonical_json(t),
              "{\"description\":\"line\\twith\\ncontrols\u2028\\b\\f\\r\",\"due\":null,"
              "\"priority\":null,\"source_id\":\"id:1\",\"status\":\"IN-PROCESS\",\"tags\":[],"
              "\"title\":\"bad \uFFFD\uFFFD text\"}");
}
