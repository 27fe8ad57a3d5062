/*
 * Runs the lwIP TCP/IP stack in user space over a stream of raw IP packets and offers TCP streams
 * and UDP sockets to the peer behind it. TunnelTcpAdapter::run moves the data: pump_in cuts the
 * stream into packets for TunnelCore::input, while packets from the stack are queued by
 * send_packet and written by pump_out. lwIP callbacks store data and state in TcpConn or UdpConn
 * and post a wake-up, after which the waiting coroutine checks the state again. Where locks nest,
 * the core lock comes first and a connection's or the queue's mutex second. teardown ends
 * everything once.
 */
#include "ostrel/tunnel_tcp.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

extern "C" {
#include <lwip/ip.h>
#include <lwip/ip4.h>
#include <lwip/ip6.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
#include <lwip/udp.h>
}

#include "log.h"

namespace ostrel {
namespace detail {
namespace {

auto logger() { return detail::log("ostrel::tcp"); }

// A wake-up; the int only works around a channel-traits ambiguity of
// Asio 1.22 with a lone error code.
using Signal = asio::experimental::concurrent_channel<void(std::error_code, int)>;
// Errors of a wait, such as a cancelled one, arrive as a value beside the result and are not
// thrown.
constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);
// The largest IPv6 packet without jumbo payloads: a 16-bit payload length plus the 40-byte header,
// 65575 bytes.
constexpr std::size_t max_packet = 65535 + 40;

// The lwIP thread starts once for the process.
void start_lwip() {
    static std::once_flag once;
    // Has to come before the first CoreLock, because tcpip_init creates the lock. Callers that
    // arrive at the same time wait in call_once until it is done.
    std::call_once(once, [] { tcpip_init(nullptr, nullptr); });
}

// Holds lwIP's core lock, one for the whole process and so shared by all adapters. The callbacks
// below are entered with it held and must not take it again. Do not keep it across a co_await that
// can suspend: the stack would stand still, and another thread might resume the coroutine.
struct CoreLock {
    CoreLock() { LOCK_TCPIP_CORE(); }
    ~CoreLock() { UNLOCK_TCPIP_CORE(); }
    CoreLock(const CoreLock&) = delete;
    CoreLock& operator=(const CoreLock&) = delete;
};

IoError adapter_closed(std::errc kind) { return {std::make_error_code(kind), "adapter closed"}; }

// A reset while connecting means that the peer refused the port; later it means that a working
// connection was cut. connecting affects that one case.
IoError from_lwip(err_t e, bool connecting) {
    switch (e) {
    case ERR_RST:
        return IoError::from(
            std::make_error_code(connecting ? std::errc::connection_refused : std::errc::connection_reset));
    case ERR_ABRT: return IoError::from(std::make_error_code(std::errc::connection_aborted));
    case ERR_CLSD: return IoError::from(std::make_error_code(std::errc::not_connected));
    case ERR_MEM:
    case ERR_BUF: return IoError::from(std::make_error_code(std::errc::no_buffer_space));
    case ERR_RTE: return IoError::from(std::make_error_code(std::errc::network_unreachable));
    case ERR_TIMEOUT: return IoError::from(std::make_error_code(std::errc::timed_out));
    case ERR_USE: return IoError::from(std::make_error_code(std::errc::address_in_use));
    default: return IoError::other(fmt::format("TCP/IP stack error {}", int(e)));
    }
}

}  // namespace

struct TcpConn;
struct UdpConn;

// State shared by the adapter, its handles and its connections. Connections own the core through
// shared_ptr, while the core knows them by raw pointer, so there is no ownership cycle; a
// connection must leave its set before it is destroyed.
struct TunnelCore : std::enable_shared_from_this<TunnelCore> {
    std::unique_ptr<DeviceStream> stream;
    asio::ip::address host, peer;
    std::uint16_t mss = 0;
    std::uint16_t netif_mtu = 0;
    netif nif{};
    bool netif_added = false;  // under the core lock
    std::set<TcpConn*> conns;  // under the core lock
    std::set<UdpConn*> udps;   // under the core lock
    // Set once by teardown and not cleared, so a closed core stays closed.
    std::atomic<bool> closed{false};
    // Stays set after run has ended: an adapter can be run once.
    std::atomic<bool> running{false};

    // Packets the stack sends, waiting for the tunnel writer.
    std::mutex out_mutex;
    std::deque<std::vector<std::uint8_t>> out;
    // Set only while run is active. Packets that the stack sends without it are dropped.
    std::optional<asio::any_io_executor> ex;  // under out_mutex
    // Created in run, because a channel needs the executor that run is on.
    std::optional<Signal> out_signal, stop_signal;

