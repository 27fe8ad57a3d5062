// The server's command line, file, codec names and app list; the encoder
// list, the attempt plan and the mirroring profiles.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include <pavoret-android/encoders.h>
#include <pavoret-android/mirror.h>
#include <pavoret-android/profiles.h>
#include <pavoret-testing/log_capture.h>
#include <pavoret-testing/env.h>

namespace pavoret::android {
namespace {

using pavoret::testing::ScopedEnv;
using pavoret::testing::TempDir;

// The fixed start of the command: the jar on the phone, the class to run and the server version.
// The expected strings below add their options to it.
constexpr const char* head =
    "CLASSPATH=/data/local/tmp/scrcpy-server.jar app_process / com.genymobile.scrcpy.Server 5.0.1";

TEST(ServerCommand, ComposesOptionsInOrder) {
    MirrorOptions o;
    o.video_encoder = "my.enc-1";
    o.max_size = 1920;
    o.video_bit_rate = 8500000;
    o.max_fps = 60;
    // The id is written as eight hex digits, padded with zeros. The second argument adds
    // tunnel_forward=true, which is missing from the cases below, where it is false. Optional
    // values follow the fixed ones.
    EXPECT_EQ(scrcpy_server_args(0x1a2b3c, true, o),
              std::string(head) +
                  " scid=001a2b3c log_level=info video_codec=h264 audio=true audio_codec=raw control=true "
                  "clipboard_autosync=false tunnel_forward=true video_encoder=my.enc-1 max_size=1920 "
                  "video_bit_rate=8500000 max_fps=60");

    struct Case {
        const char* name;
        MirrorOptions options;
        std::string tail;
    };
    MirrorOptions plain;
    plain.audio = false;
    plain.control = false;
    MirrorOptions dup;
    dup.audio_dup = true;
    dup.video_codec = "h265";
    // Setting flex_display at all asks for a new display. False with no size gives an empty
    // new_display=, while true also adds flex_display=true; in the plain options it is unset and
    // neither appears.
    MirrorOptions flex_empty;
    flex_empty.audio = false;
    flex_empty.flex_display = false;
    MirrorOptions flex_full = flex_empty;
    flex_full.flex_display = true;
    flex_full.new_display_width = 1080, flex_full.new_display_height = 2400, flex_full.new_display_dpi = 420;
    // The encoder name goes into the command line as it is, so a name with a space or a quote is
    // left out, as is one over 128 bytes. The other options are unaffected.
    MirrorOptions bad_space = plain, bad_quote = plain, too_long = plain, longest = plain;
    bad_space.video_encoder = "my enc";
    bad_quote.video_encoder = "my'enc";
    too_long.video_encoder = std::string(129, 'a');
    longest.video_encoder = std::string(128, 'a');
    const Case cases[] = {
        {"audio and control off", plain, " video_codec=h264 audio=false control=false"},
        {"audio kept on the phone", dup,
         " video_codec=h265 audio=true audio_codec=raw audio_source=playback audio_dup=true control=true clipboard_autosync=false"},
        {"new display without values", flex_empty,
         " video_codec=h264 audio=false control=true clipboard_autosync=false new_display="},
        {"resizable new display", flex_full,
         " video_codec=h264 audio=false control=true clipboard_autosync=false new_display=1080x2400/420 flex_display=true"},
        {"encoder with a space is left out", bad_space, " video_codec=h264 audio=false control=false"},
        {"encoder with a quote is left out", bad_quote, " video_codec=h264 audio=false control=false"},
        {"129-byte encoder is left out", too_long, " video_codec=h264 audio=false control=false"},
        {"128-byte encoder is kept", longest,
         " video_codec=h264 audio=false control=false video_encoder=" + std::string(128, 'a')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scrcpy_server_args(7, false, c.options), std::string(head) + " scid=00000007 log_level=info" + c.tail)
            << c.name;

    // The size needs both width and height; with one of them 0 it is dropped. The density is
    // independent of it, hence "/420" alone, and 0 leaves it out.
    EXPECT_EQ(format_new_display(1080, 2400, 420), "1080x2400/420");
    EXPECT_EQ(format_new_display(1080, 2400, 0), "1080x2400");
    EXPECT_EQ(format_new_display(0, 2400, 420), "/420");
    EXPECT_EQ(format_new_display(0, 0, 0), "");
}

TEST(ServerCommand, ScidIsSecureRandom31Bits) {
    std::set<std::uint32_t> seen;
    // 200 draws make 19900 pairs, so among 2^31 values a repeat is very unlikely. The check below
    // still tolerates a few and would catch a generator with a small range.
    for (int i = 0; i < 200; ++i) {
        auto scid = new_scid();
        ASSERT_TRUE(scid);
        // The top bit must be clear, so the id also fits a signed 32-bit number.
        EXPECT_LE(*scid, 0x7FFFFFFFu);
        seen.insert(*scid);
    }
    EXPECT_GT(seen.size(), 195u) << "200 draws of 31 bits hardly ever repeat";
    EXPECT_EQ(scid_text(0x1a2b3c), "001a2b3c");
    EXPECT_EQ(scid_text(0x7FFFFFFF), "7fffffff");
}

// Resident KiB of this process's libcrypto mappings.
long libcrypto_resident_kib() {
    std::ifstream smaps("/proc/self/smaps");
    bool in = false;
    long kib = 0;
    for (std::string line; std::getline(smaps, line);) {
        // A mapping starts with its address range, such as 7f12a4000000-7f12a4200000, and its
        // details follow on lines of their own. Some of those also begin with a hex letter, like
        // "AnonHugePages:", so a dash among the first 16 characters is required too. The flag then
        // says whether the Rss lines that follow belong to libcrypto.
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16)
            in = line.find("libcrypto") != std::string::npos;
        else if (in && line.starts_with("Rss:")) kib += std::atol(line.c_str() + 4);
    }
    return kib;
}

// A session id is drawn without waking OpenSSL: its random generator's
// first use loads its providers, some 2 MiB of code that stays resident
// while mirroring. Measured in a child, whose file-backed pages start
// unmapped (fork copies none), so what the draw touches is all it counts.
TEST(ServerCommand, ScidLeavesOpenSslAsleep) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Taken in the child right before the draw, so pages that the child touched earlier are
        // not charged to it.
        const long before = libcrypto_resident_kib();
        const bool drawn = new_scid().has_value();
        const long added = libcrypto_resident_kib() - before;
        std::fprintf(stderr, "libcrypto resident: %ld KiB more\n", added);
        // The result travels in the exit code, because a failed check in the child would not reach
        // the parent's test run. _exit skips the exit handlers and the stdio buffers copied from
        // the parent, which would otherwise be run or written twice.
        _exit(drawn && added < 128 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit code has a meaning only after a normal exit; a child killed by a signal fails here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the draw failed or touched 128 KiB or more of libcrypto";
}

TEST(ServerCommand, CodecNames) {
    // An id is the name's ASCII letters packed into 32 bits. Three-letter names have a zero byte
    // in front, so the last entry, "av1" with a space behind it, is unknown. 0 and 1 are not names
    // but conditions.
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "disabled"},      {1, "error"},        {0x68323634, "h264"}, {0x68323635, "h265"}, {0x00617631, "av1"},
        {0x6f707573, "opus"}, {0x00616163, "aac"}, {0x666c6163, "flac"}, {0x00726177, "raw"},  {0x61763120, "unknown"},
    };
    for (const auto& [id, name] : cases) EXPECT_EQ(codec_name(id), name) << std::hex << id;
}

