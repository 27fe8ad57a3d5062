#pragma once
// Decodes the units a session source hands out with libavcodec, so that a
// test can check the size and number of pictures without the mirror view.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
}

#include <array>
#include <cstring>
#include <stdexcept>

#include <pavoret-core/video.h>

namespace pavoret::testbed {

class TestDecoder {
public:
    explicit TestDecoder(const core::VideoConfig& config) {
        const AVCodec* codec =
            avcodec_find_decoder(config.codec == core::VideoCodec::Hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
        ctx_ = avcodec_alloc_context3(codec);
        ctx_->extradata = static_cast<std::uint8_t*>(av_mallocz(config.record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(ctx_->extradata, config.record.data(), config.record.size());
        ctx_->extradata_size = static_cast<int>(config.record.size());
        ctx_->thread_count = 1;
        if (avcodec_open2(ctx_, codec, nullptr) < 0) throw std::runtime_error("avcodec_open2");
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
    }
    ~TestDecoder() {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&ctx_);
    }
    TestDecoder(const TestDecoder&) = delete;
    TestDecoder& operator=(const TestDecoder&) = delete;

    // Feeds one length-prefixed frame; returns the pictures that came out.
    int decode(const core::VideoFrame& f) {
        av_new_packet(packet_, static_cast<int>(f.data.size()));
        std::memcpy(packet_->data, f.data.data(), f.data.size());
        if (f.key) packet_->flags |= AV_PKT_FLAG_KEY;
        const int sent = avcodec_send_packet(ctx_, packet_);
        av_packet_unref(packet_);
        if (sent < 0) ++errors;
        return receive();
    }
    int flush() {
        avcodec_send_packet(ctx_, nullptr);
        return receive();
    }
    // Mean Y, Cb, Cr of a small block around (x, y) of the last picture.
    std::array<int, 3> yuv_at(int x, int y) const {
        return last_yuv_[static_cast<std::size_t>(y > height / 2) * 2 + (x > width / 2)];
    }

    int pictures = 0;
    int errors = 0;
    int width = 0, height = 0;

private:
    int receive() {
        int got = 0;
        while (avcodec_receive_frame(ctx_, frame_) == 0) {
            ++got, ++pictures;
            width = frame_->width, height = frame_->height;
            // Sample the centre of each quarter.
            for (int q = 0; q < 4; ++q) {
                const int cx = (q % 2 ? 3 : 1) * width / 4, cy = (q / 2 ? 3 : 1) * height / 4;
                last_yuv_[static_cast<std::size_t>(q)] = {frame_->data[0][cy * frame_->linesize[0] + cx],
                                                          frame_->data[1][cy / 2 * frame_->linesize[1] + cx / 2],
                                                          frame_->data[2][cy / 2 * frame_->linesize[2] + cx / 2]};
            }
            av_frame_unref(frame_);
        }
        return got;
    }
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::array<std::array<int, 3>, 4> last_yuv_{};
};

}  // namespace pavoret::testbed
