/*
 * Turns a set of field changes into byte edits of the task file's text, applies them in one pass
 * and proves the result by parsing it again. with_line_changes finds the parsed task of each
 * change; change_line cuts that task's line into tokens and lets one helper per kind of field
 * record its edits in a LineEditor. Tokens count in code points while edits count in bytes of the
 * original text, and Line::offsets joins the two. A value that cannot be written ends in refuse,
 * which throws before any text is returned. check_result runs last, on the finished text.
 */
#include "pellory_bridge/taskfile/line_edit.hpp"

#include <algorithm>
#include <functional>
#include <optional>

#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/taskfile/due.hpp"
#include "pellory_bridge/taskfile/parser.hpp"
#include "pellory_bridge/taskfile/task_text.hpp"
#include "pellory_bridge/text/casefold.hpp"
#include "pellory_bridge/text/utf8.hpp"

namespace pellory_bridge {

namespace {

// The message can promise an untouched file because the functions here only build a new string:
// the throw leaves with_line_changes before it returns one. Callers rely on this never returning,
// so no code after a call handles the refused case.
[[noreturn]] void refuse(int line_number, const std::string& why) {
    throw ConflictError("Cannot edit line " + std::to_string(line_number) +
                        " of the task file: " + why + "; the file was left as it is");
}

// One piece of a task line's content, in code points of the decoded line.
struct Token {
    // GLUED is text that follows a marker or tag with no white space between, as ",now" in
    // "#home,now". change_line refuses such a line for anything but a change of the status alone.
    enum class Kind { WORD, ID, DUE, PRIORITY, START, EVERY, REMIND, TAG, GLUED };
    Kind kind = Kind::WORD;
    std::size_t begin = 0;
    std::size_t end = 0;
    // For a TAG this span is the text after "#". A WORD or GLUED token leaves both ends at 0, so
    // they must not be read for those kinds.
    std::size_t value_begin = 0;  // markers: the text between the parentheses
    std::size_t value_end = 0;
};

// A task line decoded: its code points, each one's byte offset in the file, and its content
// (the part after the box, or the trimmed line) cut into tokens as the parser reads them.
struct Line {
    std::u32string cps;
    // Thanks to the extra entry, offsets[cps.size()] is valid, and an edit may end at or be
    // inserted at the very end of the line.
    std::vector<std::size_t> offsets;  // one more than cps: the end of the line
    std::size_t content_begin = 0;
    std::size_t content_end = 0;
    std::vector<Token> tokens;
};

bool marker_at(const std::u32string& s, std::size_t i, std::size_t end, std::u32string_view name,
               Token& out) {
    // Besides the name there must be room for "@", "(" and ")", which also keeps the index of "("
    // in the next test inside the content. In "@due(2024-05-01)" at position 0, the value starts
    // at 5, ")" stands at 15 and the token ends at 16.
    if (s[i] != U'@' || end - i < name.size() + 3)
        return false;
    if (std::u32string_view(s).substr(i + 1, name.size()) != name || s[i + 1 + name.size()] != U'(')
        return false;
    const std::size_t open = i + 2 + name.size();
    // The first ")" closes the marker, so a value cannot contain one. An unclosed marker or one
    // with nothing between the parentheses is no marker, and tokenize then takes it for a word.
    // `out` is written only on success, so a failed try leaves the caller's token as it was.
    std::size_t close = open;
    while (close < end && s[close] != U')')
        ++close;
    if (close >= end || close == open)
        return false;
    out.begin = i;
    out.end = close + 1;
    out.value_begin = open;
    out.value_end = close;
    return true;
}

// "#" and the longest run of word characters and hyphens, with a word's marks and joiners.
std::size_t tag_end(const std::u32string& s, std::size_t i, std::size_t end) {
    // A result of i + 1 means that nothing usable follows the "#", which is how tokenize tells a
    // lone "#" from a tag. change_tags uses the same scan to test whether a new tag can be spelled
    // at all.
    std::size_t j = i + 1;
    while (j < end) {
        const char32_t c = s[j];
        if (c == U'-' || task_text::word_char(c) || (j > i + 1 && task_text::combining_mark(c))) {
            // A joiner counts only inside the run, with a word character or a mark after it, and
            // both are then taken in one step. A joiner at the end of the run therefore stays
            // outside the tag.
            ++j;
        } else if (j > i + 1 && task_text::joiner(c) && j + 1 < end &&
                   (task_text::word_char(s[j + 1]) || task_text::combining_mark(s[j + 1]))) {
            j += 2;
        } else {
            break;
        }
    }
    return j;
}

// Walks the content once and covers all of it but the white space with tokens, in line order. A
// marker or tag can start only at a boundary, that is at the content's start or after white space;
// the first token after a boundary clears it. Each token is at least one code point long, so the
// loop moves on every time.
void tokenize(Line& line) {
    const std::u32string& s = line.cps;
    const std::size_t end = line.content_end;
    std::size_t i = line.content_begin;
    bool boundary = true;
    while (i < end) {
        if (task_text::space(s[i])) {
            ++i;
            boundary = true;
            continue;
        }
        // Every marker the parser reads, so that none of them is taken for a title word.
        static constexpr std::pair<std::u32string_view, Token::Kind> MARKERS[] = {
            {U"id", Token::Kind::ID},         {U"due", Token::Kind::DUE},
            {U"priority", Token::Kind::PRIORITY}, {U"start", Token::Kind::START},
            {U"every", Token::Kind::EVERY},   {U"remind", Token::Kind::REMIND}};
        Token token;
        // The search has a side effect: when a name matches, marker_at has already filled the
        // positions in `token`, and only the kind is left to set.
        const auto marker = std::find_if(std::begin(MARKERS), std::end(MARKERS), [&](const auto& m) {
            return boundary && marker_at(s, i, end, m.first, token);
        });
        if (marker != std::end(MARKERS)) {
            token.kind = marker->second;
        } else if (boundary && s[i] == U'#' && tag_end(s, i, end) > i + 1) {
            token.kind = Token::Kind::TAG;
            token.begin = i;
            token.end = tag_end(s, i, end);
            token.value_begin = i + 1;
            token.value_end = token.end;
        } else {
            // A word; text glued to the end of a marker or tag is read by rules of its own.
            token.kind = boundary ? Token::Kind::WORD : Token::Kind::GLUED;
            token.begin = i;
            std::size_t j = i + 1;
            while (j < end && !task_text::space(s[j]))
                ++j;
            token.end = j;
        }
        line.tokens.push_back(token);
        i = token.end;
        boundary = false;
    }
}

// Finds the line by counting line breaks from the start of the text, then decodes it without its
// line break. The count must agree with the parser's, since the line numbers come from there.
// Asking for a line beyond the last break is refused.
Line read_line(std::string_view text, int line_number) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    for (int k = 1; k < line_number; ++k) {
        while (true) {
            if (i >= n)
                refuse(line_number, "the file has no such line");
            const char32_t c = next_code_point(text, i);
            if (task_text::line_break(c)) {
                // "\r\n" is one line break; counted as two, it would shift the number of every
                // line after it.
                if (c == U'\r' && i < n && text[i] == '\n')
                    ++i;
                break;
            }
        }
    }
    Line line;
    while (i < n) {
        const std::size_t at = i;
        const char32_t c = next_code_point(text, i);
        if (task_text::line_break(c)) {
            // The index goes back to where the line break starts, so that the closing entry of
            // `offsets` is the end of the line's text and no edit can reach into the break.
            i = at;
            break;
        }
        line.cps.push_back(c);
        line.offsets.push_back(at);
    }
    line.offsets.push_back(i);
    const std::u32string& s = line.cps;
    std::size_t e = s.size();
    while (e > 0 && task_text::space(s[e - 1]))
        --e;
    std::size_t b = 0;
    if (const std::optional<std::size_t> box = checkbox_offset(text, line_number)) {
        // checkbox_offset gives a byte offset in the whole text, while content positions are code
        // points of this line, so it is looked up in `offsets` to convert it.
        b = static_cast<std::size_t>(std::find(line.offsets.begin(), line.offsets.end(), *box) -
                                     line.offsets.begin());
        b += 2;  // the box and "]"
    }
    while (b < e && task_text::space(s[b]))
        ++b;
    line.content_begin = b;
    // The end is never put before the beginning, so a line with no content gives an empty range
    // and no tokens.
    line.content_end = std::max(b, e);
    tokenize(line);
    return line;
}

// Yields no empty words however the white space is spread. change_title and check_result both
// split titles with it, so titles that differ only in spacing count as equal, and text of white
// space alone gives an empty list.
std::vector<std::u32string> words_of(std::u32string_view text) {
    std::vector<std::u32string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && task_text::space(text[i]))
            ++i;
        const std::size_t b = i;
        while (i < text.size() && !task_text::space(text[i]))
            ++i;
        if (i > b)
            out.emplace_back(text.substr(b, i - b));
    }
    return out;
}