TEST(ServerCommand, DeviceNameHeader) {
    // The header has 64 bytes, and the name ends at the first zero byte.
    Bytes pixel(64, 0);
    std::memcpy(pixel.data(), "Pixel 7", 7);
    EXPECT_EQ(device_name_from(pixel), "Pixel 7");
    // A name that fills the header has no zero byte, so the reader must stop at the length.
    Bytes full(64, 'x');
    EXPECT_EQ(device_name_from(full), std::string(64, 'x'));
    // Outer blanks go, and the byte ff, which is not valid UTF-8, becomes U+FFFD.
    Bytes spaced(64, 0);
    std::memcpy(spaced.data(), "  Galaxy \xff S9 \t", 15);
    EXPECT_EQ(device_name_from(spaced), "Galaxy \xEF\xBF\xBD S9");
}

TEST(ServerFile, EnvironmentFileMustHaveTheExactSize) {
    pavoret::testing::LogCapture log;
    TempDir dir;
    // Stands for the copy built into the program; its byte 0x42 differs from those of the files
    // below, so the results can be told apart.
    const Bytes carried(scrcpy_server_size, 0x42);
    {
        // A null value removes the variable for this block, so a setting in the developer's shell
        // cannot change the outcome.
        ScopedEnv unset("TQ_SCRCPY_SERVER", nullptr);
        auto jar = android_server_jar_from(carried);
        ASSERT_TRUE(jar);
        EXPECT_EQ((*jar)->size(), scrcpy_server_size);
        auto none = android_server_jar_from({});
        ASSERT_FALSE(none);
        EXPECT_TRUE(none.error().display().starts_with("scrcpy-server-v5.0.1 not found")) << none.error().display();
        // Both ways to supply the file, at build time and at run time.
        EXPECT_NE(none.error().display().find("-DPAVORET_SCRCPY_SERVER="), std::string::npos) << none.error().display();
        EXPECT_NE(none.error().display().find("TQ_SCRCPY_SERVER="), std::string::npos) << none.error().display();
    }
    const auto exact = dir.path() / "exact.jar";
    // Filler of the right length is accepted, so size is what the check goes by. The first byte
    // marks this file for the comparison below.
    std::string placeholder(scrcpy_server_size, 'P');
    placeholder[0] = 'Q';
    pavoret::testing::write_file(exact, placeholder);
    pavoret::testing::write_file(dir.path() / "short.jar", std::string(scrcpy_server_size - 1, 'P'));
    pavoret::testing::write_file(dir.path() / "long.jar", std::string(scrcpy_server_size + 1, 'P'));
    {
        ScopedEnv set("TQ_SCRCPY_SERVER", exact.c_str());
        auto jar = android_server_jar_from(carried);
        ASSERT_TRUE(jar);
        EXPECT_EQ((*jar)->front(), 'Q') << "the named file wins over the carried copy";
    }
    // The named path, and why it is not the file.
    const std::pair<const char*, const char*> bad[] = {{"short.jar", " (it has 733929 bytes, not 733930)"},
                                                       {"long.jar", " (it has 733931 bytes, not 733930)"},
                                                       {"missing.jar", ""}};
    // A path that was named on purpose must work or fail. Falling back would hide the mistake and
    // run another server than the one asked for. A missing file has no size to report, so its
    // message ends at the path.
    for (const auto& [name, why] : bad) {
        const auto path = dir.path() / name;
        ScopedEnv set("TQ_SCRCPY_SERVER", path.c_str());
        auto jar = android_server_jar_from(carried);
        ASSERT_FALSE(jar) << name << ": no fall-back to the carried copy";
        EXPECT_EQ(jar.error().display(), "scrcpy-server-v5.0.1 not found at TQ_SCRCPY_SERVER=" + path.string() + why);
    }
    // A file of the wrong size is also logged, once per attempt.
    EXPECT_EQ(log.count("has the wrong size (733929 bytes)"), 1u);
    EXPECT_EQ(log.count("has the wrong size (733931 bytes)"), 1u);
}

