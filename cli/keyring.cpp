#include "cli/keyring.hpp"

#include <libsecret/secret.h>

#include <cstring>
#include <optional>
#include <string>

#ifndef PELLORY_SERVICE_NAME
#error "PELLORY_SERVICE_NAME must be defined by the build"
#endif

namespace pellory_cli {

namespace {

// The schema QtKeychain files its entries under. Its name is not matched on lookup, so entries
// written by other tools with the same two attributes are found too; "type" tells QtKeychain
// that the secret is text (it base64-encodes binary data).
const SecretSchema* schema() {
    static const SecretSchema SCHEMA = {"org.qt.keychain",
                                        SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {{"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"type", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &SCHEMA;
}

// Takes ownership of the error and raises it as a KeyringError.
[[noreturn]] void fail(GError* error, const char* doing) {
    std::string message = std::string("Cannot ") + doing + " the system keyring";
    KeyringTrouble trouble = KeyringTrouble::REFUSED;
    if (error != nullptr) {
        // A missing bus or daemon shows as a D-Bus or I/O error ("Could not connect: No such
        // file or directory", "The name org.freedesktop.secrets was not provided by any
        // .service files"); a locked collection as libsecret's own.
        if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR)
            trouble = KeyringTrouble::UNREACHABLE;
        else if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
            trouble = KeyringTrouble::LOCKED;
        message += ": ";
        message += error->message;
        g_error_free(error);
    }
    throw KeyringError(message, trouble);
}

}  // namespace

std::optional<std::string> keyring_lookup(const std::string& key) {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "user", key.c_str(),
                                                "server", PELLORY_SERVICE_NAME, nullptr);
    if (error != nullptr)
        fail(error, "read from");
    if (secret == nullptr)
        return std::nullopt;
    std::string value(secret);
    secret_password_free(secret);
    return value;
}

void keyring_store(const std::string& key, const std::string& label, const std::string& secret) {
    GError* error = nullptr;
    const gboolean stored = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error, "user",
        key.c_str(), "server", PELLORY_SERVICE_NAME, "type", "plaintext", nullptr);
    if (error != nullptr || !stored)
        fail(error, "store the password in");
}

bool keyring_clear(const std::string& key) {
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(
        schema(), nullptr, &error, "user", key.c_str(), "server", PELLORY_SERVICE_NAME, nullptr);
    if (error != nullptr)
        fail(error, "remove the password from");
    return removed != FALSE;
}

}  // namespace pellory_cli
