/*
 * Runs the scripted video source through a whole life: open a stream, read a frame and then a
 * config change, reach the end, release the stream, and find the source ended. A shared log
 * records the destruction of stream and source, which the test could not observe otherwise.
 */
#include <gtest/gtest.h>
#include <pavoret-testing/video_source.h>

using namespace pavoret::core;
using namespace pavoret::testing;

// The scripted source follows the calling order a decoder relies on.
TEST(ScriptedSource, HandsOutStreamsThenEnds) {
    auto log = std::make_shared<ScriptedSourceLog>();
    std::deque<ScriptedStreamSpec> streams;
    streams.push_back(
        {VideoConfig{{1, 2}, std::nullopt, VideoCodec::Hevc, true},
         {VideoFrame{{0, 0, 0, 1, 0x26}, true, false}, VideoConfig{{3}, std::nullopt, VideoCodec::H264, false}}});
    {
        // The inner scope destroys the source while the test still holds the log to read.
        ScriptedSource source(std::move(streams), log);
        EXPECT_FALSE(source.is_ended());
        auto opened = source.open_stream();
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->config.codec, VideoCodec::Hevc);
        auto first = opened->stream->next_unit();
        ASSERT_TRUE(first && std::holds_alternative<VideoFrame>(*first));
        EXPECT_TRUE(std::get<VideoFrame>(*first).key);
        auto second = opened->stream->next_unit();
        ASSERT_TRUE(second && std::holds_alternative<VideoConfig>(*second));
        EXPECT_FALSE(opened->stream->next_unit());
        // The stream is released before the source is asked whether it has ended, as a decoder
        // would do.
        opened->stream.reset();
        EXPECT_EQ(log->streams_destroyed, 1);
        EXPECT_TRUE(source.is_ended());
        EXPECT_FALSE(source.open_stream());
    }
    EXPECT_TRUE(log->source_destroyed);
    EXPECT_EQ(codec_name(VideoCodec::H264), "H264");
    EXPECT_EQ(codec_name(VideoCodec::Hevc), "Hevc");
}
