/*
 * Checks set_quick_ack against real sockets: on a connected loopback TCP pair the option is read
 * back from the kernel, and on a UDP socket and an invalid descriptor the call has to end in no
 * more than a log line. The second test captures that line through a sink added to the shared log.
 */
#include "pavoret-core/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "pavoret-core/log.h"

using namespace pavoret::core;

TEST(SetQuickAck, SetsTheOptionOnAConnectedSocket) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    // bind got port 0, so the kernel chose one; connect needs the number read back here.
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    // A new connection starts in quick-ACK mode: leave it first, so that
    // only set_quick_ack can turn it back on.
    int value = 0;
    ASSERT_EQ(setsockopt(client, IPPROTO_TCP, TCP_QUICKACK, &value, sizeof value), 0);
    len = sizeof value;
    ASSERT_EQ(getsockopt(client, IPPROTO_TCP, TCP_QUICKACK, &value, &len), 0);
    ASSERT_EQ(value, 0);
    set_quick_ack(client);
    len = sizeof value;
    ASSERT_EQ(getsockopt(client, IPPROTO_TCP, TCP_QUICKACK, &value, &len), 0);
    EXPECT_EQ(value, 1);
    close(client);
    close(listener);
}

TEST(SetQuickAck, OnANonTcpSocketOnlyLogs) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_pattern("[%l] %n %v");
    log_sinks()->add_sink(sink);
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    set_quick_ack(udp);
    close(udp);
    set_quick_ack(-1);
    // The shared sink list outlives this test, while the sink writes into the local stream: it has
    // to go before `out` does.
    log_sinks()->remove_sink(sink);
    EXPECT_NE(out.str().find("[info] pavoret_core quick ACK not available on this socket"), std::string::npos)
        << out.str();
}