    // Takes out_mutex itself, so the caller must not hold it. The posted handler keeps the core
    // alive through self, which also keeps s valid, as s points into the core.
    void post_wake(Signal* s) {
        std::lock_guard lock(out_mutex);
        if (!ex || !s) return;
        asio::post(*ex, [self = shared_from_this(), s] { s->try_send(std::error_code{}, 0); });
    }
    // Called by the stack with the core lock held, so it cannot wait for the tunnel and queues the
    // packet. p may be a chain of buffers that stays lwIP's; tot_len counts the whole chain, and
    // the bytes are copied out.
    void send_packet(pbuf* p) {
        std::vector<std::uint8_t> bytes(p->tot_len);
        pbuf_copy_partial(p, bytes.data(), p->tot_len, 0);
        {
            std::lock_guard lock(out_mutex);
            if (!ex || closed) return;
            if (out.size() > 4096) return;  // the writer is stuck; TCP sends again
            out.push_back(std::move(bytes));
        }
        post_wake(out_signal ? &*out_signal : nullptr);
    }
    void teardown();
    // Hands one packet from the tunnel to the stack; false for bytes that
    // are no IP packet.
    void input(const std::uint8_t* data, std::size_t n);
};

// One TCP connection, reached from lwIP through a raw pointer in the pcb and from the coroutines
// through shared_ptr. m guards the fields from rx to error, the core lock guards pcb.
struct TcpConn : std::enable_shared_from_this<TcpConn> {
    std::shared_ptr<TunnelCore> core;
    tcp_pcb* pcb = nullptr;  // under the core lock
    asio::any_io_executor ex;
    // Channels with one slot: a wake-up sent while nobody waits is kept for the next wait, and
    // further ones merge with it. That closes the gap between checking the state and starting to
    // wait.
    Signal rx_signal, tx_signal;
    std::mutex m;
    std::vector<std::uint8_t> rx;
    // Start of the unread bytes in rx. read() resets both when it reaches the end.
    std::size_t rx_pos = 0;
    bool eof = false, connected = false;
    std::optional<IoError> error;

    TcpConn(std::shared_ptr<TunnelCore> c, asio::any_io_executor e)
        : core(std::move(c)), ex(e), rx_signal(e, 1), tx_signal(e, 1) {}

    // From lwIP callbacks (core lock held): wake the waiters later, on
    // their own executor, never inline.
    void wake() {
        // The weak pointer lets the connection go away while a wake-up is still queued.
        asio::post(ex, [w = weak_from_this()] {
            if (auto self = w.lock()) {
                self->rx_signal.try_send(std::error_code{}, 0);
                self->tx_signal.try_send(std::error_code{}, 0);
            }
        });
    }
    void fail(IoError e) {
        {
            std::lock_guard lock(m);
            // The first error stays, so a later teardown does not hide the real cause.
            if (!error) error = std::move(e);
        }
        wake();
    }
    // Under the core lock.
    void detach() {
        // pcb is left set: the caller must close or abort it and clear the field. UdpConn::detach
        // does both itself.
        if (!pcb) return;
        // With the argument and callbacks cleared, a following tcp_abort cannot call on_error on a
        // connection that is going away.
        tcp_arg(pcb, nullptr);
        tcp_recv(pcb, nullptr);
        tcp_sent(pcb, nullptr);
        tcp_err(pcb, nullptr);
        core->conns.erase(this);
    }
};

// One UDP socket. As with TcpConn, m guards the received data and the core lock guards pcb.
struct UdpConn : std::enable_shared_from_this<UdpConn> {
    std::shared_ptr<TunnelCore> core;
    udp_pcb* pcb = nullptr;  // under the core lock
    std::uint16_t port = 0;
    asio::any_io_executor ex;
    Signal rx_signal;
    std::mutex m;
    // One element for each datagram, so their borders survive until receive().
    std::deque<std::vector<std::uint8_t>> rx;
    bool closed = false;

