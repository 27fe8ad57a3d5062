#pragma once

namespace pavoret::core {

// Asks the kernel to acknowledge every segment at once on a connected TCP
// socket. On Linux TCP_QUICKACK is not sticky: the kernel may fall back to
// delayed acknowledgements, so receivers call this again after their reads.
// Where it cannot be set, only an info line is logged.
void set_quick_ack(int socket_fd);

}  // namespace pavoret::core
