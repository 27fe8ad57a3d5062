/*
 * Turns errno values into Error objects and gives errors a readable text. The adb kinds get a
 * prefix that names their source, while the other kinds show the message unchanged.
 */
#include "pavoret-android/error.h"

#include <cstring>

namespace pavoret::android {

Error Error::from_errno(int err) {
    // A socket time-out shows up as EAGAIN on a blocking socket.
    if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) return {Kind::TimedOut, "timed out", err};
    return {Kind::Io, std::strerror(err), err};
}

// Unlike in from_errno, a time-out keeps the kind AdbIo here.
Error Error::adb_io(int err) { return {Kind::AdbIo, std::strerror(err), err}; }

std::string Error::display() const {
    switch (kind) {
    case Kind::AdbIo:
    case Kind::AdbFail: return "adb: " + message;
    case Kind::AdbProtocol: return "adb protocol: " + message;
    case Kind::Io:
    case Kind::TimedOut:
    case Kind::Eof:
    case Kind::Other: break;
    }
    return message;
}

}  // namespace pavoret::android