    UdpConn(std::shared_ptr<TunnelCore> c, asio::any_io_executor e) : core(std::move(c)), ex(e), rx_signal(e, 1) {}
    void wake() {
        asio::post(ex, [w = weak_from_this()] {
            if (auto self = w.lock()) self->rx_signal.try_send(std::error_code{}, 0);
        });
    }
    // Under the core lock.
    void detach() {
        // Makes a second call harmless: teardown and the socket's destructor may both come here.
        if (!pcb) return;
        udp_recv(pcb, nullptr, nullptr);
        udp_remove(pcb);
        pcb = nullptr;
        core->udps.erase(this);
    }
};

namespace {

// Datagrams held for a reader that lags; more are dropped, as a kernel
// socket's buffer would.
constexpr std::size_t udp_queue_limit = 2048;

// The callback owns p and has to free it even if the datagram is dropped.
void on_udp(void* arg, udp_pcb*, pbuf* p, const ip_addr_t*, u16_t) {
    auto* c = static_cast<UdpConn*>(arg);
    if (!p) return;
    if (c) {
        std::vector<std::uint8_t> bytes(p->tot_len);
        pbuf_copy_partial(p, bytes.data(), p->tot_len, 0);
        bool added = false;
        {
            std::lock_guard lock(c->m);
            if (c->rx.size() < udp_queue_limit) {
                c->rx.push_back(std::move(bytes));
                added = true;
            }
        }
        if (added) c->wake();
    }
    pbuf_free(p);
}

// Ends the wait in connect_tunnel_port, which listens on tx_signal.
err_t on_connected(void* arg, tcp_pcb*, err_t) {
    auto* c = static_cast<TcpConn*>(arg);
    if (!c) return ERR_OK;
    {
        std::lock_guard lock(c->m);
        c->connected = true;
    }
    c->wake();
    return ERR_OK;
}

err_t on_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
    auto* c = static_cast<TcpConn*>(arg);
    if (!c) {
        if (p) {
            // Without an owner the bytes are thrown away, but the window is given back so that the
            // peer does not stall.
            tcp_recved(pcb, p->tot_len);
            pbuf_free(p);
        }
        return ERR_OK;
    }
    {
        std::lock_guard lock(c->m);
        // lwIP passes a null buffer once the peer has closed its sending side.
        if (!p) {
            c->eof = true;
        } else {
            // tcp_recved is not called here but in read(), after the bytes were taken. The receive
            // window thus limits how far rx can grow when the reader is slow.
            const std::size_t at = c->rx.size();
            c->rx.resize(at + p->tot_len);
            pbuf_copy_partial(p, c->rx.data() + at, p->tot_len, 0);
        }
    }
    if (p) pbuf_free(p);
    c->wake();
    return ERR_OK;
}

// The peer has acknowledged data, so the send buffer has room again and a waiting write can try
// once more.
err_t on_sent(void* arg, tcp_pcb*, u16_t) {
    if (auto* c = static_cast<TcpConn*>(arg)) c->wake();
    return ERR_OK;
}

void on_error(void* arg, err_t e) {
    auto* c = static_cast<TcpConn*>(arg);
    if (!c) return;
    // lwIP has freed the pcb.
    c->pcb = nullptr;
    c->core->conns.erase(c);
    bool connecting;
    {
        std::lock_guard lock(c->m);
        // connected is still false when the first handshake is refused; from_lwip then reports a
        // refusal and not a reset.
        connecting = !c->connected;
    }
    c->fail(from_lwip(e, connecting));
}

// The next-hop address is unused, since the tunnel has one far end and needs no neighbour lookup.
// send_packet copies, so p stays with lwIP.
err_t output6(netif* n, pbuf* p, const ip6_addr_t*) {
    static_cast<TunnelCore*>(n->state)->send_packet(p);
    return ERR_OK;
}

err_t output4(netif* n, pbuf* p, const ip4_addr_t*) {
    static_cast<TunnelCore*>(n->state)->send_packet(p);
    return ERR_OK;
}

err_t init_netif(netif* n) {
    n->name[0] = 'q';
    n->name[1] = 't';
    n->output = output4;
    n->output_ip6 = output6;
    n->flags = 0;
    // Set here: netif_add copies it into the IPv6 MTU after this.
    n->mtu = static_cast<TunnelCore*>(n->state)->netif_mtu;
    return ERR_OK;
}

// asio gives the address bytes in network order, and lwIP keeps them that way in memory. memcpy
// preserves the order on any host, where shifting would not.
ip_addr_t to_lwip(const asio::ip::address& a) {
    ip_addr_t out{};
    if (a.is_v6()) {
        const auto b = a.to_v6().to_bytes();
        std::uint32_t w[4];
        std::memcpy(w, b.data(), 16);
        IP_ADDR6(&out, w[0], w[1], w[2], w[3]);
        ip6_addr_clear_zone(ip_2_ip6(&out));
    } else {
        const auto b = a.to_v4().to_bytes();
        std::uint32_t w;
        std::memcpy(&w, b.data(), 4);
        ip_addr_set_ip4_u32_val(out, w);
        IP_SET_TYPE_VAL(out, IPADDR_TYPE_V4);
    }
    return out;
}

}  // namespace

void TunnelCore::teardown() {
    // The exchange lets one caller through, so stop, the destructor and run can each call this. As
    // closed is set first, send_packet drops the resets that tcp_abort produces below.
    if (closed.exchange(true)) return;
    {
        CoreLock lock;
        // Iterates over a copy because detach erases from conns.
        for (TcpConn* c : std::set<TcpConn*>(conns)) {
            // Kept in a local, because the field is cleared before the abort frees the pcb.
            tcp_pcb* pcb = c->pcb;
            c->detach();
            c->pcb = nullptr;
            tcp_abort(pcb);
            bool connecting;
            {
                std::lock_guard l(c->m);
                connecting = !c->connected;
            }
            // An attempt still waiting in connect_tunnel_port sees broken_pipe, an open stream
            // connection_aborted.
            c->fail(adapter_closed(connecting ? std::errc::broken_pipe : std::errc::connection_aborted));
        }
        conns.clear();
        for (UdpConn* u : std::set<UdpConn*>(udps)) {
            u->detach();
            {
                std::lock_guard l(u->m);
                u->closed = true;
            }
            u->wake();
        }
        udps.clear();
        // Comes after the connections, whose pcbs are bound to this interface.
        if (netif_added) netif_remove(&nif);
        netif_added = false;
    }
    // Wakes wait_stop and so ends run. Before run has started there is no signal and nothing to
    // wake.
    post_wake(stop_signal ? &*stop_signal : nullptr);
}

