#pragma once
// The one error of the Android library: what failed (kind), its words and
// the errno behind it. display() is the sentence a user reads; callers pass
// the error on and turn it into that sentence once, where they show it.
#include <cerrno>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace pavoret::android {

struct Error {
    enum class Kind : std::uint8_t {
        Io,           // a socket or file of this PC; os_error is the errno
        TimedOut,     // a socket's time-out ran out
        Eof,          // a stream ended before the bytes it owed
        AdbIo,        // talking to the adb server failed ("adb: ...")
        AdbFail,      // the adb server refused with this message ("adb: ...")
        AdbProtocol,  // the adb server or the phone broke the protocol ("adb protocol: ...")
        Other,        // anything else; the message is the sentence
    };
    Kind kind = Kind::Other;
    std::string message;
    int os_error = 0;  // 0 when there is none (or the peer simply closed)

    // A socket's errno; EAGAIN and ETIMEDOUT are "timed out".
    static Error from_errno(int err);
    static Error eof() { return {Kind::Eof, "failed to fill whole buffer", 0}; }
    static Error other(std::string m) { return {Kind::Other, std::move(m), 0}; }
    static Error closed() { return {Kind::Io, "the socket is closed", EBADF}; }
    static Error adb_io(int err);
    static Error adb_closed() { return {Kind::AdbIo, "the connection was closed early", 0}; }
    static Error adb_fail(std::string m) { return {Kind::AdbFail, std::move(m), 0}; }
    static Error adb_protocol(std::string m) { return {Kind::AdbProtocol, std::move(m), 0}; }

    bool timed_out() const { return kind == Kind::TimedOut; }
    // The message, after "adb: " or "adb protocol: " for the adb kinds.
    std::string display() const;
    bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace pavoret::android
