/*
 * Flattens an exception and its nested causes into one string.
 */
#include "pellory_bridge/errors.hpp"

namespace pellory_bridge {

std::string chain_message(const std::exception& e) {
    std::string message;
    for_each_in_chain(e, [&message](const std::exception& link) {
        // No separator while the text is still empty: "a", "b" give "a: b".
        message += (message.empty() ? "" : ": ") + std::string(link.what());
    });
    return message;
}

}  // namespace pellory_bridge