void TunnelCore::input(const std::uint8_t* data, std::size_t n) {
    // Only packets for our own address: lwIP forwards between interfaces.
    const bool v6 = (data[0] >> 4) == 6;
    // The version was read before any length check, so at least one byte is required; pump_in
    // passes 20 or more.
    if (v6 != host.is_v6()) return;
    if (v6) {
        // The destination address is at bytes 24 to 39 of an IPv6 header and at bytes 16 to 19 of
        // an IPv4 header.
        if (n < 40 || std::memcmp(data + 24, host.to_v6().to_bytes().data(), 16) != 0) return;
    } else if (n < 20 || std::memcmp(data + 16, host.to_v4().to_bytes().data(), 4) != 0) {
        return;
    }
    CoreLock lock;
    // Checked under the core lock, because teardown may have removed the interface since the
    // packet was read.
    if (!netif_added) return;
    pbuf* p = pbuf_alloc(PBUF_RAW, u16_t(n), PBUF_RAM);
    // Out of memory drops the packet, as a lossy link would; TCP sends it again.
    if (!p) return;
    pbuf_take(p, data, u16_t(n));
    // The stack takes over p on ERR_OK. On any other result it still belongs to this function.
    if (nif.input(p, &nif) != ERR_OK) pbuf_free(p);
}

}  // namespace detail

using detail::CoreLock;
using detail::TcpConn;
using detail::TunnelCore;

namespace {

// Ends the connection for good (the stack finishes the close).
void close_conn(TcpConn& c) {
    CoreLock lock;
    // A null pcb means that on_error, teardown or an earlier call has already ended the
    // connection.
    if (tcp_pcb* pcb = c.pcb) {
        c.detach();
        c.pcb = nullptr;
        // tcp_close can fail for lack of memory and then leaves the pcb in place; the abort frees
        // it in that case.
        if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
    }
}

// The stream handed to users. It shares the TcpConn with posted wake-ups and closes the connection
// when destroyed.
class TunnelTcpStream final : public DeviceStream {
public:
    explicit TunnelTcpStream(std::shared_ptr<TcpConn> c) : c_(std::move(c)) {}
    ~TunnelTcpStream() override { close_conn(*c_); }

    Task<IoResult<std::size_t>> read(Bytes buffer) override {
        // An empty buffer gives 0 at once; this 0 does not mean the end of the stream.
        if (buffer.empty()) co_return 0;
        for (;;) {
            std::size_t n = 0;
            {
                std::lock_guard lock(c_->m);
                // Unread bytes come first, then the end, then an error, so data that arrived
                // before a close or reset is still delivered.
                if (c_->rx_pos < c_->rx.size()) {
                    n = std::min(buffer.size(), c_->rx.size() - c_->rx_pos);
                    std::memcpy(buffer.data(), c_->rx.data() + c_->rx_pos, n);
                    c_->rx_pos += n;
                    if (c_->rx_pos == c_->rx.size()) {
                        c_->rx.clear();
                        c_->rx_pos = 0;
                    }
                } else if (c_->eof) {
                    co_return 0;
                } else if (c_->error) {
                    co_return std::unexpected(*c_->error);
                }
            }
            if (n > 0) {
                CoreLock lock;
                if (c_->pcb)
                    for (std::size_t left = n; left > 0;) {
                        const u16_t part = u16_t(std::min<std::size_t>(left, 0xFFFF));
                        tcp_recved(c_->pcb, part);
                        left -= part;
                    }
                co_return n;
            }
            // A wake-up says only that something changed, as wake() signals both channels. The
            // loop therefore looks at the state again.
            auto [ec, unused] = co_await c_->rx_signal.async_receive(detail::as_tuple_awaitable);
            if (ec) co_return std::unexpected(IoError::from(ec));
        }
    }

    // Accepts as much as the send buffer holds and may return less than was given, so the caller
    // has to continue with the rest. It waits while there is no room.
    Task<IoResult<std::size_t>> write(ConstBytes bytes) override {
        if (bytes.empty()) co_return 0;
        for (;;) {
            {
                std::lock_guard lock(c_->m);
                if (c_->error) co_return std::unexpected(*c_->error);
            }
            {
                CoreLock lock;
                // The connection can end between the two locks above, so pcb is tested again under
                // its own lock.
                if (!c_->pcb) co_return std::unexpected(IoError::from(std::make_error_code(std::errc::broken_pipe)));
                const std::size_t room = tcp_sndbuf(c_->pcb);
                if (room > 0) {
                    const auto n = u16_t(std::min<std::size_t>({room, bytes.size(), 0xFFFF}));
                    // The copy flag makes lwIP keep its own bytes, so the caller may reuse the
                    // buffer as soon as write returns.
                    const err_t e = tcp_write(c_->pcb, bytes.data(), n, TCP_WRITE_FLAG_COPY);
                    if (e == ERR_OK) {
                        // Sends now; otherwise the data could lie in the queue until the stack's
                        // next event or timer.
                        tcp_output(c_->pcb);
                        co_return std::size_t(n);
                    }
                    // ERR_MEM is treated like a full buffer: wait for on_sent and try again.
                    if (e != ERR_MEM) co_return std::unexpected(detail::from_lwip(e, false));
                }
            }
            auto [ec, unused] = co_await c_->tx_signal.async_receive(detail::as_tuple_awaitable);
            if (ec) co_return std::unexpected(IoError::from(ec));
        }
    }