TEST(AppList, ParsesOneAndTwoLineEntries) {
    // The mark gives the kind, * for a system app and - for others. Label and package are split at
    // the last gap of two or more spaces, so labels may contain such gaps. If no package follows
    // the gap, the whole rest is the label and the package is expected on the next, indented line.
    // An entry is dropped when that line is missing, or when its label is empty.
    const std::string text =
        "[server] INFO: List of apps:\r\n"
        " * Android System                          android.pkg\n"
        " - Camera  com.example.camera\n"
        " - A very long label that the server wraps\n"
        "     com.example.wrapped\n"
        " - Label  not a package\n"
        "     com.example.afterbad\n"
        " - Orphan label\n"
        "not indented  com.example.ignored\n"
        " - Label with  two  gaps  com.example.gaps\n"
        " * Bad segment  com.9bad\n"
        " -   com.example.nolabel\n";
    const std::vector<PhoneApp> expected = {
        {"Android System", "android.pkg", true},
        {"Camera", "com.example.camera", false},
        {"A very long label that the server wraps", "com.example.wrapped", false},
        {"Label  not a package", "com.example.afterbad", false},
        {"Label with  two  gaps", "com.example.gaps", false},
    };
    EXPECT_EQ(parse_app_list(text), expected);
}

TEST(AppList, PackageNames) {
    // At least two segments joined by dots, each starting with a letter and going on with letters,
    // digits or underscores.
    for (const char* ok : {"a.b", "com.example.App_2", "A.b_c.d9"}) EXPECT_TRUE(is_package_name(ok)) << ok;
    for (const char* bad : {"", "android", "a..b", ".a.b", "a.b.", "a.1b", "a.b-c", "_a.b", "a.b c"})
        EXPECT_FALSE(is_package_name(bad)) << bad;
    // 2 + 253 = 255 bytes is the longest name accepted; one more is refused.
    EXPECT_TRUE(is_package_name("a." + std::string(253, 'b')));
    EXPECT_FALSE(is_package_name("a." + std::string(254, 'b')));
}

