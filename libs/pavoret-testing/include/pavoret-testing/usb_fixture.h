/*
 * Builds throwaway directories and a socket server so that USB discovery can be tested without
 * hardware. One class writes attribute files and optional device nodes under a temporary
 * directory, and a test passes the resulting roots to the code it exercises. The other runs a
 * background thread that reads one request per connection, records it and sends back the current
 * reply. The test thread can swap that reply or read the recorded requests at any time, as both
 * are shared under one mutex.
 */
#pragma once
// A fixture tree that looks like <sysfs>/bus/usb/devices and <dev>/bus/usb to
// the USB scan, and a fake usbmux service on a UNIX socket that answers
// ListDevices with a fixed list.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "env.h"

namespace pavoret::testing {

struct FixtureInterface {
    std::uint8_t cls;
    std::string name;  // empty: no interface string
};

class UsbFixture {
public:
    // Both roots exist from the start, so a scan before the first add() meets empty directories
    // rather than missing ones.
    UsbFixture() {
        std::filesystem::create_directories(devices_dir());
        std::filesystem::create_directories(dev_root() / "bus" / "usb");
    }
    std::filesystem::path sysfs_root() const { return dir_.path() / "sys"; }
    std::filesystem::path dev_root() const { return dir_.path() / "dev"; }
    std::filesystem::path devices_dir() const { return sysfs_root() / "bus" / "usb" / "devices"; }

    // Adds a device with its interfaces; with `node` its usbfs node exists,
    // so that it can be opened.
    void add(const std::string& port, std::uint16_t vendor, std::uint16_t product, const std::string& serial,
             const std::string& product_name, int bus, int address, const std::vector<FixtureInterface>& interfaces,
             bool node = false) {
        auto dir = devices_dir() / port;
        std::filesystem::create_directories(dir);
        write_file(dir / "idVendor", hex4(vendor) + "\n");
        write_file(dir / "idProduct", hex4(product) + "\n");
        // An empty serial or product name leaves its file out altogether, so the reader meets a
        // missing attribute, not a blank one.
        if (!serial.empty()) write_file(dir / "serial", serial + "\n");
        if (!product_name.empty()) write_file(dir / "product", product_name + "\n");
        write_file(dir / "busnum", std::to_string(bus) + "\n");
        write_file(dir / "devnum", std::to_string(address) + "\n");
        for (std::size_t i = 0; i < interfaces.size(); ++i) {
            // Interfaces are siblings of the device directory, not children: port "1-2" with two
            // interfaces gives "1-2:1.0" and "1-2:1.1".
            auto idir = devices_dir() / (port + ":1." + std::to_string(i));
            std::filesystem::create_directories(idir);
            char buf[8];
            std::snprintf(buf, sizeof buf, "%02x\n", interfaces[i].cls);
            write_file(idir / "bInterfaceClass", buf);
            // The mask keeps the number to two hex digits, so the text always fits buf.
            std::snprintf(buf, sizeof buf, "%02x\n", unsigned(i & 0xFF));
            write_file(idir / "bInterfaceNumber", buf);
            write_file(idir / "bInterfaceSubClass", "00\n");
            write_file(idir / "bInterfaceProtocol", "00\n");
            if (!interfaces[i].name.empty()) write_file(idir / "interface", interfaces[i].name + "\n");
        }
        if (node) {
            // Bus and address are zero-padded to three digits: bus 1, address 7 becomes
            // bus/usb/001/007. The node is an empty regular file, so opening it works but no USB
            // device answers behind it.
            char b[8], d[8];
            std::snprintf(b, sizeof b, "%03d", bus);
            std::snprintf(d, sizeof d, "%03d", address);
            std::filesystem::create_directories(dev_root() / "bus" / "usb" / b);
            write_file(dev_root() / "bus" / "usb" / b / d, "");
        }
    }

    // The usual suspects.
    void add_iphone(const std::string& port, const std::string& serial, int address, bool node = false,
                    std::uint16_t product = 0x12A8, const std::string& name = "iPhone") {
        add(port, 0x05AC, product, serial, name, 1, address, {{0x06, "PTP"}, {0xFF, "Apple USB Multiplexor"}}, node);
    }
    void add_android_mtp(const std::string& port, int address) {
        add(port, 0x18D1, 0x4EE1, "R58M123456", "Pixel 7", 1, address, {{0xFF, "MTP"}});
    }

private:
    // Lower-case and zero-padded to four digits without a prefix: 0x05AC becomes "05ac".
    static std::string hex4(std::uint16_t v) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%04x", v);
        return buf;
    }
    TempDir dir_;
};