    // Nothing to do, because write already pushes its data out with tcp_output.
    Task<IoResult<void>> flush() override { co_return IoResult<void>(); }

    Task<IoResult<void>> shutdown() override {
        CoreLock lock;
        if (c_->pcb) {
            // Closes the sending side only. Reading goes on until the peer closes too.
            const err_t e = tcp_shutdown(c_->pcb, 0, 1);
            if (e != ERR_OK) co_return std::unexpected(detail::from_lwip(e, false));
        }
        co_return IoResult<void>();
    }

    std::string debug() const override {
        return fmt::format("TunnelTcpStream {{ peer: {} }}", c_->core->peer.to_string());
    }

private:
    std::shared_ptr<TcpConn> c_;
};

}  // namespace

TunnelTcpAdapter::~TunnelTcpAdapter() {
    // core_ is null in an adapter that has been moved from.
    if (core_) core_->teardown();
}

std::string TunnelTcpAdapter::host() const { return core_->host.to_string(); }
std::string TunnelTcpAdapter::peer() const { return core_->peer.to_string(); }
std::uint16_t TunnelTcpAdapter::mss() const { return core_->mss; }

// Closes all connections and makes a running run() return without an error. Repeated calls do
// nothing.
void TunnelTcpAdapter::stop() { core_->teardown(); }

// Builds the core and adds its interface to the stack, but no data flows until run is called. The
// stream is taken over even if a later step fails.
Result<TunnelTcpAdapter> new_tunnel_tcp_adapter(std::unique_ptr<DeviceStream> stream, std::string_view host_address,
                                                std::string_view peer_address, std::uint16_t mtu) {
    std::error_code ec;
    const auto host = asio::ip::make_address(std::string(host_address), ec);
    if (ec) return fail(OstrelError::addr_parse(fmt::format("invalid IP address syntax: {}", host_address)));
    const auto peer = asio::ip::make_address(std::string(peer_address), ec);
    if (ec) return fail(OstrelError::addr_parse(fmt::format("invalid IP address syntax: {}", peer_address)));
    if (host.is_v6() != peer.is_v6())
        return fail(OstrelError::addr_parse("host and peer addresses are of different IP versions"));
    // 60 bytes are the IPv6 and TCP headers; an MTU of 60 leaves no room for data, and a smaller
    // one would wrap in the subtraction below.
    if (mtu <= 60) return fail(OstrelError::Kind::InvalidArgument);
    detail::start_lwip();
    auto core = std::make_shared<TunnelCore>();
    core->stream = std::move(stream);
    core->host = host;
    core->peer = peer;
    // An MTU of 1280 gives 1220. For IPv6 lwIP arrives at 1280 - 40 - 20 = 1220, for IPv4 at 1260
    // - 20 - 20 = 1220.
    core->mss = std::uint16_t(std::min<int>(mtu - 60, TCP_MSS));
    // The segment size is mtu - 60, but never above TCP_MSS (1460 in Debian's
    // lwIP build). lwIP takes 40 (IPv6) or 20 (IPv4) bytes of IP header off
    // the MTU, and 20 for TCP; the IPv4 MTU is lowered by 20 so that both
    // versions leave room for the same segment.
    core->netif_mtu = host.is_v6() ? mtu : std::uint16_t(mtu - 20);
    {
        CoreLock lock;
        const ip_addr_t h = detail::to_lwip(host);
        netif* added;
        if (host.is_v6()) {
            added = netif_add_noaddr(&core->nif, core.get(), detail::init_netif, ip_input);
        } else {
            ip4_addr_t mask, gw;
            // A zero mask makes any IPv4 address count as directly reachable, so the peer needs no
            // gateway.
            ip4_addr_set_u32(&mask, 0);
            ip4_addr_set_zero(&gw);
            added = netif_add(&core->nif, ip_2_ip4(&h), &mask, &gw, core.get(), detail::init_netif, ip_input);
        }
        if (!added) return fail(OstrelError::internal_error("cannot add a tunnel interface to the TCP/IP stack"));
        core->netif_added = true;
#if LWIP_IPV6_AUTOCONFIG
        // The address comes from the caller, so none should be formed from router advertisements.
        core->nif.ip6_autoconfig_enabled = 0;
#endif
        if (host.is_v6()) {
            netif_ip6_addr_set(&core->nif, 0, ip_2_ip6(&h));
            // Marks the address usable at once, without the tentative phase of duplicate address
            // detection.
            netif_ip6_addr_set_state(&core->nif, 0, IP6_ADDR_PREFERRED);
        }
        netif_set_link_up(&core->nif);
        netif_set_up(&core->nif);
#if LWIP_IPV6_SEND_ROUTER_SOLICIT
        // Cleared last, because bringing the interface up sets how many router solicitations are
        // to be sent.
        core->nif.rs_count = 0;
#endif
    }
    OSTREL_DEBUG(detail::logger(), "Tunnel adapter: host {}, peer {}, mss {}", host.to_string(), peer.to_string(),
                 core->mss);
    return TunnelTcpAdapter(std::move(core));
}

