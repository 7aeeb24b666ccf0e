#pragma once
// Calendar object texts and helpers shared by the store tests.

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "pellory_bridge/engine/plan/models.hpp"

namespace pellory_test {

// A VCALENDAR with one VTODO. `extra` holds further VTODO content lines, each ending in "\r\n".
std::string todo_ics(const std::string& uid, const std::string& summary = "Task",
                     const std::string& extra = {});

// A VTODO written by a bridge: ownership markers included.
std::string owned_ics(const std::string& uid, const std::string& source_id,
                      const std::string& bridge_id, const std::string& summary = "Task",
                      const std::string& extra = {});

// An AppConfig pointing at `collection_url` with paths under `dir`.
pellory_bridge::AppConfig config_for(const std::string& collection_url,
                                     const std::string& dir = "/tmp",
                                     const std::string& username = {},
                                     const std::string& password = {});

// The message of a nested cause at `depth` (1 = the direct cause); empty when there is none.
std::string nested_message(const std::exception& e, int depth = 1);

struct Failure {
    std::string message;
    std::string cause;
};

// Runs `f`, which must throw exactly E (not merely something derived from PelloryError).
template <typename E, typename F>
Failure fails_with(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return {e.what(), nested_message(e)};
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception: " << e.what();
        return {};
    }
    ADD_FAILURE() << "nothing thrown";
    return {};
}

}  // namespace pellory_test
