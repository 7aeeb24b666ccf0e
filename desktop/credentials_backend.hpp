#pragma once
// Whether the platform's way to the credential store is there at all. QtKeychain reports a
// missing session bus only as a generic error; this tells it apart from a store that answered
// with a failure.

namespace pellory_bridge::desktop {

bool credential_backend_reachable();

// Drops whatever connection to the credential store the platform library keeps cached, so the
// next job connects afresh (after the keyring daemon restarted, the cached one is dead).
void reset_credential_backend();

// The store's default collection is locked (asked without an unlock prompt); false when there
// is no store or it cannot tell.
bool credential_store_locked();

}  // namespace pellory_bridge::desktop