namespace {

// Cuts the incoming bytes into packets. Reads need not match packet borders: acc keeps an
// unfinished packet until the rest arrives.
Task<Result<void>> pump_in(TunnelCore& core) {
    std::vector<std::uint8_t> acc, chunk(65536);
    for (;;) {
        // Whole packets first.
        std::size_t at = 0;
        // 20 bytes are the smallest IPv4 header and cover the length fields of both versions; IPv6
        // waits for its full 40 below.
        while (acc.size() - at >= 20) {
            const std::uint8_t* p = acc.data() + at;
            const unsigned version = p[0] >> 4;
            std::size_t len;
            if (version == 6) {
                if (acc.size() - at < 40) break;
                // The IPv6 length leaves out the header: the bytes 05 00 mean 1280, so the packet
                // has 1320 bytes.
                len = 40 + (std::size_t(p[4]) << 8 | p[5]);
            } else if (version == 4) {
                len = std::size_t(p[2]) << 8 | p[3];
                // The IPv4 length includes the header. A length of 0 would also keep the loop on
                // the same packet without end.
                if (len < 20) co_return fail(OstrelError::internal_error("tunnel carried a malformed IPv4 packet"));
            } else {
                // Packet borders are known only from the lengths, so after a wrong version the
                // stream cannot be picked up again.
                co_return fail(
                    OstrelError::internal_error(fmt::format("tunnel carried a packet of IP version {}", version)));
            }
            if (acc.size() - at < len) break;
            core.input(p, len);
            at += len;
        }
        acc.erase(acc.begin(), acc.begin() + std::ptrdiff_t(at));
        auto n = co_await core.stream->read(chunk);
        if (!n) co_return fail(OstrelError::socket(n.error()));
        // The far end closed the tunnel, which ends run without an error.
        if (*n == 0) co_return Result<void>{};
        acc.insert(acc.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(*n));
        // What is left over is shorter than one packet, at most 65574 bytes, and a read adds up to
        // 65536, so a correct stream stays below this limit of 131150.
        if (acc.size() > 2 * detail::max_packet)
            co_return fail(OstrelError::internal_error("tunnel packet larger than IP allows"));
    }
}

Task<Result<void>> pump_out(TunnelCore& core) {
    for (;;) {
        std::deque<std::vector<std::uint8_t>> batch;
        {
            std::lock_guard lock(core.out_mutex);
            // Takes the whole queue at once, so the mutex is not held during the writes and the
            // stack can go on queueing.
            batch.swap(core.out);
        }
        for (const auto& packet : batch)
            if (auto r = co_await write_all(*core.stream, packet); !r) co_return fail(OstrelError::socket(r.error()));
        if (!batch.empty()) {
            if (auto r = co_await core.stream->flush(); !r) co_return fail(OstrelError::socket(r.error()));
            // Packets may have arrived during the writes, so the queue is checked again before
            // waiting.
            continue;
        }
        auto [ec, unused] = co_await core.out_signal->async_receive(detail::as_tuple_awaitable);
        // The wait is cancelled when another part of run finishes; that is no error of this one.
        if (ec) co_return Result<void>{};
    }
}

Task<Result<void>> wait_stop(TunnelCore& core) {
    // Covers a stop that came before this point. One that comes after the check is kept in the
    // signal's slot.
    if (!core.closed) co_await core.stop_signal->async_receive(detail::as_tuple_awaitable);
    co_return Result<void>{};
}

}  // namespace

Task<Result<void>> TunnelTcpAdapter::run() {
    using namespace asio::experimental::awaitable_operators;
    // A copy of the pointer keeps the core alive if the adapter is destroyed while this runs.
    auto core = core_;
    if (core->closed) co_return Result<void>{};
    if (core->running.exchange(true)) co_return fail(OstrelError::internal_error("tunnel adapter already runs"));
    auto ex = co_await asio::this_coro::executor;
    {
        std::lock_guard lock(core->out_mutex);
        // The signals and ex appear together under the mutex, so send_packet and post_wake find
        // either no executor or a complete set.
        core->out_signal.emplace(ex, 1);
        core->stop_signal.emplace(ex, 1);
        core->ex = ex;
    }
    // The first part to return ends the other two by cancellation. Failures are returned values,
    // so a failed pump ends the wait just as a normal end does.
    auto result = co_await (pump_in(*core) || pump_out(*core) || wait_stop(*core));
    core->teardown();
    core->stream.reset();  // the adapter owns the tunnel: it ends with it
    {
        std::lock_guard lock(core->out_mutex);
        // From here on late packets and wake-ups find no executor and are dropped.
        core->ex.reset();
        core->out.clear();
    }
    Result<void> r;
    // The three parts have the same result type; this takes the one that finished first.
    std::visit([&](auto& x) { r = std::move(x); }, result);
    if (!r) detail::logger()->debug("Tunnel adapter ended: {}", r.error().debug());
    co_return r;
}

