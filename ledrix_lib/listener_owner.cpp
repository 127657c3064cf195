#include "ledrix_lib/listener_owner.hpp"

#if defined(__linux__)
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ledrix_lib/fd.hpp"
#include "ledrix_lib/platform.hpp"
#endif

namespace ledrix::listener_owner {

#if defined(__linux__)
namespace {

struct LookupRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// One socket looked up by its addresses rather than a dump of the table: the
// kernel finds the socket a connection to 127.0.0.1:`port` would reach (a
// listener on 127.0.0.1 or on any address), just as connect would.
LookupRequest lookup_request(std::uint16_t port) {
  LookupRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = 1U << TCP_LISTEN;
  request.body.id.idiag_sport = htons(port);
  request.body.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return request;
}

Error failure(std::string_view what, int error_number) {
  std::string message = "could not ask the kernel who listens on the port: ";
  message += what;
  message += platform::os_error_text(error_number);
  return Error{ErrorCode::unavailable, std::move(message)};
}

// The owner named by the kernel's answer `reply` of `size` bytes.
Result<Owner> read_answer(const char* reply, std::size_t size) {
  if (size < sizeof(nlmsghdr)) return failure("a short answer: ", EPROTO);
  nlmsghdr header{};
  std::memcpy(&header, reply, sizeof header);
  if (header.nlmsg_len > size || header.nlmsg_seq != 1) return failure("an answer to something else: ", EPROTO);
  if (header.nlmsg_type == NLMSG_ERROR) {
    nlmsgerr error{};
    if (header.nlmsg_len < NLMSG_LENGTH(sizeof error)) return failure("a short answer: ", EPROTO);
    std::memcpy(&error, reply + NLMSG_HDRLEN, sizeof error);
    // No socket takes connections to that address and port.
    if (error.error == -ENOENT) return Owner::none;
    return failure("", error.error < 0 ? -error.error : EPROTO);
  }
  if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return failure("an answer of another kind: ", EPROTO);
  }
  inet_diag_msg socket{};
  std::memcpy(&socket, reply + NLMSG_HDRLEN, sizeof socket);
  if (socket.idiag_state != TCP_LISTEN) return Owner::none;
  return socket.idiag_uid == ::geteuid() ? Owner::ours : Owner::foreign;
}

}  // namespace

Result<Owner> listener_owner(std::uint16_t port) {
  const Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return failure("", errno);
  const LookupRequest request = lookup_request(port);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof request)) {
    return failure("", errno);
  }
  // One answer: the socket found, or an error; aligned for the headers.
  alignas(nlmsghdr) char reply[8192];
  // The kernel answers while the request is being sent; the deadline only
  // keeps a kernel that never does from holding the caller.
  const ssize_t n = platform::retry_io(
      fd.get(), POLLIN, [&] { return ::recv(fd.get(), reply, sizeof reply, 0); },
      std::chrono::steady_clock::now() + std::chrono::seconds(1));
  if (n < 0) return failure("", errno);
  return read_answer(reply, static_cast<std::size_t>(n));
}

#else

Result<Owner> listener_owner(std::uint16_t) { return Owner::ours; }

#endif

bool is_ours(std::uint16_t port) {
  const auto owner = listener_owner(port);
  return !owner.failed() && owner.value() == Owner::ours;
}

}  // namespace ledrix::listener_owner
