/*
 * Builds calendar texts and store settings from plain strings and digs causes out of nested
 * exceptions; the owned variant is the plain VTODO with marker lines passed through `extra`.
 */
#include "integration/remote_fixtures.hpp"

#include <exception>

namespace pellory_test {

std::string todo_ics(const std::string& uid, const std::string& summary, const std::string& extra) {
    // Arguments go in verbatim, so a caller escapes special characters itself; the fixed DTSTAMP
    // keeps the text identical for equal arguments.
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Pellory Tests//EN\r\nBEGIN:VTODO\r\n"
           "UID:" +
           uid + "\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:" + summary + "\r\n" + extra +
           "END:VTODO\r\nEND:VCALENDAR\r\n";
}

std::string owned_ics(const std::string& uid, const std::string& source_id,
                      const std::string& bridge_id, const std::string& summary,
                      const std::string& extra) {
    return todo_ics(uid, summary,
                    "X-PELLORY-BRIDGE:1\r\nX-PELLORY-BRIDGE-ID:" + bridge_id +
                        "\r\nX-PELLORY-SOURCE-ID:" + source_id + "\r\n" + extra);
}

pellory_bridge::AppConfig config_for(const std::string& collection_url, const std::string& dir,
                                     const std::string& username, const std::string& password) {
    pellory_bridge::AppConfig config;
    config.config_path = dir + "/pellory.toml";
    config.source_path = dir + "/tasks.md";
    config.state_path = dir + "/state.json";
    config.collection_url = collection_url;
    config.username = username;
    config.password = password;
    return config;
}

std::string nested_message(const std::exception& e, int depth) {
    try {
        // Does nothing when `e` carries no cause, so control falls through to the empty string
        // below.
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        // With depth 2 the direct cause is searched again at depth 1, giving its own cause's
        // message; a shorter chain gives an empty string.
        return depth <= 1 ? std::string(inner.what()) : nested_message(inner, depth - 1);
    } catch (...) {
        // Ends the walk at whatever depth remains.
        return "(not a std::exception)";
    }
    return {};
}

}  // namespace pellory_test
