#pragma once
// What the account the app runs under may do to the daemon's settings.

namespace tessaron {

// Whether this account may set the management server's address: the
// daemon allows it to the superuser and to the administrators' group only.
bool accountAdministersMachine();

} // namespace tessaron
