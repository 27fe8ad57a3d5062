/*
 * Asks the kernel for immediate TCP acknowledgements on a socket; a refusal is only logged, and
 * the caller is not told.
 */
#include "pavoret-core/net.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "pavoret-core/log.h"

namespace pavoret::core {

void set_quick_ack(int socket_fd) {
    int one = 1;
    if (::setsockopt(socket_fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one) != 0)
        logger("pavoret_core")->info("quick ACK not available on this socket");
}

}  // namespace pavoret::core
