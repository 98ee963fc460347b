#pragma once
// The service manager's notification protocol (sd_notify(3)): one datagram
// of "KEY=value" lines to the socket that NOTIFY_SOCKET names.

#include <string_view>

namespace os {

/// How long a datagram waits for room in a manager's full queue: a status
/// that the next one replaces not at all, a change of state up to a second.
enum class Patience { None, WaitASecond };

/// Sends `state` ("READY=1\nSTATUS=...") where NOTIFY_SOCKET says: a path,
/// or an abstract name written with a leading "@". False when the variable
/// is not set or the datagram could not be sent; nothing else happens then.
bool NotifyServiceManager(std::string_view state, Patience patience = Patience::None);

}  // namespace os