// Joins the words [from, to) with single spaces; an empty range gives an empty string, which
// change_title takes to mean that no new word goes in.
std::string joined(const std::vector<std::u32string>& words, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t k = from; k < to; ++k) {
        if (k > from)
            out += ' ';
        out += u32_to_utf8(words[k]);
    }
    return out;
}

// Byte edits of one line: [begin, end) becomes `text`.
struct Edit {
    // Byte offsets into the whole original text, not into the line or into a partly edited copy.
    // Edits of different lines can thus be collected independently, and none shifts another. begin
    // == end is a plain insertion.
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string text;
};

// Collects the edits of one line and hands them over sorted and checked. It keeps a reference to
// the Line, which must outlive it. done() moves the collected edits out, so it is called once,
// after the last field.
class LineEditor {
  public:
    LineEditor(const Line& line, int line_number) : line_(line), number_(line_number) {}

    std::size_t at(std::size_t cp) const { return line_.offsets[cp]; }

    void replace(std::size_t cp_begin, std::size_t cp_end, std::string text) {
        edits_.push_back({at(cp_begin), at(cp_end), std::move(text)});
    }
    // Takes a token away with the white space before it, or after it at the content's start.
    void remove(const Token& token) {
        std::size_t b = token.begin;
        std::size_t e = token.end;
        // Taking one side's white space keeps the words apart: "Buy #shop milk" becomes "Buy
        // milk". The walk stops at the content's start, so the space between a checkbox and the
        // content stays.
        if (b > line_.content_begin) {
            while (b > line_.content_begin && task_text::space(line_.cps[b - 1]))
                --b;
        } else {
            while (e < line_.content_end && task_text::space(line_.cps[e]))
                ++e;
        }
        edits_.push_back({at(b), at(e), {}});
    }
    void append(const std::string& text) { appended_ += " " + text; }

