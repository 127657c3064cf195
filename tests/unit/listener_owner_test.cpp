/*
 * Checks whether the listener on a local port is reported as our own, as another user's or as
 * absent, by opening real sockets and asking for their port numbers. The test with another user's
 * listener is skipped where one cannot be set up.
 */
#include "ledrix_lib/listener_owner.hpp"

#include <gtest/gtest.h>

#include "foreign_listener.hpp"
#include "loopback.hpp"

namespace ledrix {
namespace {

using listener_owner::listener_owner;
using listener_owner::Owner;

// A failed lookup is recorded as a test failure and then gives none, so the calling test can go on
// without reading a missing value.
Owner owner_of(std::uint16_t port) {
  const auto owner = listener_owner(port);
  EXPECT_FALSE(owner.failed()) << owner.error().message;
  return owner.failed() ? Owner::none : owner.value();
}

TEST(ListenerOwner, OwnListenerAndFreePort) {
  test::LoopbackListener listener;
  ASSERT_TRUE(listener.listening());
  EXPECT_EQ(owner_of(listener.port()), Owner::ours);
  EXPECT_TRUE(listener_owner::is_ours(listener.port()));
  const std::uint16_t port = listener.port();
  listener.close();
  EXPECT_EQ(owner_of(port), Owner::none);
  EXPECT_FALSE(listener_owner::is_ours(port));
}

TEST(ListenerOwner, ConnectedSocketIsNoListener) {
  // A client's own end of a connection has a local port too; only a
  // listener counts.
  test::LoopbackListener listener;
  const int client = test::connect_loopback(listener.port());
  ASSERT_GE(client, 0);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // The system chose the client's port on connecting, so it has to be asked for; it comes in
  // network byte order, hence ntohs below.
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&local), &len), 0);
  EXPECT_EQ(owner_of(ntohs(local.sin_port)), Owner::none);
  ::close(client);
}

TEST(ListenerOwner, ListenerOfAnotherUser) {
  if (const std::string why = test::ForeignListener::unavailable(); !why.empty()) GTEST_SKIP() << why;
  test::ForeignListener foreign;
  ASSERT_NE(foreign.port(), 0);
  EXPECT_EQ(owner_of(foreign.port()), Owner::foreign);
  EXPECT_FALSE(listener_owner::is_ours(foreign.port()));
}

}  // namespace
}  // namespace ledrix