Task<Result<std::unique_ptr<DeviceStream>>> connect_tunnel_port(const TunnelAdapterHandle& handle, std::uint16_t port) {
    using namespace asio::experimental::awaitable_operators;
    auto core = handle.core;
    if (!core || core->closed)
        co_return fail(OstrelError::socket(detail::adapter_closed(std::errc::network_unreachable)));
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<TcpConn>(core, ex);
    {
        CoreLock lock;
        // Repeated under the core lock, because teardown may have run since the first check.
        if (core->closed || !core->netif_added)
            co_return fail(OstrelError::socket(detail::adapter_closed(std::errc::network_unreachable)));
        tcp_pcb* pcb = tcp_new_ip_type(core->host.is_v6() ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
        if (!pcb) co_return fail(OstrelError::socket(IoError::from(std::make_error_code(std::errc::no_buffer_space))));
        // The stack may hold interfaces of several adapters; this ties the connection to its own
        // one.
        tcp_bind_netif(pcb, &core->nif);
        const ip_addr_t host = detail::to_lwip(core->host), peer = detail::to_lwip(core->peer);
        // Port 0 lets lwIP choose a free local port.
        if (err_t e = tcp_bind(pcb, &host, 0); e != ERR_OK) {
            tcp_abort(pcb);
            co_return fail(OstrelError::socket(detail::from_lwip(e, true)));
        }
        conn->pcb = pcb;
        // Registered before tcp_connect, so teardown and the callbacks can find the connection
        // from its first packet on.
        core->conns.insert(conn.get());
        tcp_arg(pcb, conn.get());
        tcp_recv(pcb, detail::on_recv);
        tcp_sent(pcb, detail::on_sent);
        tcp_err(pcb, detail::on_error);
        if (err_t e = tcp_connect(pcb, &peer, port, detail::on_connected); e != ERR_OK) {
            // detach does nothing without a pcb, so it has to run before the field is cleared.
            conn->detach();
            conn->pcb = nullptr;
            tcp_abort(pcb);
            co_return fail(OstrelError::socket(detail::from_lwip(e, true)));
        }
    }
    // Closes the attempt on every failure below.
    struct Guard {
        std::shared_ptr<TcpConn> c;
        ~Guard() {
            if (c) close_conn(*c);
        }
    } guard{conn};
    // Created once before the loop, so wake-ups do not extend the eight seconds.
    asio::steady_timer timer(ex, std::chrono::seconds(8));
    for (;;) {
        {
            std::lock_guard lock(conn->m);
            if (conn->error) co_return fail(OstrelError::socket(*conn->error));
            if (conn->connected) break;
        }
        auto which = co_await (conn->tx_signal.async_receive(detail::as_tuple_awaitable) ||
                               timer.async_wait(detail::as_tuple_awaitable));
        // Index 1 is the timer. Index 0 is a wake-up, after which the state is checked again.
        if (which.index() == 1) {
            co_return fail(OstrelError::socket({std::make_error_code(std::errc::timed_out), "channel recv timeout"}));
        }
    }
    // The stream takes over closing, so the guard must let go first or it would close the new
    // connection on return.
    guard.c.reset();
    co_return std::unique_ptr<DeviceStream>(std::make_unique<TunnelTcpStream>(std::move(conn)));
}

namespace {

class TunnelUdp final : public TunnelUdpSocket {
public:
    explicit TunnelUdp(std::shared_ptr<detail::UdpConn> c) : c_(std::move(c)) {}
    ~TunnelUdp() override {
        CoreLock lock;
        // Does nothing if teardown has already removed the socket.
        c_->detach();
    }
    std::uint16_t local_port() const override { return c_->port; }

    // Delivers one datagram per call. If it is longer than the buffer, the rest is lost: with room
    // for 4 bytes, a datagram of 10 loses 6.
    Task<IoResult<std::size_t>> receive(Bytes buffer) override {
        for (;;) {
            {
                std::lock_guard lock(c_->m);
                if (!c_->rx.empty()) {
                    auto& d = c_->rx.front();
                    const std::size_t n = std::min(buffer.size(), d.size());
                    std::memcpy(buffer.data(), d.data(), n);
                    c_->rx.pop_front();
                    co_return n;
                }
                // Tested after the queue, so datagrams that came before the close can still be
                // read.
                if (c_->closed) co_return std::unexpected(detail::adapter_closed(std::errc::network_unreachable));
            }
            auto [ec, unused] = co_await c_->rx_signal.async_receive(detail::as_tuple_awaitable);
            if (ec) co_return std::unexpected(IoError::from(ec));
        }
    }

    Task<IoResult<void>> send_to_peer(std::uint16_t port, ConstBytes datagram) override {
        // The 16-bit UDP length counts its own 8-byte header, so 65527 bytes is the most a
        // datagram can carry.
        if (datagram.size() > 0xFFFF - 8)
            co_return std::unexpected(IoError::from(std::make_error_code(std::errc::message_size)));
        CoreLock lock;
        if (!c_->pcb || c_->core->closed)
            co_return std::unexpected(detail::adapter_closed(std::errc::network_unreachable));
        // PBUF_TRANSPORT leaves space in front of the data for the UDP and IP headers.
        pbuf* p = pbuf_alloc(PBUF_TRANSPORT, u16_t(datagram.size()), PBUF_RAM);
        if (!p) co_return std::unexpected(IoError::from(std::make_error_code(std::errc::no_buffer_space)));
        pbuf_take(p, datagram.data(), u16_t(datagram.size()));
        const ip_addr_t peer = detail::to_lwip(c_->core->peer);
        const err_t e = udp_sendto(c_->pcb, p, &peer, port);
        // udp_sendto does not take the buffer over, so it is freed here after success and failure
        // alike.
        pbuf_free(p);
        if (e != ERR_OK) co_return std::unexpected(detail::from_lwip(e, false));
        co_return IoResult<void>();
    }

private:
    std::shared_ptr<detail::UdpConn> c_;
};

}  // namespace

Task<Result<std::unique_ptr<TunnelUdpSocket>>> open_tunnel_udp(const TunnelAdapterHandle& handle, std::uint16_t port) {
    auto core = handle.core;
    auto closed = [] { return fail(OstrelError::socket(detail::adapter_closed(std::errc::network_unreachable))); };
    if (!core || core->closed) co_return closed();
    // The executor is fetched before the core lock is taken, so that no co_await happens under it.
    auto conn = std::make_shared<detail::UdpConn>(core, co_await asio::this_coro::executor);
    CoreLock lock;
    if (core->closed || !core->netif_added) co_return closed();
    udp_pcb* pcb = udp_new_ip_type(core->host.is_v6() ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
    if (!pcb) co_return fail(OstrelError::socket(IoError::from(std::make_error_code(std::errc::no_buffer_space))));
    udp_bind_netif(pcb, &core->nif);
    const ip_addr_t host = detail::to_lwip(core->host);
    if (err_t e = udp_bind(pcb, &host, port); e != ERR_OK) {
        udp_remove(pcb);
        co_return fail(OstrelError::socket(detail::from_lwip(e, false)));
    }
    conn->pcb = pcb;
    // Read back from the pcb, since a requested port of 0 makes lwIP choose one.
    conn->port = pcb->local_port;
    core->udps.insert(conn.get());
    // lwIP keeps a raw pointer to conn. It stays valid because the TunnelUdp made below owns conn
    // and detaches it when destroyed.
    udp_recv(pcb, detail::on_udp, conn.get());
    co_return std::unique_ptr<TunnelUdpSocket>(std::make_unique<TunnelUdp>(std::move(conn)));
}

namespace {

// Offers an adapter handle as a TunnelNet and turns the library's errors into IoError.
class AdapterNet final : public TunnelNet {
public:
    explicit AdapterNet(TunnelAdapterHandle h) : h_(std::move(h)) {}
    Task<IoResult<std::unique_ptr<DeviceStream>>> connect_tunnel_port(std::uint16_t port) override {
        // The qualified name is needed, as the member function hides the free one of the same
        // name.
        auto r = co_await ostrel::connect_tunnel_port(h_, port);
        if (r) co_return std::move(*r);
        // An I/O error inside is passed on with its code; any other kind survives only as its
        // text.
        if (const IoError* io = r.error().io()) co_return std::unexpected(*io);
        co_return std::unexpected(IoError::other(r.error().display()));
    }
    Task<IoResult<std::unique_ptr<TunnelUdpSocket>>> open_udp(std::uint16_t port) override {
        auto r = co_await open_tunnel_udp(h_, port);
        if (r) co_return std::move(*r);
        if (const IoError* io = r.error().io()) co_return std::unexpected(*io);
        co_return std::unexpected(IoError::other(r.error().display()));
    }
    // Reads the core without a check, so the handle must have one. The two connecting calls also
    // accept an empty handle and report an error.
    asio::ip::address host_address() const override { return h_.core->host; }
    asio::ip::address peer_address() const override { return h_.core->peer; }

private:
    TunnelAdapterHandle h_;
};

}  // namespace

// Default for tunnels that do not override it.
Task<IoResult<std::unique_ptr<TunnelUdpSocket>>> TunnelNet::open_udp(std::uint16_t) {
    co_return std::unexpected(IoError::other("this tunnel carries no UDP"));
}

std::unique_ptr<TunnelNet> make_tunnel_net(const TunnelAdapterHandle& handle) {
    return std::make_unique<AdapterNet>(handle);
}

}  // namespace ostrel
