#pragma once
// The system's expected failures. Every message is meant to be shown to the user unchanged and
// never holds a password. The underlying failure is kept as a nested exception
// (std::throw_with_nested) where there is one.

#include <exception>
#include <stdexcept>
#include <string>

namespace pellory_bridge {

class PelloryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Configuration is missing or invalid.
class ConfigError : public PelloryError {
public:
    using PelloryError::PelloryError;
};

// The task file cannot be read or parsed safely.
class ParseError : public PelloryError {
public:
    using PelloryError::PelloryError;
};

// The state sidecar is malformed, foreign, of an unsupported schema, or locked.
class StateError : public PelloryError {
public:
    using PelloryError::PelloryError;
};

// A CalDAV operation failed or the server returned unusable data. Retried by the sync run.
class RemoteError : public PelloryError {
public:
    using PelloryError::PelloryError;
};

// A remote object changed since the last sync, or the plan holds conflicts. Never retried:
// it is deliberately not a RemoteError.
class ConflictError : public PelloryError {
public:
    using PelloryError::PelloryError;
};

// The user asked the work to stop (Ctrl-C, Cancel, Quit) and it stopped before finishing. What
// was written before that is recorded as usual.
class CancelledError : public PelloryError {
public:
    using PelloryError::PelloryError;
};

// Calls `visit` on `e` and then on each nested cause, outermost first. Each cause is owned by
// the exception around it (std::nested_exception holds it), so a reference kept from a visit
// stays valid as long as `e` does.
template <class Visit>
void for_each_in_chain(const std::exception& e, Visit&& visit) {
    visit(e);
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        for_each_in_chain(inner, visit);
    } catch (...) {
    }
}

// The first exception of type T in the chain of `e`: itself, then its nested causes outward
// in. nullptr when there is none. The object lives as long as `e` does.
template <class T>
const T* find_in_chain(const std::exception& e) {
    const T* found = nullptr;
    for_each_in_chain(e, [&found](const std::exception& link) {
        if (found == nullptr)
            found = dynamic_cast<const T*>(&link);
    });
    return found;
}

// The messages of `e` and its nested causes, outermost first, joined by ": ".
std::string chain_message(const std::exception& e);

}  // namespace pellory_bridge
