#pragma once
// Whether the platform's way to the credential store is there at all. QtKeychain reports a
// missing session bus only as a generic error; this tells it apart from a store that answered
// with a failure.

namespace pellory_bridge::desktop {

bool credential_backend_reachable();

// Drops whatever connection to the credential store the platform library keeps cached, so the
// next job connects afresh (after the keyring daemon restarted, the cached one is dead).
void reset_credential_backend();

}  // namespace pellory_bridge::desktop
