/*
 * Connects a TCP socket to the fake's port, starts HTTP/2 on it and, unless told not to, runs the
 * XPC handshake before handing over the connection. Failures are recorded as gtest expectations.
 */
#pragma once
// A RemoteXPC connection to a fake service of tools/ios-testbed over loopback.
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <ios-testbed/fake_coredevice.h>

#include "ostrel/xpc_connection.h"

namespace ostrel::testing {

inline Task<XpcConnection> connect_to(const pavoret::testbed::FakeXpcService& fake, bool handshake = true) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({asio::ip::address_v4::loopback(), fake.port()}, asio::use_awaitable);
    auto c = co_await h2_connect(make_tcp_stream(std::move(socket)));
    EXPECT_TRUE(c);
    // A caller that passes false has to write the opening SETTINGS frame itself.
    if (handshake) {
        EXPECT_TRUE(co_await xpc_handshake(*c));
    }
    co_return std::move(*c);
}

}  // namespace ostrel::testing
