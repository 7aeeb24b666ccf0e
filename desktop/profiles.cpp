/*
 * Converts desktop profiles to the JSON text of profiles.json and back, and keeps that file on
 * disk. Reading goes through inspect, which checks the raw bytes, parses them and hands each
 * object to profile_from; one bad object turns the whole result into an unreadable, empty list.
 * Writing goes through save, which renders the complete list and replaces the file. The two
 * changing operations chain these steps: inspect, move an unreadable file aside, edit the list,
 * save. The move has to come before the save, because the save takes over the same path.
 */
#include "desktop/profiles.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "pellory_bridge/crypto/uuid.hpp"
#include "pellory_bridge/platform/atomic_file.hpp"
#include "pellory_bridge/engine/settings/config.hpp"
#include "pellory_bridge/platform/paths.hpp"
#include "pellory_bridge/text/json_string.hpp"
#include "pellory_bridge/text/utf8.hpp"
#include "pellory_bridge/text/whitespace.hpp"

namespace pellory_bridge::desktop {

namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
// Ends each rendered line except the last one, the closing bracket, which has nothing after it.
constexpr const char* LINE_END = "\r\n";
#else
constexpr const char* LINE_END = "\n";
#endif

// Returns a copy, since the buffer behind getenv may change with a later change to the
// environment.
std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

// A JSON string with everything outside printable ASCII escaped, so the file is pure ASCII.
std::string json_string(std::string_view text) {
    std::string out;
    append_ascii_json_string(out, text);
    return out;
}

// Shortest text that reads back to the same double, laid out the way a reader of JSON numbers
// expects it: fixed notation for exponents -4..15, scientific otherwise, and a whole value keeps
// a ".0" so it stays recognisably a floating-point number (2.0, 0.5, 1e-05, 1e+16).
std::string float_text(double value) {
    // JSON has no spelling for infinity or NaN, so such a value stops the rendering here instead
    // of producing a file that would not parse.
    if (!std::isfinite(value)) {
        throw std::invalid_argument("debounce_seconds must be a finite number");
    }
    // The shortest scientific form of a double takes at most 24 characters, as in
    // -1.2345678901234567e-308, so the conversion cannot run out of room and its error code needs
    // no check.
    std::array<char, 64> buf{};
    const auto res =
        std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
    const std::string sci(buf.data(), res.ptr);  // e.g. "-1.25e+01"
    const std::size_t e = sci.find('e');
    std::string mantissa = sci.substr(0, e);
    // stoi accepts the explicit sign and the leading zero, so "+01" gives 1 and "-05" gives -5.
    const int exponent = std::stoi(sci.substr(e + 1));
    std::string sign;
    if (!mantissa.empty() && mantissa[0] == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    // The significant digits without the point; together with the exponent they fix the value. For
    // "-1.25e+01" they are "125" with exponent 1, which puts the point after two digits and yields
    // "-12.5".
    std::string digits;
    for (char ch : mantissa) {
        if (ch != '.')
            digits.push_back(ch);
    }
    // The exponent gets a sign and at least two digits: 1e16 becomes "1e+16" and 0.000015 becomes
    // "1.5e-05". A single digit gets no point.
    if (exponent < -4 || exponent >= 16) {
        std::string out = sign + digits.substr(0, 1);
        if (digits.size() > 1)
            out += "." + digits.substr(1);
        char ebuf[16];
        std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        return out + ebuf;
    }
    std::string whole;
    std::string frac;
    if (exponent < 0) {
        whole = "0";
        // One zero fewer than the exponent's size, as the first digit itself fills a place: 0.05
        // is "5" with exponent -2, so one zero goes before it.
        frac = std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else {
        const auto point = static_cast<std::size_t>(exponent) + 1;
        // All digits lie before the point, and zeros fill the places up to it: 300 is "3" with
        // exponent 2, so point is 3 and two zeros follow. Zero itself is "0" with exponent 0 and
        // ends as "0.0".
        if (digits.size() <= point) {
            whole = digits + std::string(point - digits.size(), '0');
        } else {
            whole = digits.substr(0, point);
            frac = digits.substr(point);
        }
    }
    if (frac.empty())
        frac = "0";
    return sign + whole + "." + frac;
}

// Reads one row; nullopt when a required member is missing or a member has the wrong type.
std::optional<Profile> profile_from(const nlohmann::json& row) {
    // Starts from the defaults declared in Fields, so an optional member the row lacks keeps its
    // default.
    Profile::Fields f;
    const auto text = [&](const char* key, std::string& into) {
        const auto it = row.find(key);
        if (it == row.end() || !it->is_string())
            return false;
        into = it->get<std::string>();
        return true;
    };
    // "enabled" was stored and never acted on: still read, so that a row this version accepts
    // is one other versions accept, and ignored.
    bool retired = true;
    // Unlike text, a missing member passes here and leaves the target alone; only a value of
    // another type fails the row.
    const auto flag = [&](const char* key, bool& into) {
        const auto it = row.find(key);
        if (it == row.end())
            return true;
        if (!it->is_boolean())
            return false;
        into = it->get<bool>();
        return true;
    };
    if (!text("id", f.id) || !text("name", f.name) || !text("source_path", f.source_path) ||
        !text("collection_url", f.collection_url) || !text("username", f.username) ||
        !flag("verify_tls", f.verify_tls) || !flag("enabled", retired) ||
        !flag("background_sync", f.background_sync) ||
        !flag("take_remote_completion", f.take_remote_completion) ||
        !flag("take_remote_changes", f.take_remote_changes)) {
        return std::nullopt;
    }
    // A null or any other non-string fails the row, as does a word that conflict_policy_from_text
    // does not know. Only leaving the member out means unset.
    if (const auto it = row.find("on_conflict"); it != row.end()) {
        f.on_conflict = it->is_string() ? conflict_policy_from_text(it->get<std::string>())
                                        : std::nullopt;
        if (!f.on_conflict)
            return std::nullopt;
    }
    if (const auto it = row.find("max_connections"); it != row.end()) {
        // The type test comes first, so the comparisons see an integer; 4.0 is refused although it
        // is whole. The range test also ensures that the value fits the int it is read into.
        if (!it->is_number_integer() || *it < 1 || *it > MOST_CONNECTIONS)
            return std::nullopt;
        f.max_connections = it->get<int>();
    }
    if (const auto it = row.find("poll_seconds"); it != row.end()) {
        if (!it->is_number())
            return std::nullopt;
        // As the settings file allows: at least a second apart.
        f.poll_seconds = std::max(1.0, it->get<double>());
    }
    if (const auto it = row.find("debounce_seconds"); it != row.end()) {
        if (!it->is_number())
            return std::nullopt;
        f.debounce_seconds = it->get<double>();
    }
    return Profile(std::move(f));
}

// Gives names such as 20300131T094502Z: no colons, which Windows forbids in file names, and they
// sort by time. Two calls within one second give the same text, so set_aside_unreadable has to
// tell them apart.
std::string utc_stamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

// Gives nullopt both when the file cannot be opened and when a read fails midway, so a partial
// text is never returned. An empty file gives an empty string, which inspect then rejects because
// it is not JSON.
std::optional<std::string> read_optional_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0) {
            // A signal interrupted the read before any data arrived; nothing is lost by trying
            // again.
            if (errno == EINTR)
                continue;
            ::close(fd);
            return std::nullopt;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

fs::path app_data_dir() {
#if defined(__APPLE__)
    return home_dir() / "Library" / "Application Support" / "Pellory";
#elif defined(_WIN32)
    if (const auto local = env_value("LOCALAPPDATA"))
        return fs::path(*local) / "Pellory";
    return home_dir() / "AppData" / "Local" / "Pellory";
#else
    if (const auto data = env_value("XDG_DATA_HOME"))
        return fs::path(*data) / "Pellory";
    return home_dir() / ".local" / "share" / "Pellory";
#endif
}

std::string normalise_profile_name(const std::string& name) {
    std::string trimmed = trim(name);
    return trimmed.empty() ? std::string(DEFAULT_PROFILE_NAME) : trimmed;
}

std::string normalise_source_path(const std::string& path) {
    // An empty field names no file: resolving it would quietly pick the current directory.
    if (trim(path).empty())
        return {};
    // The "~" has to be expanded first, or it would be resolved as an ordinary directory name. The
    // trim above only tests for a blank field: a path with text in it goes on untrimmed, since
    // spaces can belong to a file name.
    return resolve_path(expand_user(path)).string();
}

// Settings that CreateArgs does not offer, such as background_sync, keep their defaults. Nothing
// is checked here: an empty URL or task file still makes a profile.
Profile Profile::create(const CreateArgs& args) {
    Fields f;
    f.id = uuid4();
    f.name = normalise_profile_name(args.name);
    f.source_path = normalise_source_path(args.source_path);
    f.collection_url = trim(args.collection_url);
    f.username = trim(args.username);
    f.verify_tls = args.verify_tls;
    return Profile(std::move(f));
}

std::string render_profiles(const std::vector<Profile>& profiles) {
    if (profiles.empty())
        return "[]";
    std::string out = std::string("[") + LINE_END;
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        const Profile::Fields& f = profiles[i].fields();
        // The second half of each pair is finished JSON text, quotes included, and is written out
        // as it stands. The order here is the order in the file, so moving an entry changes the
        // bytes.
        std::vector<std::pair<const char*, std::string>> members{{
            {"id", json_string(f.id)},
            {"name", json_string(f.name)},
            {"source_path", json_string(f.source_path)},
            {"collection_url", json_string(f.collection_url)},
            {"username", json_string(f.username)},
            {"verify_tls", f.verify_tls ? "true" : "false"},
            // Retired; still written, so that a version reading it finds the member.
            {"enabled", "true"},
            {"debounce_seconds", float_text(f.debounce_seconds)},
        }};
        // Written only when on, so the files of profiles without it stay as they were.
        if (f.background_sync)
            members.emplace_back("background_sync", "true");
        if (f.take_remote_completion)
            members.emplace_back("take_remote_completion", "true");
        if (f.take_remote_changes)
            members.emplace_back("take_remote_changes", "true");
        if (f.on_conflict)
            members.emplace_back("on_conflict", json_string(conflict_policy_text(*f.on_conflict)));
        if (f.max_connections)
            members.emplace_back("max_connections", std::to_string(*f.max_connections));
        // Compares with the default from Fields, so a file that spells out 300 loses the member at
        // the next save and still reads back the same. Changing that default would change the
        // meaning of files that lack the member.
        if (f.poll_seconds != Profile::Fields{}.poll_seconds)
            members.emplace_back("poll_seconds", float_text(f.poll_seconds));
        out += std::string("  {") + LINE_END;
        for (std::size_t m = 0; m < members.size(); ++m) {
            out += "    \"";
            out += members[m].first;
            out += "\": ";
            out += members[m].second;
            if (m + 1 < members.size())
                out += ',';
            out += LINE_END;
        }
        out += "  }";
        if (i + 1 < profiles.size())
            out += ',';
        out += LINE_END;
    }
    out += ']';
    return out;
}

// The directory is worked out once, at construction; a later change of the environment does not
// move an existing store.
ProfileStore::ProfileStore() : path_(app_data_dir() / "profiles.json") {}

ProfileStore::ProfileStore(fs::path path) : path_(std::move(path)) {}

std::vector<Profile> ProfileStore::load() const {
    return inspect().profiles;
}

ProfileStore::Loaded ProfileStore::inspect() const {
    std::error_code ec;
    // Looks at the entry itself without following a link: a link to a vanished file counts as
    // present, fails to open below and is reported as unreadable, not as an empty list.
    if (!fs::exists(fs::symlink_status(path_, ec)))
        return {};
    const Loaded unreadable{{}, true};
    try {
        const auto text = read_optional_file(path_);
        if (!text)
            return unreadable;
        // The JSON reader would skip a byte-order mark silently; the file must not carry one.
        if (text->rfind("\xEF\xBB\xBF", 0) == 0 || !is_valid_utf8(*text))
            return unreadable;
        // Throws on malformed text; the handler below turns that into the unreadable result.
        const nlohmann::json doc = nlohmann::json::parse(*text);
        if (!doc.is_array())
            return unreadable;
        Loaded loaded;
        for (const auto& row : doc) {
            if (!row.is_object())
                continue;  // stray values are skipped, not fatal
            auto profile = profile_from(row);
            // Rows already read are dropped too. Were the bad row merely skipped, the next upsert
            // would save a list without it and the profile would be gone.
            if (!profile)
                return unreadable;
            loaded.profiles.push_back(std::move(*profile));
        }
        return loaded;
    } catch (const std::exception&) {
        return unreadable;
    }
}

void ProfileStore::save(const std::vector<Profile>& profiles) const {
    // A bare file name has an empty parent, which create_directories would refuse, so the current
    // directory stands in.
    const fs::path dir = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
    fs::create_directories(dir);
    // A fixed temporary name: a save that failed leaves at most this one file behind, which
    // the next save replaces.
    fs::path tmp = path_;
    // Appends to the file name itself, giving "profiles.json.tmp" beside the target; being in the
    // same directory lets the final rename stay within one file system.
    tmp += ".tmp";
    // The text is rendered in full before atomic_write starts, so a number that float_text refuses
    // leaves the existing file untouched.
    atomic_write(path_, render_profiles(profiles), AtomicWriteOptions{tmp, {}});
}

std::optional<fs::path> ProfileStore::set_aside_unreadable() const {
    fs::path aside = path_;
    aside += ".unreadable-" + utc_stamp();
    const fs::path base = aside;
    std::error_code ec;
    // A rename can silently replace an existing file, so a free name is sought first: the stamped
    // name, then the same with "-1", "-2" and so on. Each try starts again from base, which keeps
    // the suffixes from piling up.
    for (int n = 1; fs::exists(fs::symlink_status(aside, ec)); ++n) {
        aside = base;
        aside += "-" + std::to_string(n);
    }
    // Leaves nothing at path_, so the save that follows creates a new file. The rename throws when
    // path_ does not exist; callers come here only after inspect found an entry.
    fs::rename(path_, aside);
    return aside;
}

std::optional<fs::path> ProfileStore::upsert(const Profile& profile) const {
    Loaded loaded = inspect();
    // An unreadable result carries no profiles, so after the move the new file holds just the
    // given profile.
    const auto aside = loaded.unreadable ? set_aside_unreadable() : std::nullopt;
    // In place, so a list the user picks from keeps its order; later copies of the id go.
    std::vector<Profile> kept;
    bool placed = false;
    // With ids a, b, a in the file, upserting a gives the new a followed by b: the first match is
    // replaced and the second is dropped.
    for (auto& p : loaded.profiles) {
        if (p.id() != profile.id()) {
            kept.push_back(std::move(p));
        } else if (!placed) {
            kept.push_back(profile);
            placed = true;
        }
    }
    if (!placed)
        kept.push_back(profile);
    save(kept);
    return aside;
}

// Writes the file in every case: a missing one is created holding "[]", and an unreadable one is
// moved aside and replaced by "[]".
std::optional<fs::path> ProfileStore::delete_profile(const std::string& profile_id) const {
    Loaded loaded = inspect();
    const auto aside = loaded.unreadable ? set_aside_unreadable() : std::nullopt;
    std::vector<Profile> kept;
    for (auto& p : loaded.profiles) {
        if (p.id() != profile_id)
            kept.push_back(std::move(p));
    }
    save(kept);
    return aside;
}

}  // namespace pellory_bridge::desktop
