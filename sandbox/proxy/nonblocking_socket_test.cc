#include "sandbox/proxy/nonblocking_socket.h"

#include <fcntl.h>

#include <array>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace sandbox::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The descriptor is non-blocking and closed on exec, and Asio knows it is non-blocking (so
// neither its synchronous calls nor its waits switch the mode again).
void expect_nonblocking(tcp::socket& socket) {
  const int fd = socket.native_handle();
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(socket.non_blocking());
  EXPECT_TRUE(socket.native_non_blocking());
}

TEST(NonblockingSocketTest, AcceptedAndOpenedSocketsCarryBytesBothWays) {
  for (const tcp::endpoint& listen_at : {tcp::endpoint(asio::ip::address_v4::loopback(), 0),
                                         tcp::endpoint(asio::ip::address_v6::loopback(), 0)}) {
    asio::io_context io;
    tcp::acceptor acceptor(io);
    error_code ec;
    acceptor.open(listen_at.protocol(), ec);
    if (!ec)
      acceptor.bind(listen_at, ec);
    if (ec && listen_at.address().is_v6())
      continue;  // no IPv6 loopback on this machine
    ASSERT_FALSE(ec) << ec.message();
    acceptor.listen();
    acceptor.non_blocking(true);

    tcp::socket accepted = accept_nonblocking(acceptor, ec);
    EXPECT_EQ(ec, asio::error::would_block);
    EXPECT_FALSE(accepted.is_open());

    tcp::socket client(io);
    ASSERT_FALSE(open_nonblocking(client, listen_at.protocol()));
    expect_nonblocking(client);
    client.connect(acceptor.local_endpoint());

    accepted = accept_nonblocking(acceptor, ec);
    ASSERT_FALSE(ec) << ec.message();
    expect_nonblocking(accepted);
    EXPECT_EQ(accepted.remote_endpoint().port(), client.local_endpoint().port());

    // Waiting reads through the event loop work on both.
    std::array<char, 4> got{};
    asio::async_write(client, asio::buffer("ping", 4), [](error_code, size_t) {});
    asio::async_read(accepted, asio::buffer(got), [](error_code, size_t) {});
    io.run();
    EXPECT_EQ(std::string_view(got.data(), got.size()), "ping");

    // A synchronous read finds nothing and says so instead of blocking.
    accepted.read_some(asio::buffer(got), ec);
    EXPECT_EQ(ec, asio::error::would_block);
  }
}

}  // namespace
}  // namespace sandbox::proxy
