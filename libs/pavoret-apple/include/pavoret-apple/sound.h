#pragma once
// The Apple side's sound: the settings written by the application's sound
// controls, the AAC decoder and the thread "apple-audio" that plays a
// session's sound packets on the shared sound output.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pavoret-apple/access.h"
#include "pavoret-apple/video_channel.h"

namespace pavoret::apple {

// 0 to 1.
extern std::atomic<float> APPLE_VOLUME;
extern std::atomic<bool> APPLE_MUTED;
// The device's sound plays on the PC (the device's own speaker turned down).
extern std::atomic<bool> APPLE_SOUND_ON_PC;

// AAC (LC or ELD) to interleaved 16-bit stereo at 48 kHz.
class AacDecoder {
public:
    struct Impl;
    explicit AacDecoder(std::unique_ptr<Impl> impl);
    AacDecoder(AacDecoder&&) noexcept;
    AacDecoder& operator=(AacDecoder&&) noexcept;
    ~AacDecoder();
    // Frames written into `out` (at most 8192 stereo frames); 0 on a bad packet.
    std::size_t decode(std::span<const std::uint8_t> packet, std::vector<std::int16_t>& out);

private:
    std::unique_ptr<Impl> impl_;
};

// `config` is the AudioSpecificConfig; a config the decoder refuses gives
// "AAC decoder did not open (bad codec config)".
Result<AacDecoder> load_aac_decoder(std::span<const std::uint8_t> config, std::uint32_t sample_rate);

struct AudioThreadParams {
    VideoReceiver packets;  // AAC access units; ends when every sender is gone
    bool wifi = false;
    std::vector<std::uint8_t> config;
    std::uint32_t sample_rate = 48000;
};

void run_apple_audio_thread(AudioThreadParams params);
// Starts "apple-audio" running run_apple_audio_thread; not joined.
void spawn_apple_audio_thread(VideoReceiver packets, bool wifi, std::vector<std::uint8_t> config,
                              std::uint32_t sample_rate);

// The application's sound preferences; a changed route is sent to every
// session as ApplyAudioRoute.
void set_apple_audio_output(bool sound_on_pc, float volume, bool muted);

}  // namespace pavoret::apple