// Answers every ListDevices request on a UNIX socket with the same reply
// body. Stops with the object.
class FakeUsbmuxd {
public:
    struct Device {
        std::uint32_t id;
        std::string udid;
        std::string type = "USB";
    };

    // The socket listens and a reply is set before the thread starts, so a client can connect as
    // soon as the constructor returns and gets at least an empty list. A path that already exists
    // makes bind fail, which aborts the test program.
    explicit FakeUsbmuxd(std::filesystem::path socket_path) : path_(std::move(socket_path)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) std::abort();
        set_devices({});
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeUsbmuxd() {
        // The order matters: shutdown wakes a thread blocked in accept4, join waits until it has
        // finished with any client in hand, and only then is the descriptor closed, so the thread
        // never uses a closed or reused number.
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        // The error_code overload reports failure without throwing a filesystem error out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    FakeUsbmuxd(const FakeUsbmuxd&) = delete;
    FakeUsbmuxd& operator=(const FakeUsbmuxd&) = delete;

    // Replaces the whole list. The udid and type strings go into the XML unescaped, so they must
    // not contain markup characters.
    void set_devices(const std::vector<Device>& devices) {
        std::string body =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n<key>DeviceList</key>\n<array>\n";
        for (const auto& d : devices) {
            body += "<dict><key>DeviceID</key><integer>" + std::to_string(d.id) +
                    "</integer><key>MessageType</key><string>Attached</string><key>Properties</key><dict>"
                    "<key>ConnectionType</key><string>" +
                    d.type + "</string><key>DeviceID</key><integer>" + std::to_string(d.id) +
                    "</integer><key>SerialNumber</key><string>" + d.udid + "</string></dict></dict>\n";
        }
        body += "</array>\n</dict>\n</plist>\n";
        set_reply(body);
    }
    // Takes any body, not just a device list; it applies to requests whose reply has not been
    // copied yet.
    void set_reply(std::string body) {
        std::lock_guard lock(mutex_);
        reply_ = std::move(body);
    }
    // Requests received so far (whole packets, header included).
    std::vector<std::string> requests() {
        // Returns a copy, because the server thread may append while the caller is still looking.
        std::lock_guard lock(mutex_);
        return requests_;
    }
    const std::filesystem::path& path() const { return path_; }

private:
    // Serves clients strictly one after another and closes each connection after one request. A
    // header or body cut short gets no reply and is not recorded.
    void serve() {
        while (!stopping_) {
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            unsigned char header[16];
            if (read_all(client, header, 16)) {
                // The length is little-endian and counts the 16 header bytes: 14 01 00 00 is 276,
                // leaving a body of 260. A total below 16 is treated as an empty body instead of
                // wrapping round.
                std::uint32_t total = header[0] | header[1] << 8 | header[2] << 16 | std::uint32_t(header[3]) << 24;
                std::string body(total >= 16 ? total - 16 : 0, '\0');
                if (read_all(client, body.data(), body.size())) {
                    std::string reply;
                    {
                        // The request is recorded before the answer goes out, so a test that has
                        // its reply also finds its request. The lock ends before the write, so a
                        // slow client does not hold up set_reply.
                        std::lock_guard lock(mutex_);
                        requests_.push_back(std::string(reinterpret_cast<char*>(header), 16) + body);
                        reply = reply_;
                    }
                    std::string packet;
                    std::uint32_t len = std::uint32_t(reply.size() + 16);
                    // Four 32-bit words, lowest byte first, form the 16-byte header: a 200-byte
                    // reply has length 216, sent as D8 00 00 00.
                    for (std::uint32_t w : {len, 1u, 8u, 1u})
                        for (int i = 0; i < 4; ++i) packet += char((w >> (8 * i)) & 0xFF);
                    packet += reply;
                    (void)!::write(client, packet.data(), packet.size());
                }
            }
            ::close(client);
        }
    }
    // Loops because a stream socket may deliver fewer bytes than asked for. End of stream or an
    // error gives false; a request for zero bytes succeeds at once.
    static bool read_all(int fd, void* buf, std::size_t n) {
        auto* p = static_cast<char*>(buf);
        while (n > 0) {
            ssize_t r = ::read(fd, p, n);
            if (r <= 0) return false;
            p += r;
            n -= std::size_t(r);
        }
        return true;
    }

    std::filesystem::path path_;
    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    // Guards reply_ and requests_.
    std::mutex mutex_;
    std::string reply_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace pavoret::testing
