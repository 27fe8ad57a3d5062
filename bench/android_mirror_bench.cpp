// The Android mirroring chain for 10 s of 1080p60 H.264: the fake scrcpy
// server writes each frame into the real adb server's reverse tunnel, the
// session source hands it out and libavcodec decodes it (the decoder the
// mirror view uses). Prints the latency from the server's write to the
// unit leaving the source and to the decoded picture (p50/p95), and the
// frame rate reached next to the stream's own. The reference is the same
// packets over a direct loopback TCP socket in the same run, so the ratio
// shows what adb adds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <adb-testbed/av_decode.h>

#include "android_bench.h"
#include "percentile.h"

using namespace pavoret;
using namespace pavoret::bench;
using namespace std::chrono_literals;

namespace {

constexpr auto kRun = 10s;

struct ChainResult {
    std::vector<double> source_ms, decoded_ms;
    double fps = 0;
    int errors = 0;
};

// Pulls frames for kRun and measures each against its write time.
ChainResult pull(core::OpenedStream& opened, const WriteTimes& times) {
    ChainResult r;
    testbed::TestDecoder dec(opened.config);
    const auto start = Clock::now();
    std::size_t k = 0;
    while (Clock::now() - start < kRun) {
        auto unit = opened.stream->next_unit();
        if (!unit) break;
        auto* frame = std::get_if<core::VideoFrame>(&*unit);
        if (!frame) continue;
        const auto out = Clock::now();
        dec.decode(*frame);
        const auto decoded = Clock::now();
        if (auto w = times.get(k)) {
            r.source_ms.push_back(std::chrono::duration<double, std::milli>(out - *w).count());
            r.decoded_ms.push_back(std::chrono::duration<double, std::milli>(decoded - *w).count());
        }
        ++k;
    }
    r.fps = static_cast<double>(k) / std::chrono::duration<double>(Clock::now() - start).count();
    r.errors = dec.errors;
    return r;
}

void print(const char* name, const ChainResult& r) {
    std::printf(
        "%-22s source p50 %6.2f ms  p95 %6.2f ms | decoded p50 %6.2f ms  p95 %6.2f ms | %5.1f fps (stream %d)%s\n",
        name, percentile(r.source_ms, 0.5), percentile(r.source_ms, 0.95), percentile(r.decoded_ms, 0.5),
        percentile(r.decoded_ms, 0.95), r.fps, kFps, r.errors ? "  DECODE ERRORS" : "");
}

}  // namespace

int main() {
    std::printf("encoding 2 s of 1080p60 H.264 with ffmpeg (cached after the first run)...\n");
    const testbed::FakeVideoStream video = bench_video();

    // The whole chain through Debian's adb server.
    AdbPhone phone(video);
    auto source = phone.source();
    auto opened = source->open_stream();
    if (!opened) {
        std::fprintf(stderr, "the session did not start: %s\n", phone.failure().c_str());
        return 1;
    }
    const ChainResult through_adb = pull(*opened, phone.times);
    android::stop_android_session(*phone.shared);

    // Reference: the same packets over a direct loopback socket.
    WriteTimes direct_times;
    ChainResult reference;
    {
        LoopbackScrcpyWriter writer(video, kFps, direct_times);
        auto direct = writer.open(std::make_shared<android::AndroidShared>());
        if (!direct) {
            std::fprintf(stderr, "no loopback connection\n");
            return 1;
        }
        reference = pull(*direct, direct_times);
        direct->stream.reset();  // ends a blocked write
    }

    print("through adb", through_adb);
    print("direct loopback (ref)", reference);
    std::printf("adb adds %.2f ms at p50 (ratio %.2f), %.2f ms at p95\n",
                percentile(through_adb.source_ms, 0.5) - percentile(reference.source_ms, 0.5),
                percentile(through_adb.source_ms, 0.5) / std::max(0.001, percentile(reference.source_ms, 0.5)),
                percentile(through_adb.source_ms, 0.95) - percentile(reference.source_ms, 0.95));
    return 0;
}