TEST(EncoderList, ParsesVideoAndAudioLines) {
    // The parser reads a codec, an encoder of the same kind and then optional remarks. An alias
    // without its closing bracket is ignored while the mode before it is kept, and the em space in
    // the av1 line splits words like a plain one. The last five lines must all be dropped: video
    // and audio mixed, or a name or value missing.
    const std::string text =
        "[server] INFO: List of video encoders:\n"
        "    --video-codec=h264 --video-encoder=c2.example.avc.encoder    (hw) [vendor]\r\n"
        "    --video-codec=h264 --video-encoder=OMX.google.h264.encoder    (sw) (alias for c2.android.avc.encoder)\n"
        "    --video-codec=h265 --video-encoder=c2.x.hevc\n"
        "    --video-codec=h265 --video-encoder=c2.y.hevc (hybrid) (alias for broken\n"
        "    --video-codec=av1 --video-encoder=c2.z.av1\u2003(hw)\n"
        "    --audio-codec=opus --audio-encoder=c2.android.opus.encoder    (sw)\n"
        "    --video-codec=h264 --audio-encoder=mismatch (hw)\n"
        "    --video-codec=h264\n"
        "    --video-codec= --video-encoder=x\n"
        "    --video-codec=h264 --video-encoder=\n"
        "--video-codec\n";
    // The two flags are audio and vendor, in this order.
    const std::vector<EncoderInfo> expected = {
        {"h264", "c2.example.avc.encoder", std::nullopt, false, true, EncoderMode::Hw},
        {"h264", "OMX.google.h264.encoder", "c2.android.avc.encoder", false, false, EncoderMode::Sw},
        {"h265", "c2.x.hevc", std::nullopt, false, false, EncoderMode::Unknown},
        {"h265", "c2.y.hevc", std::nullopt, false, false, EncoderMode::Hybrid},
        {"av1", "c2.z.av1", std::nullopt, false, false, EncoderMode::Hw},
        {"opus", "c2.android.opus.encoder", std::nullopt, true, false, EncoderMode::Sw},
    };
    EXPECT_EQ(parse_encoder_list(text), expected);
    // An unknown mode prints as empty brackets, so the entry keeps its form.
    EXPECT_EQ(encoder_list_text({expected[0], expected[2]}), "h264:c2.example.avc.encoder(hw) h265:c2.x.hevc()");
}

