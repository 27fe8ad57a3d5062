/*
 * Plays a device's sound on this computer: AAC packets arrive through a channel, FFmpeg decodes
 * them, and they are pushed to the audio output as 48 kHz stereo 16-bit samples. A detached thread
 * owns the receiver, the decoder and the output, and ends when the channel closes. Volume and mute
 * are atomics which that thread reads again for each packet, so the setter needs no contact with
 * it. Only a change of where the sound plays is sent to the sessions as a command.
 */
#include "pavoret-apple/sound.h"

#include <algorithm>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <pavoret-audio/output.h>
#include <pavoret-core/log.h>
#include <pavoret-platform/threads.h>

#include "pavoret-apple/session.h"
#include "pavoret-apple/state.h"

namespace pavoret::apple {

std::atomic<float> APPLE_VOLUME{1.0f};
std::atomic<bool> APPLE_MUTED{false};
std::atomic<bool> APPLE_SOUND_ON_PC{true};

namespace {
auto log() { return core::logger("Quillet::apple"); }
// Counted per channel: the interleaved stereo buffer holds 8192 * 2 = 16384 samples.
constexpr std::size_t max_frames = 8192;
}  // namespace

// Owns the FFmpeg objects. Their free functions accept null, so an Impl that load_aac_decoder gave
// up on halfway can be destroyed as well.
struct AacDecoder::Impl {
    AVCodecContext* codec = nullptr;
    SwrContext* resampler = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    ~Impl() {
        swr_free(&resampler);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
    }
    // Built from a decoded frame because its real sample format, rate and layout are known only
    // then.
    bool make_resampler(const AVFrame& f) {
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        swr_free(&resampler);
        AVChannelLayout in = f.ch_layout;
        if (swr_alloc_set_opts2(&resampler, &stereo, AV_SAMPLE_FMT_S16, 48000, &in, AVSampleFormat(f.format),
                                f.sample_rate, 0, nullptr) < 0)
            return false;
        return swr_init(resampler) >= 0;
    }
};

AacDecoder::AacDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AacDecoder::AacDecoder(AacDecoder&&) noexcept = default;
AacDecoder& AacDecoder::operator=(AacDecoder&&) noexcept = default;
AacDecoder::~AacDecoder() = default;

// Returns frames, that is left and right pairs, not samples. `out` is always sized to full
// capacity, and only its first frames * 2 values are valid. Do not pass empty data: FFmpeg takes
// an empty packet as the end of the stream.
std::size_t AacDecoder::decode(std::span<const std::uint8_t> data, std::vector<std::int16_t>& out) {
    out.resize(max_frames * 2);
    Impl& d = *impl_;
    d.packet->data = const_cast<std::uint8_t*>(data.data());
    d.packet->size = int(data.size());
    const int sent = avcodec_send_packet(d.codec, d.packet);
    // The packet only borrowed the caller's bytes, and the decoder makes its own copy of data that
    // has no buffer reference, so the pointer is dropped at once.
    d.packet->data = nullptr;
    d.packet->size = 0;
    if (sent < 0) return 0;
    std::size_t frames = 0;
    // One packet may give no frame or several; they are put one after another. After 480 frames
    // the next write starts at index 960, with 8192 - 480 = 7712 frames of room.
    while (avcodec_receive_frame(d.codec, d.frame) >= 0) {
        if (!d.resampler && !d.make_resampler(*d.frame)) return 0;
        auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + frames * 2);
        const int got = swr_convert(d.resampler, &dst, int(max_frames - frames),
                                    const_cast<const std::uint8_t**>(d.frame->extended_data), d.frame->nb_samples);
        if (got > 0) frames += std::size_t(got);
        av_frame_unref(d.frame);
        if (frames >= max_frames) break;
    }
    return std::min(frames, max_frames);
}

