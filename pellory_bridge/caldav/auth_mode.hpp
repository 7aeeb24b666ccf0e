#pragma once
// Which HTTP authentication schemes a client answers with: a setting of its own, so that the
// settings that carry it need not know the client.

namespace pellory_bridge::caldav {

// Which HTTP authentication schemes the client answers with. Whatever the setting, a client
// keeps the scheme that worked for its later requests; a 401 makes it learn again.
enum class AuthMode {
    // The first request goes without credentials (or with the scheme of `first_scheme`); a 401
    // is answered with Digest when offered, else Basic, and a Digest exchange that ends in 401
    // while Basic was on offer is tried once more with Basic.
    AUTO,
    BASIC,  // Basic only, sent with the first request
    // Digest only, once the server has asked for it: a server that never challenges gets every
    // request whole, without credentials.
    DIGEST,
};

}  // namespace pellory_bridge::caldav
