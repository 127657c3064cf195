#pragma once

// Who listens on a TCP port of 127.0.0.1. A discovery file left behind by a
// server that was killed names a port that anyone on the machine may bind
// afterwards; a client that is about to send its token there first asks the
// kernel whose socket would take the connection.

#include <cstdint>

#include "ledrix_lib/result.hpp"

namespace ledrix::listener_owner {

enum class Owner {
  ours,     // a socket of this process's effective user id
  foreign,  // a socket of another user
  none,     // nothing listens there
};

// The owner of the socket that listens on 127.0.0.1:`port` (or on any
// address that takes connections to it). On Linux the kernel's socket
// table is asked (NETLINK_SOCK_DIAG, as `ss -ltne` shows the owner);
// elsewhere, where no such table is read, the answer is `ours`. An error
// when the kernel does not answer.
Result<Owner> listener_owner(std::uint16_t port);

// Whether a client of this user may talk to 127.0.0.1:`port`: true only
// when the kernel names this user as the owner of the socket listening
// there. Another user's socket, none, and no answer all give false.
bool is_ours(std::uint16_t port);

}  // namespace ledrix::listener_owner
