// How long the readers of peer bytes take on inputs built to make them
// work hard: a RemoteXPC dictionary of 160,000 distinct keys (2.56 MB), a
// binary property list that shares one 1 MiB object 4000 times, and OPACK
// with 7000 back-references to one 40,000-byte value (those two must be
// refused), and 64 KiB of OPACK (one pair-setup frame) holding distinct keys
// or distinct integers, each of which the decoder looks up. Each must finish
// well within a second.
//   pavoret-peer-input-bench [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <ostrel/opack.h>
#include <ostrel/plist.h>
#include <ostrel/xpc.h>

#include "../libs/ostrel/tests/amplifiers.h"
#include "percentile.h"

using Clock = std::chrono::steady_clock;

namespace {

void measure(const char* name, std::size_t input_bytes, int rounds, const std::function<bool()>& once) {
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        if (!once()) {
            std::fprintf(stderr, "pavoret-peer-input-bench: %s: unexpected result\n", name);
            std::exit(1);
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::printf("%-34s %9zu bytes in  median %8.2f ms  worst %8.2f ms\n", name, input_bytes,
                pavoret::bench::percentile(ms, 0.5), pavoret::bench::percentile(ms, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const auto xpc = ostrel::testing::xpc_int_dictionary(ostrel::testing::distinct_keys(160000));
    measure("xpc dictionary, 160000 keys", xpc.size(), rounds, [&] {
        std::size_t pos = 0;
        auto v = ostrel::decode_xpc_object(xpc, pos);
        return v && v->as_dictionary()->size() == 160000;
    });
    const auto bplist = ostrel::testing::shared_data_plist(1u << 20, 4000);
    measure("bplist, 1 MiB shared 4000 times", bplist.size(), rounds,
            [&] { return !ostrel::plist::from_bytes(bplist); });
    const auto opack = ostrel::testing::shared_data_opack(40000, 7000);
    measure("opack, 40000 B referenced 7000 times", opack.size(), rounds, [&] { return !ostrel::decode_opack(opack); });
    const auto keys = ostrel::testing::distinct_keys_opack(64 << 10);
    measure("opack, 64 KiB of distinct keys", keys.size(), rounds, [&] {
        auto v = ostrel::decode_opack(keys);
        return v && v->as_dictionary() && v->as_dictionary()->size() == (keys.size() - 2) / 5;
    });
    const auto integers = ostrel::testing::distinct_integers_opack(64 << 10);
    measure("opack, 64 KiB of distinct integers", integers.size(), rounds, [&] {
        auto v = ostrel::decode_opack(integers);
        return v && v->as_array() && v->as_array()->size() == (integers.size() - 2) / 3;
    });
    return 0;
}