// A list entry without alias or vendor mark, the two parts that the plans below do not vary.
EncoderInfo enc(std::string codec, std::string name, EncoderMode mode, bool audio = false) {
    return {std::move(codec), std::move(name), std::nullopt, audio, false, mode};
}

TEST(EncoderPlan, FollowsWishEncodersAndFallsBackToPlainH264) {
    using M = EncoderMode;
    // Three hardware encoders for H.264, one more than a plan takes, so A3 must not appear in any
    // result.
    const std::vector<EncoderInfo> phone = {enc("h264", "A1", M::Hw), enc("h265", "E1", M::Hw),
                                            enc("h264", "A2", M::Hw), enc("h264", "A3", M::Hw),
                                            enc("h264", "S1", M::Sw), enc("opus", "O1", M::Hw, true)};
    const std::vector<EncoderInfo> only_sw = {enc("h264", "S1", M::Sw), enc("h264", "S2", M::Sw)};
    const std::vector<EncoderInfo> mixed = {enc("h264", "S1", M::Sw), enc("h264", "U1", M::Unknown),
                                            enc("h264", "B1", M::Hybrid), enc("h264", "H1", M::Hw)};
    const std::vector<EncoderInfo> audio_h265 = {enc("h265", "AUD", M::Hw, true), enc("h264", "A1", M::Hw)};
    using A = Attempt;
    const auto none = std::nullopt;
    struct Case {
        // The flag h265 says whether this computer can decode H.265. A missing list differs from
        // one without a match: without a list the wished codec is tried by name alone, while a
        // list that lacks it rules it out.
        const char* name;
        std::string codec, encoder;
        std::optional<std::vector<EncoderInfo>> list;
        bool h265;
        std::vector<Attempt> plan;
    } cases[] = {
        {"only software H.264, auto", "auto", "", only_sw, true, {A{"h264", none}}},
        {"H.265 wished: last attempt replaced by plain H.264",
         "h265",
         "",
         phone,
         true,
         {A{"h265", "E1"}, A{"h265", none}, A{"h264", "A1"}, A{"h264", none}}},
        {"H.265 not decodable: starts with H.264",
         "h265",
         "",
         phone,
         false,
         {A{"h264", "A1"}, A{"h264", "A2"}, A{"h264", none}}},
        {"unlisted profile encoder is ignored",
         "h264",
         "X",
         phone,
         true,
         {A{"h264", "A1"}, A{"h264", "A2"}, A{"h264", none}}},
        {"listed software profile encoder comes first",
         "h264",
         "S1",
         phone,
         true,
         {A{"h264", "S1"}, A{"h264", "A1"}, A{"h264", "A2"}, A{"h264", none}}},
        {"modes sorted hw, hybrid, unknown; sw skipped",
         "auto",
         "",
         mixed,
         false,
         {A{"h264", "H1"}, A{"h264", "B1"}, A{"h264", none}}},
        {"audio encoders never enter the plan", "h265", "", audio_h265, true, {A{"h264", "A1"}, A{"h264", none}}},
        {"no list: wish then plain H.264", "h265", "E9", std::nullopt, true, {A{"h265", none}, A{"h264", none}}},
        {"no list, H.264 wished", "auto", "", std::nullopt, true, {A{"h264", none}}},
        {"AV1 only when allowed", "av1", "", std::nullopt, true, {A{"h264", none}}},
    };
    // An attempt without an encoder leaves the choice to the phone, and the plans end with this
    // for H.264. Wishing for H.265 on the first phone gives E1, H.265 without a name, A1 and A2;
    // the fourth place is then given to plain H.264, so A2 is lost. Comparing the plans as text
    // makes a failure readable.
    for (const auto& c : cases)
        EXPECT_EQ(plan_debug(choose_codec_and_encoder(c.codec, c.encoder, c.list, c.h265, false)), plan_debug(c.plan))
            << c.name;
    // The last argument allows AV1. With it off, the same wish above gave plain H.264 alone. The
    // text is compared letter by letter, which also fixes its format.
    EXPECT_EQ(plan_debug(choose_codec_and_encoder("av1", "", std::nullopt, false, true)),
              "[Attempt { codec: \"av1\", encoder: None }, Attempt { codec: \"h264\", encoder: None }]");
    EXPECT_EQ(attempt_debug({"h264", "c2.x"}), "Attempt { codec: \"h264\", encoder: Some(\"c2.x\") }");
}