Result<AacDecoder> load_aac_decoder(std::span<const std::uint8_t> config, std::uint32_t sample_rate) {
    const auto bad = [] { return std::unexpected(std::string("AAC decoder did not open (bad codec config)")); };
    const AVCodec* aac = avcodec_find_decoder_by_name("aac");
    if (!aac) return std::unexpected(std::string("AAC decoder not available"));
    auto impl = std::make_unique<AacDecoder::Impl>();
    impl->codec = avcodec_alloc_context3(aac);
    impl->packet = av_packet_alloc();
    impl->frame = av_frame_alloc();
    if (!impl->codec || !impl->packet || !impl->frame) return bad();
    // Must come from FFmpeg's allocator, because the codec context frees it. The zeroed padding is
    // needed since the bit readers may read past the end of the config.
    impl->codec->extradata = static_cast<std::uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!impl->codec->extradata) return bad();
    std::copy(config.begin(), config.end(), impl->codec->extradata);
    impl->codec->extradata_size = int(config.size());
    impl->codec->sample_rate = int(sample_rate);
    av_channel_layout_default(&impl->codec->ch_layout, 2);
    // An empty config is refused before the open. All settings above have to be in place by now,
    // as avcodec_open2 reads them.
    if (config.empty() || avcodec_open2(impl->codec, aac, nullptr) < 0) return bad();
    return AacDecoder(std::move(impl));
}

// Any failure to open ends just this thread with a warning; the picture does not depend on it.
void run_apple_audio_thread(AudioThreadParams p) {
    AccessUnit packet;
    for (;;) {
        const ReceiveStatus got = p.packets.receive(packet, std::chrono::seconds(1));
        if (got == ReceiveStatus::Closed) return;  // never a packet: nothing loaded
        if (got == ReceiveStatus::Unit) break;
    }
    auto decoder = load_aac_decoder(p.config, p.sample_rate);
    if (!decoder) {
        log()->warn("apple: no sound ({}); picture only", decoder.error());
        return;
    }
    auto output = audio::open_audio_output();
    if (!output) {
        log()->warn("apple: no sound output ({}); picture only", output.error());
        return;
    }
    output->set_audio_adaptive(true);
    // Wi-Fi gets the larger latency, 60 against 40.
    output->set_audio_latency(p.wifi ? 60.0f : 40.0f);
    std::vector<std::int16_t> pcm(max_frames * 2);
    for (;;) {
        // Read on each pass, so a change is heard with the next packet. The clamp is repeated
        // because the atomic can be written without the setter.
        output->set_muted(APPLE_MUTED.load());
        output->set_volume(std::clamp(APPLE_VOLUME.load(), 0.0f, 1.0f));
        if (!packet.empty()) {
            const std::size_t frames = decoder->decode(packet, pcm);
            // The size is in bytes: two channels of two bytes make 4 per frame, so 480 frames are
            // 1920 bytes.
            if (frames > 0) output->push_audio(ByteView(reinterpret_cast<const std::uint8_t*>(pcm.data()), frames * 4));
        }
        ReceiveStatus got;
        // Silence is not an end: a timeout just waits again. Receiving at the bottom of the loop
        // lets the packet that woke the thread be played first.
        while ((got = p.packets.receive(packet, std::chrono::seconds(1))) == ReceiveStatus::TimedOut) {
        }
        if (got == ReceiveStatus::Closed) return;
    }
}

void spawn_apple_audio_thread(VideoReceiver packets, bool wifi, std::vector<std::uint8_t> config,
                              std::uint32_t sample_rate) {
    AudioThreadParams p{std::move(packets), wifi, std::move(config), sample_rate};
    auto started = platform::start_detached_thread(
        "apple-audio", [p = std::move(p)]() mutable { run_apple_audio_thread(std::move(p)); });
    if (!started) log()->warn("apple: no sound ({}); picture only", started.error());
}

void set_apple_audio_output(bool sound_on_pc, float volume, bool muted) {
    APPLE_VOLUME = std::clamp(volume, 0.0f, 1.0f);
    APPLE_MUTED = muted;
    // exchange gives the old value, so sessions are told only when the routing really changes.
    if (APPLE_SOUND_ON_PC.exchange(sound_on_pc) == sound_on_pc) return;
    // Checked first because init_apple_state would otherwise create the state and its worker
    // threads just for a setting.
    if (!apple_state_exists()) return;
    auto state = init_apple_state();
    state->sessions.with([](const auto& m) {
        // Takes each session's command lock while the sessions lock is held; code that needs both
        // must take them in this order.
        for (const auto& [id, s] : m) send_session_command(*s, ApplyAudioRouteCommand{});
    });
}

}  // namespace pavoret::apple
