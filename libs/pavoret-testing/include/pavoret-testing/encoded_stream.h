/*
 * Turns an EncodeSpec into decoder input in two steps: encode_stream runs ffmpeg or finds its
 * earlier result in the cache, and load_stream reads that Annex-B file and groups its NAL units
 * into frames. make_stream chains the two, and stream_config and frame_units then give a test the
 * configuration and the units to feed in. The cache is keyed on the ffmpeg arguments, so whatever
 * changes the output has to show up in them.
 */
#pragma once
// Real H.264 and HEVC streams made by the ffmpeg tool, cut into the units a
// device session hands the decoder (configuration record, length-prefixed
// frames without parameter sets). Made streams are kept in a cache folder so
// that every test process does not encode them again.
#include <pavoret-core/nal.h>
#include <pavoret-core/video.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pavoret-testing/env.h"
#include "pavoret-testing/process.h"

namespace pavoret::testing {

// Describes one encode. When lavfi is set, width, height and rate are not used, so the graph must
// carry its own size and rate. The tune applies to H.264 only.
struct EncodeSpec {
    core::VideoCodec codec = core::VideoCodec::H264;
    std::string lavfi;  // source graph; empty: testsrc2 at the size and rate below
    int width = 320, height = 240;
    int frames = 30;
    int rate = 60;
    int gop = 30;      // frames between key frames
    int bframes = 0;   // device encoders send none
    std::string tune;  // libx264's -tune (e.g. "zerolatency"); empty: none
    std::string pix_fmt = "yuv420p";
};

// Four solid quarters: red top left, green top right, blue bottom left,
// white bottom right.
inline std::string lavfi_quadrants(int w, int h, int rate) {
    // Halves round down and the right and bottom quarters take the remainder, so odd sizes leave
    // no gap: w = 5 gives hw = 2 and a right part 3 wide. Red is the background that the three
    // drawn boxes leave uncovered.
    const int hw = w / 2, hh = h / 2;
    return "color=c=red:s=" + std::to_string(w) + "x" + std::to_string(h) + ":r=" + std::to_string(rate) +
           ",drawbox=x=" + std::to_string(hw) + ":y=0:w=" + std::to_string(w - hw) + ":h=" + std::to_string(hh) +
           ":color=0x00FF00:t=fill,drawbox=x=0:y=" + std::to_string(hh) + ":w=" + std::to_string(hw) +
           ":h=" + std::to_string(h - hh) + ":color=blue:t=fill,drawbox=x=" + std::to_string(hw) +
           ":y=" + std::to_string(hh) + ":w=" + std::to_string(w - hw) + ":h=" + std::to_string(h - hh) +
           ":color=white:t=fill";
}

inline std::filesystem::path stream_cache_dir() {
#ifdef PAVORET_BINARY_DIR
    std::filesystem::path dir = std::filesystem::path(PAVORET_BINARY_DIR) / "test-streams";
#else
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "pavoret-test-streams";
#endif
    std::filesystem::create_directories(dir);
    return dir;
}

// Leaves out the output file, which encode_stream appends after making the cache key. A temporary
// name in here would change the key on every run.
inline std::vector<std::string> ffmpeg_encode_args(const EncodeSpec& s) {
    const std::string size = std::to_string(s.width) + "x" + std::to_string(s.height);
    const std::string graph = s.lavfi.empty() ? "testsrc2=size=" + size + ":rate=" + std::to_string(s.rate) : s.lavfi;
    // RGB sources become BT.709 limited range, as device encoders send it.
    std::vector<std::string> a = {"/usr/bin/ffmpeg",
                                  "-nostdin",
                                  "-loglevel",
                                  "error",
                                  "-y",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  graph,
                                  "-frames:v",
                                  std::to_string(s.frames),
                                  "-vf",
                                  "format=rgb24,scale=out_color_matrix=bt709:out_range=tv,format=" + s.pix_fmt,
                                  "-color_primaries",
                                  "bt709",
                                  "-color_trc",
                                  "bt709",
                                  "-colorspace",
                                  "bt709",
                                  "-color_range",
                                  "tv",
                                  "-g",
                                  std::to_string(s.gop)};
    // Both branches turn scene-cut detection off so that key frames follow the gop spacing: a gop
    // of 30 over 60 frames puts them at frames 0 and 30.
    if (s.codec == core::VideoCodec::H264) {
        a.insert(a.end(), {"-c:v", "libx264", "-preset", "ultrafast"});
        if (!s.tune.empty()) a.insert(a.end(), {"-tune", s.tune});
        a.insert(a.end(), {"-bf", std::to_string(s.bframes), "-sc_threshold", "0", "-f", "h264"});
    } else {
        a.insert(a.end(), {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                           "log-level=error:keyint=" + std::to_string(s.gop) + ":min-keyint=" + std::to_string(s.gop) +
                               ":scenecut=0:bframes=" + std::to_string(s.bframes),
                           "-f", "hevc"});
    }
    return a;
}

// The raw elementary stream for `spec`, made once and then reused.
inline std::filesystem::path encode_stream(const EncodeSpec& spec) {
    const auto args = ffmpeg_encode_args(spec);
    std::string key;
    // The newline keeps argument boundaries in the key, so "ab", "c" and "a", "bc" do not look the
    // same.
    for (const auto& a : args) key += a + '\n';
    char name[40];
    std::snprintf(name, sizeof name, "%016zx.%s", std::hash<std::string>{}(key),
                  spec.codec == core::VideoCodec::H264 ? "h264" : "hevc");
    const auto path = stream_cache_dir() / name;
    // This check needs no lock, because a path that exists is already complete.
    if (std::filesystem::exists(path)) return path;
    // Parallel test processes may want the same stream: one makes it while
    // the others wait on its lock, and it appears whole by a rename.
    const std::string lock_path = path.string() + ".lock";
    const int lock = ::open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    // Checked again under the lock: a process that had to wait finds the stream its predecessor
    // made.
    if (!std::filesystem::exists(path)) {
        // The temporary file sits in the cache folder itself, since a rename is atomic only within
        // one file system. Its odd ending is no trouble to ffmpeg, as the arguments name the
        // format with -f.
        const auto tmp = path.string() + ".tmp" + std::to_string(::getpid());
        auto run = args;
        run.push_back(tmp);
        const char* env_path = std::getenv("PATH");
        run_capture(run, {std::string("PATH=") + (env_path ? env_path : "/usr/bin:/bin")});
        std::filesystem::rename(tmp, path);
    }
    // Closing the descriptor releases the lock. The lock file stays: if it were removed, a waiter
    // and a newcomer could each hold a lock on a different file of the same name.
    if (lock >= 0) ::close(lock);
    return path;
}

// The parameter sets come from the first access unit that has any. The record stays empty when it
// could not be built from them.
struct EncodedStream {
    core::VideoCodec codec = core::VideoCodec::H264;
    Bytes parameter_sets;  // Annex-B
    Bytes record;          // avcC / hvcC
    std::vector<core::VideoFrame> frames;
};

namespace detail {

// H.264 keeps the type in the low five bits of the first byte, HEVC in the six bits above the
// lowest: 0x65 gives 5 in H.264 and 0x26 gives 19 in HEVC, both IDR slices. The unit must not be
// empty, which load_stream checks first.
inline unsigned nal_type(core::VideoCodec c, ByteView u) {
    return c == core::VideoCodec::H264 ? (u[0] & 0x1F) : ((u[0] >> 1) & 0x3F);
}
inline bool is_vcl(core::VideoCodec c, unsigned t) {
    return c == core::VideoCodec::H264 ? (t >= 1 && t <= 5) : t <= 31;
}
inline bool is_parameter_set(core::VideoCodec c, unsigned t) {
    return c == core::VideoCodec::H264 ? (t == 7 || t == 8) : (t >= 32 && t <= 34);
}
// For HEVC the whole random access range counts, so a CRA picture (21) is a key frame just as an
// IDR one (19 or 20) is.
inline bool is_key(core::VideoCodec c, unsigned t) {
    return c == core::VideoCodec::H264 ? t == 5 : (t >= 16 && t <= 23);
}
// NAL units that can only come before the first slice of an access unit.
inline bool starts_unit(core::VideoCodec c, unsigned t) {
    if (c == core::VideoCodec::H264) return t == 6 || t == 7 || t == 8 || t == 9 || (t >= 14 && t <= 18);
    return (t >= 32 && t <= 35) || t == 39 || (t >= 41 && t <= 44) || (t >= 48 && t <= 55);
}
// In H.264 the slice header opens with the first macroblock number in Exp-Golomb code, where 0 is
// a single 1 bit. HEVC has a first-slice flag in the same place after its two-byte header. Testing
// the top bit therefore keeps a picture cut into several slices together as one frame.
inline bool first_slice(core::VideoCodec c, ByteView u) {
    const std::size_t header = c == core::VideoCodec::H264 ? 1 : 2;
    return u.size() > header && (u[header] & 0x80);
}

}  // namespace detail

inline EncodedStream load_stream(core::VideoCodec codec, const std::filesystem::path& path) {
    const std::string text = read_file(path);
    const Bytes all(text.begin(), text.end());
    EncodedStream out;
    out.codec = codec;
    core::VideoFrame frame;
    bool have_slice = false, have_sets = false;
    Bytes sets;
    // Closes the picture being gathered. Parameter sets of later pictures are dropped once the
    // first ones are stored, and a group without a slice makes no frame. The reset also makes the
    // moved-from frame usable again.
    auto finish = [&] {
        if (have_slice) out.frames.push_back(std::move(frame));
        if (!have_sets && !sets.empty()) {
            out.parameter_sets = sets;
            have_sets = true;
        }
        frame = {};
        sets.clear();
        have_slice = false;
    };
    for (ByteView u : core::split_annexb(all)) {
        if (u.empty()) continue;
        const unsigned t = detail::nal_type(codec, u);
        const bool vcl = detail::is_vcl(codec, t);
        // A boundary counts only after a slice was seen, so that the units ahead of a slice stay
        // with it. For H.264 types 7, 8, 5, 1 the first three gather into one key frame, and the
        // 1, if it is a first slice, closes it.
        if (have_slice && ((vcl && detail::first_slice(codec, u)) || (!vcl && detail::starts_unit(codec, t)))) finish();
        // Sets go to their own buffer with start codes, the form the record builders are given,
        // and stay out of the frame data.
        if (detail::is_parameter_set(codec, t)) {
            sets.insert(sets.end(), {0, 0, 0, 1});
            sets.insert(sets.end(), u.begin(), u.end());
            continue;
        }
        // The length prefix is four bytes, big-endian: a unit of 300 bytes gets 00 00 01 2C. Units
        // that are neither slices nor parameter sets, such as SEI, are kept in the frame too.
        const auto n = static_cast<std::uint32_t>(u.size());
        frame.data.insert(frame.data.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                             static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
        frame.data.insert(frame.data.end(), u.begin(), u.end());
        if (vcl) have_slice = true;
        if (detail::is_key(codec, t)) frame.key = true;
    }
    // No unit follows the last picture to close it, so it is closed here.
    finish();
    auto record =
        codec == core::VideoCodec::H264 ? core::build_avcc(out.parameter_sets) : core::build_hvcc(out.parameter_sets);
    if (record) out.record = std::move(*record);
    return out;
}

inline EncodedStream make_stream(const EncodeSpec& spec) { return load_stream(spec.codec, encode_stream(spec)); }

inline core::VideoConfig stream_config(const EncodedStream& s, bool request_keyframe_on_error = true) {
    core::VideoConfig c;
    c.record = s.record;
    c.codec = s.codec;
    c.request_keyframe_on_error = request_keyframe_on_error;
    return c;
}

// Frames [from, from + count) as units.
inline std::vector<core::VideoUnit> frame_units(const EncodedStream& s, std::size_t from = 0,
                                                std::size_t count = SIZE_MAX) {
    std::vector<core::VideoUnit> out;
    // Comparing i - from with count avoids the sum from + count, which would wrap with the default
    // SIZE_MAX: from = 2 would give a limit of 1 and no frames. A from past the end gives an empty
    // list.
    for (std::size_t i = from; i < s.frames.size() && i - from < count; ++i) out.emplace_back(s.frames[i]);
    return out;
}

}  // namespace pavoret::testing