TEST(MirrorProfiles, PresetsDetectionAndStore) {
    EXPECT_EQ(parse_profile_preset("balanced"), preset::balanced);
    EXPECT_EQ(parse_profile_preset("fast-120"), preset::fast_120);
    EXPECT_EQ(parse_profile_preset("custom"), preset::custom);
    EXPECT_EQ(parse_profile_preset("Balanced"), preset::unknown);
    // Custom stands for settings without a preset, so there is no picture to return.
    EXPECT_FALSE(default_mirror_profile(preset::custom));
    EXPECT_EQ(default_mirror_profile(preset::native_120), (PictureSettings{"0", "120", "40", "h264", ""}));

    // Detection works backwards from the settings: all of them must match a preset, and a changed
    // encoder is enough to make the picture custom.
    PictureSettings high = *default_mirror_profile(preset::high_quality);
    EXPECT_EQ(detect_profile_preset(high), preset::high_quality);
    high.encoder = "c2.x";
    EXPECT_EQ(detect_profile_preset(high), preset::custom) << "an encoder name makes it custom";

    MirrorProfile p = new_mirror_profile("k");
    EXPECT_EQ(p.preset, preset::balanced);
    EXPECT_EQ(p.picture, *default_mirror_profile(preset::balanced));
    // A change by hand, to tell the next two calls apart: applying custom must leave it, and
    // applying a real preset must overwrite the whole picture.
    p.picture.fps = "30";
    apply_profile_preset(p, preset::custom);
    EXPECT_EQ(p.picture.fps, "30") << "custom keeps the picture";
    apply_profile_preset(p, preset::streaming);
    EXPECT_EQ(p.picture, *default_mirror_profile(preset::streaming));

    // The store is ordered by use, oldest first, and holds 64 profiles. The loop fills it with
    // dev0 to dev63, setting the nickname through the reference that the insertion returns.
    std::vector<MirrorProfile> store;
    for (int i = 0; i < 64; ++i)
        upsert_mirror_profile(store, "dev" + std::to_string(i)).nickname = "n" + std::to_string(i);
    upsert_mirror_profile(store, "dev0");  // used again: moves to the end with its settings
    EXPECT_EQ(store.back().nickname, "n0");
    // The 65th key. Since dev0 has moved to the end, dev1 is now the oldest and makes room;
    // dropping by order of insertion would have removed dev0.
    upsert_mirror_profile(store, "dev64");
    ASSERT_EQ(store.size(), 64u);
    EXPECT_EQ(find_mirror_profile(store, "dev1"), nullptr) << "the least recently used went";
    ASSERT_NE(find_mirror_profile(store, "dev0"), nullptr);
    EXPECT_EQ(find_mirror_profile(store, "dev0")->nickname, "n0");
    EXPECT_EQ(store.back().key, "dev64");
}

}  // namespace
}  // namespace pavoret::android