    // The edits in order, touching deletions merged; overlapping replacements are refused.
    std::vector<Edit> done() {
        // Appended markers go to the content's end, before any trailing white space of the line.
        // They are gathered in one string so that they come out in the order in which they were
        // added.
        if (!appended_.empty())
            edits_.push_back({at(line_.content_end), at(line_.content_end), appended_});
        // The sort must be stable because several edits can start at the same byte. A title word
        // inserted after the last word and an appended "@id(...)" both start at the content's end,
        // and the word has to stay first.
        std::stable_sort(edits_.begin(), edits_.end(),
                         [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
        std::vector<Edit> out;
        for (Edit& edit : edits_) {
            // Deletions can share white space: with "#a #b c", removing "#a" takes bytes 0 to 3
            // and removing "#b" takes 2 to 5, since each claims the space between them. They
            // become one deletion of 0 to 5. An overlap in which either edit brings text has no
            // such reading and is refused.
            if (!out.empty() && edit.begin < out.back().end) {
                if (!edit.text.empty() || !out.back().text.empty())
                    refuse(number_, "the changes overlap");
                out.back().end = std::max(out.back().end, edit.end);
                continue;
            }
            out.push_back(std::move(edit));
        }
        return out;
    }

  private:
    const Line& line_;
    int number_;
    std::vector<Edit> edits_;
    std::string appended_;
};

// Gives the first token of the kind, or null. The pointer goes into line.tokens and stays good
// only while the Line is unchanged.
const Token* find_token(const Line& line, Token::Kind kind) {
    for (const Token& token : line.tokens) {
        if (token.kind == kind)
            return &token;
    }
    return nullptr;
}

// Compares the old and new title word by word and edits only the stretch that differs, so markers
// and tags standing among the words stay in place. The words found in the line must first give
// exactly the title the parser read; otherwise the positions would not describe that title.
void change_title(const Line& line, const LocalTask& task, const std::string& title,
                  LineEditor& editor) {
    std::vector<const Token*> words;
    std::vector<std::u32string> old_words;
    for (const Token& token : line.tokens) {
        if (token.kind == Token::Kind::WORD) {
            words.push_back(&token);
            old_words.emplace_back(line.cps.substr(token.begin, token.end - token.begin));
        }
    }
    if (joined(old_words, 0, old_words.size()) != task.title)
        refuse(task.line_number, "its title is not plain words between the markers");
    const std::vector<std::u32string> new_words = words_of(utf8_to_u32(title));
    if (new_words.empty())
        refuse(task.line_number, "the new title is empty");
    // The words both titles share at their start and end stay; the ones between change.
    std::size_t prefix = 0;
    while (prefix < old_words.size() && prefix < new_words.size() &&
           old_words[prefix] == new_words[prefix])
        ++prefix;
    // The suffix may not reach into words the prefix has already taken. Going from "a a" to "a",
    // the prefix takes the one new word and leaves the suffix none, so exactly the second old "a"
    // is removed.
    std::size_t suffix = 0;
    while (suffix < old_words.size() - prefix && suffix < new_words.size() - prefix &&
           old_words[old_words.size() - 1 - suffix] == new_words[new_words.size() - 1 - suffix])
        ++suffix;
    // From "Buy milk today" to "Buy oat milk today" the prefix is 1 and the suffix 2, so old_last
    // is 3 - 2 = 1. That equals the prefix: no old word goes, and "oat" is inserted after "Buy".
    const std::size_t old_last = old_words.size() - suffix;  // old middle: [prefix, old_last)
    const std::string middle = joined(new_words, prefix, new_words.size() - suffix);
    if (prefix == old_last) {
        // Words inserted: after the last shared word, or before the first one that follows.
        if (prefix > 0)
            editor.replace(words[prefix - 1]->end, words[prefix - 1]->end, " " + middle);
        else
            editor.replace(words[0]->begin, words[0]->begin, middle + " ");
        return;
    }
    bool contiguous = true;  // no marker or tag between the old middle's words
    for (const Token& token : line.tokens) {
        if (token.kind != Token::Kind::WORD && token.begin > words[prefix]->begin &&
            token.begin < words[old_last - 1]->begin)
            contiguous = false;
    }
    if (middle.empty()) {
        for (std::size_t k = prefix; k < old_last; ++k)
            editor.remove(*words[k]);
    } else if (contiguous) {
        // One replacement from the first to the last changed word, which also drops the old
        // spacing between them.
        editor.replace(words[prefix]->begin, words[old_last - 1]->end, middle);
    } else {
        // A marker stands between the changed words, and one replacement across them would delete
        // it. The new words all go where the first old one stood, and the other old ones are
        // removed: "Call @due(2024-05-01) Bob" renamed to "Ring Ann" gives "Ring Ann
        // @due(2024-05-01)".
        editor.replace(words[prefix]->begin, words[prefix]->end, middle);
        for (std::size_t k = prefix + 1; k < old_last; ++k)
            editor.remove(*words[k]);
    }
}

// A marker's value rewritten inside its parentheses (keeping white space written there), the
// marker taken away, or one added at the end of the content.
void change_marker(const Line& line, Token::Kind kind, const char* name,
                   const std::optional<std::string>& value, LineEditor& editor,
                   const std::function<std::string(std::string_view)>& like) {
    // `like` is handed the old value without surrounding white space and returns the text to
    // write. It is called only when there is both a new value and a marker to rewrite, so the
    // callers' lambdas may dereference their optional.
    const Token* token = find_token(line, kind);
    if (!value) {
        if (token)
            editor.remove(*token);
        return;
    }
    if (!token) {
        editor.append(std::string("@") + name + "(" + *value + ")");
        return;
    }
    std::size_t b = token->value_begin;
    std::size_t e = token->value_end;
    while (b < e && task_text::space(line.cps[b]))
        ++b;
    while (e > b && task_text::space(line.cps[e - 1]))
        --e;
    const std::string written = u32_to_utf8(std::u32string_view(line.cps).substr(b, e - b));
    editor.replace(b, e, like(written));
}

// Compares tags in case-folded form, so "#Home" in the line satisfies "home" in `tags` and keeps
// its spelling. `tags` is therefore expected to be folded already. The first loop removes what is
// no longer wanted and notes what the line has; the second appends what is missing.
void change_tags(const Line& line, const LocalTask& task, const std::vector<std::string>& tags,
                 LineEditor& editor) {
    std::vector<std::string> present;
    for (const Token& token : line.tokens) {
        if (token.kind != Token::Kind::TAG)
            continue;
        const std::u32string_view run = std::u32string_view(line.cps).substr(
            token.value_begin, token.value_end - token.value_begin);
        std::string folded;
        append_casefold(folded, run);
        if (std::find(tags.begin(), tags.end(), folded) == tags.end())
            editor.remove(token);
        present.push_back(std::move(folded));
    }
    for (const std::string& tag : tags) {
        if (std::find(present.begin(), present.end(), tag) != present.end())
            continue;
        const std::u32string spelled = U"#" + utf8_to_u32(tag);
        // The tag must be read back whole: if tag_end stops before its last character, the parser
        // would see a shorter tag with other text after it.
        if (tag.empty() || tag_end(spelled, 0, spelled.size()) != spelled.size())
            refuse(task.line_number, "the tag \"" + tag + "\" cannot be written as a #tag");
        editor.append("#" + tag);
    }
}

// Writes each listed field into the edits of one line. Marker, tag and title edits pass through
// the LineEditor, which settles how they meet; the box edit goes straight to `out`, as it lies
// before the content.
void change_line(std::string_view text, const LocalTask& task, const LineChange& change,
                 std::vector<Edit>& out) {
    const Line line = read_line(text, change.line_number);
    // The box alone never needs the line's words read.
    if (change.fields != std::vector<TaskField>{TaskField::STATUS} &&
        find_token(line, Token::Kind::GLUED))
        refuse(task.line_number, "its markers stand too close to the words around them");
    LineEditor editor(line, task.line_number);
    const CanonicalTask& v = change.values;
    // A date in the form the line wrote its old value, or normalised.
    const auto dated = [&](const std::optional<std::string>& value) {
        // Keeps a reference to the optional inside `change.values`, which lives longer than the
        // change_marker call that uses the lambda.
        return [&change, &value](std::string_view written) {
            return change.keep_form ? due_like(written, *value) : *value;
        };
    };
    bool title_changed = false;
    for (const TaskField field : change.fields) {
        switch (field) {
            case TaskField::TITLE:
                change_title(line, task, v.title, editor);
                title_changed = true;
                break;
            case TaskField::DUE:
                change_marker(line, Token::Kind::DUE, "due", v.due, editor, dated(v.due));
                break;
            case TaskField::START:
                change_marker(line, Token::Kind::START, "start", v.start, editor, dated(v.start));
                break;
            case TaskField::PRIORITY: {
                if (v.priority && (*v.priority < 0 || *v.priority > 9))
                    refuse(task.line_number,
                           "a priority of " + std::to_string(*v.priority) + " is outside 0 to 9");
                std::optional<std::string> value;
                if (v.priority)
                    value = std::to_string(*v.priority);
                change_marker(line, Token::Kind::PRIORITY, "priority", value, editor,
                              [&](std::string_view) { return *value; });
                break;
            }
            case TaskField::TAGS:
                change_tags(line, task, v.tags, editor);
                break;
            case TaskField::STATUS: {
                if (v.status != "COMPLETED" && v.status != "NEEDS-ACTION")
                    refuse(task.line_number, "the file cannot hold the status " + v.status);
                const std::optional<std::size_t> box = checkbox_offset(text, change.line_number);
                if (!box)
                    refuse(task.line_number, "the line has no checkbox");
                // Compares the meaning and not the character, so a box that already says the same
                // is left exactly as it was written. Exactly one byte is replaced, by "x" or a
                // space.
                if ((v.status == "COMPLETED") != task.completed)
                    out.push_back({*box, *box + 1, v.status == "COMPLETED" ? "x" : " "});
                break;
            }
            case TaskField::REPEAT:
            case TaskField::REMINDERS:
            case TaskField::PARENT:
                // Not written from another device's copy (yet): the change stays a conflict,
                // with its ways out.
                refuse(task.line_number, "the line's " + std::string(to_string(field)) +
                                             " is not taken from other devices");
            case TaskField::DESCRIPTION:
            case TaskField::SOURCE_ID:
                refuse(task.line_number,
                       "the " + std::string(to_string(field)) + " is Pellory's own");
        }
    }
    // This waits until all fields are handled, so the appended ID comes after any marker or tag
    // appended for them. An @id marker already in the line gets its value replaced, so that no
    // second one is added.
    if (title_changed && !task.explicit_id) {
        // The derived ID follows the title; the task keeps the one it has.
        if (const Token* id = find_token(line, Token::Kind::ID))
            editor.replace(id->value_begin, id->value_end, task.source_id);
        else
            editor.append("@id(" + task.source_id + ")");
    }
    for (Edit& edit : editor.done())
        out.push_back(std::move(edit));
}

// Gives the first change for the line. check_result expects only the fields listed there, so all
// changed fields of a line belong in one LineChange.
const LineChange* change_of(const std::vector<LineChange>& changes, int line_number) {
    for (const LineChange& change : changes) {
        if (change.line_number == line_number)
            return &change;
    }
    return nullptr;
}

bool has_field(const LineChange& change, TaskField field) {
    return std::find(change.fields.begin(), change.fields.end(), field) != change.fields.end();
}

// The edited text must read as the original did but for the changed fields of changed tasks.
void check_result(std::string_view before, std::string_view after,
                  const std::vector<LineChange>& changes) {
    // Problems of the file as a whole belong to no single task, so they are reported under the
    // line of the first change.
    const int first = changes.empty() ? 0 : changes.front().line_number;
    std::vector<LocalTask> old_tasks;
    std::vector<LocalTask> new_tasks;
    try {
        old_tasks = parse_text(before);
        new_tasks = parse_text(after);
    } catch (const ParseError& e) {
        refuse(first, std::string("the edited file does not read: ") + e.what());
    }
    if (old_tasks.size() != new_tasks.size())
        refuse(first, "the edit would change the file's tasks");
    // Tasks are matched by position, which the equal counts above allow. For each one the expected
    // task is the old one with the new values put in; a task without a change must come out
    // entirely equal, which catches an edit that spilled over into another line.
    for (std::size_t i = 0; i < old_tasks.size(); ++i) {
        LocalTask expected = old_tasks[i];
        const LocalTask& got = new_tasks[i];
        if (const LineChange* change = change_of(changes, expected.line_number)) {
            const CanonicalTask& v = change->values;
            if (has_field(*change, TaskField::TITLE)) {
                expected.title = joined(words_of(utf8_to_u32(v.title)), 0,
                                        words_of(utf8_to_u32(v.title)).size());
                // change_line wrote an @id(...) for a task that had none. The source_id is left as
                // in the old task, so the comparison also proves that the task kept its identity.
                expected.explicit_id = true;
            }
            if (has_field(*change, TaskField::DUE))
                expected.due = v.due;
            if (has_field(*change, TaskField::START))
                expected.start = v.start;
            // change_line has already refused priorities outside 0 to 9, so the cast cannot change
            // the value.
            if (has_field(*change, TaskField::PRIORITY))
                expected.priority =
                    v.priority ? std::optional<int>(static_cast<int>(*v.priority)) : std::nullopt;
            if (has_field(*change, TaskField::TAGS)) {
                expected.tags = v.tags;
                std::sort(expected.tags.begin(), expected.tags.end());
                std::vector<std::string> got_tags = got.tags;
                std::sort(got_tags.begin(), got_tags.end());
                if (got_tags == expected.tags)
                    expected.tags = got.tags;  // the file's order of them is its own
            }
            if (has_field(*change, TaskField::STATUS))
                expected.completed = v.status == "COMPLETED";
            // The raw line of a changed task differs by design, so it is taken from the result and
            // does not count in the comparison.
            expected.raw_line = got.raw_line;
        }
        if (!(expected == got))
            refuse(expected.line_number, "the file would read the task otherwise");
    }
}

}  // namespace

// Works in four steps: parse the text, collect the edits of all changes against that same text,
// splice them in, and check the result. One refused change throws for all of them, so a partly
// applied text is never returned.
std::string with_line_changes(std::string_view text, const std::vector<LineChange>& changes) {
    if (changes.empty())
        return std::string(text);
    std::vector<LocalTask> tasks;
    try {
        tasks = parse_text(text);
    } catch (const ParseError& e) {
        refuse(changes.front().line_number, std::string("the file does not read: ") + e.what());
    }
    std::vector<Edit> edits;
    for (const LineChange& change : changes) {
        const auto task = std::find_if(tasks.begin(), tasks.end(), [&](const LocalTask& t) {
            return t.line_number == change.line_number;
        });
        if (task == tasks.end())
            refuse(change.line_number, "the line holds no task");
        change_line(text, *task, change, edits);
    }
    // The changes may come in any line order, but the splice below needs ascending offsets. Edits
    // at the same byte keep the order LineEditor gave them.
    std::stable_sort(edits.begin(), edits.end(),
                     [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
    std::string out;
    out.reserve(text.size() + 64);
    std::size_t copied = 0;
    // `copied` is how far the original has been used up. Each round copies the untouched bytes up
    // to the edit, adds its text and skips what it replaces; an edit that starts before `copied`
    // would touch bytes already dealt with.
    for (const Edit& edit : edits) {
        if (edit.begin < copied)
            refuse(changes.front().line_number, "the changes overlap");
        out.append(text.substr(copied, edit.begin - copied));
        out += edit.text;
        copied = edit.end;
    }
    out.append(text.substr(copied));
    check_result(text, out, changes);
    return out;
}

// Reads the form off `written` and builds the new value in it: written "20240501T0930Z" with due
// "2024-05-03T14:00:00+00:00" gives "20240503T1400Z". A `due` that is not in normalised form comes
// back as it is.
std::string due_like(std::string_view written, const std::string& due) {
    const std::optional<Due> value = read_normalised_due(due);
    if (!value)
        return due;
    const std::size_t t = written.find('T');
    const std::string_view date_part = written.substr(0, t);
    // A week date such as 2024W051 has no hyphen either, but it is not the basic calendar form.
    // Week forms of both kinds are rewritten as YYYY-MM-DD.
    const bool basic_date = date_part.find('-') == std::string_view::npos &&
                            date_part.find('W') == std::string_view::npos;
    std::string out;
    append_digits(out, value->year, 4);
    if (!basic_date)
        out += '-';
    append_digits(out, value->month, 2);
    if (!basic_date)
        out += '-';
    append_digits(out, value->day, 2);
    if (value->is_date || t == std::string_view::npos) {
        if (value->is_date && t == std::string_view::npos)
            return out;
        return value->format();  // a date where a date-time stood, or the other way round
    }
    const std::string_view time_part = written.substr(t + 1);
    const std::size_t zone = time_part.find_first_of("Z+-");
    const std::string_view clock = time_part.substr(0, zone);
    const bool basic_time = clock.find(':') == std::string_view::npos;
    // HHMM has 4 characters and HH:MM has 5, so anything longer carried seconds. An old value with
    // the hour alone counts as basic, and the minutes are added to it.
    const bool seconds_written = basic_time ? clock.size() > 4 : clock.size() > 5;
    // Microseconds, a missing offset or an offset with a part below the minute are left to the
    // normalised form.
    if (value->microsecond != 0 || !value->has_offset || value->offset % (60 * MICROS_PER_SECOND))
        return value->format();
    out += 'T';
    append_digits(out, value->hour, 2);
    if (!basic_time)
        out += ':';
    append_digits(out, value->minute, 2);
    // Seconds that are not zero are written even if the old value had none, since dropping them
    // would change the time.
    if (seconds_written || value->second != 0) {
        if (!basic_time)
            out += ':';
        append_digits(out, value->second, 2);
    }
    const std::string_view offset_written =
        zone == std::string_view::npos ? std::string_view() : time_part.substr(zone);
    if (value->offset == 0 && offset_written == "Z") {
        out += 'Z';
    } else {
        std::string offset = format_utc_offset(value->offset);
        // Five characters without a colon are the form +HHMM. Erasing the character at index 3
        // turns "+02:00" into "+0200".
        if (offset_written.size() == 5 && offset_written.find(':') == std::string_view::npos)
            offset.erase(3, 1);  // +HHMM
        out += offset;
    }
    // Whatever the form, it must read back as the value itself.
    try {
        if (read_due(out).format() == due)
            return out;
    } catch (const InvalidDue&) {
    }
    return value->format();
}

}  // namespace pellory_bridge
