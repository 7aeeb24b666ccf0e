#pragma once
// Whether the platform's way to the credential store is there at all. QtKeychain reports a
// missing session bus only as a generic error; this tells it apart from a store that answered
// with a failure.

namespace pellory_bridge::desktop {

bool credential_backend_reachable();

}  // namespace pellory_bridge::desktop
