#include "pavoret-video/picture_scaler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define PAVORET_SCALER_AVX2 1
#endif

#include <pavoret-platform/threads.h>

#include "short_slices.h"
#include "pavoret-video/picture_pool.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace pavoret::video {

namespace {

// A point of the fitted rectangle (fractions) as a point of the picture
// before its turn, as the shader's vertex stage does.
std::pair<float, float> unturn(int turn, float x, float y) {
    switch (turn) {
    case 1: return {y, 1.0f - x};
    case 2: return {1.0f - x, 1.0f - y};
    case 3: return {1.0f - y, x};
    default: return {x, y};
    }
}

}  // namespace

PicturePlacement place_picture(const CropRect& crop, std::int32_t w, std::int32_t h, ViewInsets insets,
                               std::int32_t rotation, ViewFit fit) {
    PicturePlacement p;
    p.turn = rotation == 90 ? 1 : rotation == 180 ? 2 : rotation == 270 ? 3 : 0;
    CropRect src = crop;
    const std::int32_t half_w = src.width() / 2, half_h = src.height() / 2;
    src.left += std::min<std::int64_t>(insets.left, half_w);
    src.right -= std::min<std::int64_t>(insets.right, half_w);
    src.top += std::min<std::int64_t>(insets.top, half_h);
    src.bottom -= std::min<std::int64_t>(insets.bottom, half_h);
    const DestRect dest = fit_content_rect(w, h, static_cast<std::uint32_t>(std::max(src.width(), 0)),
                                           static_cast<std::uint32_t>(std::max(src.height(), 0)), rotation, fit);
    // The part of the fitted rectangle inside the window, and the same part
    // as fractions of it.
    DestRect visible{std::max(dest.left, 0), std::max(dest.top, 0), std::min(dest.right, w), std::min(dest.bottom, h)};
    if (visible.width() <= 0 || visible.height() <= 0 || src.width() <= 0 || src.height() <= 0) {
        src = crop;
        visible = {0, 0, w, h};
    } else {
        const float dw = static_cast<float>(std::max(dest.width(), 1));
        const float dh = static_cast<float>(std::max(dest.height(), 1));
        p.span[0] = static_cast<float>(visible.left - dest.left) / dw;
        p.span[1] = static_cast<float>(visible.top - dest.top) / dh;
        p.span[2] = static_cast<float>(visible.right - dest.left) / dw;
        p.span[3] = static_cast<float>(visible.bottom - dest.top) / dh;
    }
    p.source = src;
    p.visible = visible;
    const auto [ax, ay] = unturn(p.turn, p.span[0], p.span[1]);
    const auto [bx, by] = unturn(p.turn, p.span[2], p.span[3]);
    const auto at = [](std::int32_t from, std::int32_t length, float f) {
        return from + static_cast<std::int32_t>(std::lround(f * static_cast<float>(length)));
    };
    p.shown = {at(src.left, src.width(), std::min(ax, bx)), at(src.top, src.height(), std::min(ay, by)),
               at(src.left, src.width(), std::max(ax, bx)), at(src.top, src.height(), std::max(ay, by))};
    if (p.shown.width() < 1) p.shown.right = p.shown.left + 1;
    if (p.shown.height() < 1) p.shown.bottom = p.shown.top + 1;
    const bool quarter = p.turn == 1 || p.turn == 3;
    p.scaled_width = quarter ? visible.height() : visible.width();
    p.scaled_height = quarter ? visible.width() : visible.height();
    return p;
}

namespace {

// A context for one pair of sizes and formats on `threads`; null when it
// cannot be made. Limited-range BT.709 input whatever the frame says, as
// the shader reads it.
SwsContext* make_context(std::int32_t in_w, std::int32_t in_h, AVPixelFormat in_format, AVPixelFormat out_format,
                         std::int32_t out_w, std::int32_t out_h, int flags, int threads) {
    SwsContext* c = sws_alloc_context();
    if (!c) return nullptr;
    const bool set = av_opt_set_int(c, "srcw", in_w, 0) >= 0 && av_opt_set_int(c, "srch", in_h, 0) >= 0 &&
                     av_opt_set_int(c, "src_format", in_format, 0) >= 0 && av_opt_set_int(c, "dstw", out_w, 0) >= 0 &&
                     av_opt_set_int(c, "dsth", out_h, 0) >= 0 && av_opt_set_int(c, "dst_format", out_format, 0) >= 0 &&
                     av_opt_set_int(c, "sws_flags", flags, 0) >= 0 && av_opt_set_int(c, "threads", threads, 0) >= 0;
    if (!set || sws_init_context(c, nullptr, nullptr) < 0 ||
        (in_format == AV_PIX_FMT_YUV420P &&
         sws_setColorspaceDetails(c, sws_getCoefficients(SWS_CS_ITU709), 0, sws_getCoefficients(SWS_CS_ITU709), 1, 0,
                                  1 << 16, 1 << 16) < 0)) {
        sws_freeContext(c);
        return nullptr;
    }
    return c;
}

bool allocate(AVFrame* f, AVPixelFormat format, std::int32_t w, std::int32_t h) {
    av_frame_unref(f);
    f->format = format;
    f->width = w;
    f->height = h;
    return av_frame_get_buffer(f, 0) >= 0;
}

// Filter weights sum to 1 << kWeightBits; filtered samples keep kFraction
// bits below their 8.
constexpr int kWeightBits = 14;
constexpr int kFraction = 7;

// One axis of a resize: for each output position the first of `taps`
// neighbouring source samples (counted from the first sample shown) and
// their weights, `stride` a position (2, 4 or 8 for up to as many taps, the
// rest 0, so that the filter takes whole vectors).
struct Axis {
    int taps = 1, stride = 1;
    std::vector<std::int32_t> first;
    std::vector<std::int16_t> weights;
    // The same filter for blocks of 8 outputs whose 4-output halves each
    // reach at most 8 samples past their first (a reduction up to about 2x,
    // any enlargement): per half a byte shuffle that lays out each output's
    // samples in pairs from one load, and the weights in that order. The
    // first `blocked` outputs are in such blocks (0: none).
    int blocked = 0;
    std::vector<std::uint8_t> shuffles;      // 32 bytes a block
    std::vector<std::int16_t> pair_weights;  // stride / 2 x 16 a block
};

// Samples a filtered row holds past its end, read with weight 0.
constexpr int kRowPadding = 16;
// Rows of one band of a split scale: small enough that a late thread holds
// little back, large enough that handing them out costs nothing measurable.
constexpr int kBandRows = 8;

// Fills the blocks of `a` where its outputs allow them (see Axis).
void block_axis(Axis& a) {
    const int count = static_cast<int>(a.first.size()), pairs = a.stride / 2;
    if (a.stride % 2 != 0 || pairs > 4 || count < 8) return;
    const int blocks = count / 8;
    for (int i = 0; i < blocks * 8; i += 4)
        if (a.first[static_cast<std::size_t>(i + 3)] - a.first[static_cast<std::size_t>(i)] > 6) return;
    a.shuffles.resize(static_cast<std::size_t>(blocks) * 32);
    a.pair_weights.resize(static_cast<std::size_t>(blocks) * pairs * 16);
    for (int b = 0; b < blocks; ++b)
        for (int half = 0; half < 2; ++half) {
            const int base = a.first[static_cast<std::size_t>(8 * b + 4 * half)];
            for (int j = 0; j < 4; ++j) {
                const int i = 8 * b + 4 * half + j, at = 2 * (a.first[static_cast<std::size_t>(i)] - base);
                for (int k = 0; k < 4; ++k)
                    a.shuffles[static_cast<std::size_t>(32 * b + 16 * half + 4 * j + k)] =
                        static_cast<std::uint8_t>(at + k);
                for (int p = 0; p < pairs; ++p)
                    for (int t = 0; t < 2; ++t)
                        a.pair_weights[static_cast<std::size_t>((b * pairs + p) * 16 + 8 * half + 2 * j + t)] =
                            a.weights[static_cast<std::size_t>(i * a.stride + 2 * p + t)];
            }
        }
    a.blocked = blocks * 8;
}

// `count` outputs from the source samples lo..hi, output i centred at
// sample coordinate origin + (i + 0.5) * step - 0.5: a tent a step wide on
// each side where it reduces (so that thin lines neither vanish nor beat),
// linear between the two nearest samples where it enlarges, the edge
// samples held, as libswscale's bilinear filter and GL's texture filter.
Axis make_axis(int count, double origin, double step, int lo, int hi) {
    const double radius = std::max(step, 1.0);
    const int reach = static_cast<int>(std::ceil(2 * radius));
    Axis a;
    a.taps = std::min(reach, hi - lo + 1);
    a.stride = a.taps <= 2 ? 2 : a.taps <= 4 ? 4 : a.taps <= 8 ? 8 : a.taps;
    a.first.resize(static_cast<std::size_t>(count));
    a.weights.assign(static_cast<std::size_t>(count) * a.stride, 0);
    std::vector<double> w(static_cast<std::size_t>(a.taps));
    for (int i = 0; i < count; ++i) {
        const double centre = origin + (i + 0.5) * step - 0.5;
        const int start = static_cast<int>(std::floor(centre - radius)) + 1;
        const int first = std::clamp(start, lo, hi - a.taps + 1);
        std::fill(w.begin(), w.end(), 0.0);
        double sum = 0;
        for (int k = start; k < start + reach; ++k) {
            const double weight = std::max(0.0, 1.0 - std::abs(k - centre) / radius);
            w[static_cast<std::size_t>(std::clamp(k, lo, hi) - first)] += weight;
            sum += weight;
        }
        std::int16_t* out = &a.weights[static_cast<std::size_t>(i) * a.stride];
        int total = 0, largest = 0;
        for (int t = 0; t < a.taps; ++t) {
            out[t] = static_cast<std::int16_t>(std::lround(w[t] / sum * (1 << kWeightBits)));
            total += out[t];
            if (out[t] > out[largest]) largest = t;
        }
        out[largest] = static_cast<std::int16_t>(out[largest] + (1 << kWeightBits) - total);
        a.first[static_cast<std::size_t>(i)] = first - lo;
    }
    block_axis(a);
    return a;
}

#ifdef PAVORET_SCALER_AVX2
// The widest loops again with 256-bit vectors where the CPU has them: the
// same sums, so the same picture. Each returns how far it got.
bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

[[gnu::target("avx2")]] int blend_rows_avx2(const std::uint8_t* const* rows, const std::int16_t* w, int taps, int n,
                                            std::uint16_t* __restrict out) {
    constexpr int kShift = kWeightBits - kFraction, kMostPairs = 8;
    if (taps > 2 * kMostPairs) return 0;
    const __m256i zero = _mm256_setzero_si256(), round = _mm256_set1_epi32(1 << (kShift - 1));
    __m256i pair_weights[kMostPairs];
    for (int t = 0; t < taps; t += 2)
        pair_weights[t / 2] = _mm256_set1_epi32(static_cast<int>(static_cast<std::uint16_t>(w[t])) |
                                                (t + 1 < taps ? static_cast<int>(w[t + 1]) << 16 : 0));
    int x = 0;
    for (; x + 32 <= n; x += 32) {
        __m256i acc[4] = {round, round, round, round};
        for (int t = 0; t < taps; t += 2) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[t] + x));
            const __m256i b =
                t + 1 < taps ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[t + 1] + x)) : zero;
            const __m256i k = pair_weights[t / 2];
            // Within each 128-bit half, as the 128-bit loop does; packing
            // back within the halves restores the order.
            const __m256i lo = _mm256_unpacklo_epi8(a, b), hi = _mm256_unpackhi_epi8(a, b);
            acc[0] = _mm256_add_epi32(acc[0], _mm256_madd_epi16(_mm256_unpacklo_epi8(lo, zero), k));
            acc[1] = _mm256_add_epi32(acc[1], _mm256_madd_epi16(_mm256_unpackhi_epi8(lo, zero), k));
            acc[2] = _mm256_add_epi32(acc[2], _mm256_madd_epi16(_mm256_unpacklo_epi8(hi, zero), k));
            acc[3] = _mm256_add_epi32(acc[3], _mm256_madd_epi16(_mm256_unpackhi_epi8(hi, zero), k));
        }
        for (int i = 0; i < 4; ++i) acc[i] = _mm256_srai_epi32(acc[i], kShift);
        const __m256i p01 = _mm256_packs_epi32(acc[0], acc[1]);  // 0-7 | 16-23
        const __m256i p23 = _mm256_packs_epi32(acc[2], acc[3]);  // 8-15 | 24-31
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_permute2x128_si256(p01, p23, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x + 16), _mm256_permute2x128_si256(p01, p23, 0x31));
    }
    return x;
}
#endif

// One row of the source's rows `rows` (`taps` of them, `n` samples each)
// blended by `w`.
void blend_rows(const std::uint8_t* const* rows, const std::int16_t* w, int taps, int n,
                std::uint16_t* __restrict out) {
    constexpr int kShift = kWeightBits - kFraction;
    int x = 0;
#ifdef PAVORET_SCALER_AVX2
    if (has_avx2()) x = blend_rows_avx2(rows, w, taps, n, out);
#endif
#ifdef __SSE2__
    // Sixteen samples at a time, two rows to a multiply-add.
    constexpr int kMostPairs = 8;  // more taps than this blend sample by sample
    const __m128i zero = _mm_setzero_si128(), round = _mm_set1_epi32(1 << (kShift - 1));
    __m128i pair_weights[kMostPairs];
    for (int t = 0; t < taps && t < 2 * kMostPairs; t += 2)
        pair_weights[t / 2] = _mm_set1_epi32(static_cast<int>(static_cast<std::uint16_t>(w[t])) |
                                             (t + 1 < taps ? static_cast<int>(w[t + 1]) << 16 : 0));
    for (; taps <= 2 * kMostPairs && x + 16 <= n; x += 16) {
        __m128i acc[4] = {round, round, round, round};
        for (int t = 0; t < taps; t += 2) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[t] + x));
            const __m128i b = t + 1 < taps ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[t + 1] + x)) : zero;
            const __m128i k = pair_weights[t / 2];
            const __m128i lo = _mm_unpacklo_epi8(a, b), hi = _mm_unpackhi_epi8(a, b);  // a0 b0 a1 b1 ...
            acc[0] = _mm_add_epi32(acc[0], _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), k));
            acc[1] = _mm_add_epi32(acc[1], _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), k));
            acc[2] = _mm_add_epi32(acc[2], _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), k));
            acc[3] = _mm_add_epi32(acc[3], _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), k));
        }
        for (int i = 0; i < 4; ++i) acc[i] = _mm_srai_epi32(acc[i], kShift);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packs_epi32(acc[0], acc[1]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x + 8), _mm_packs_epi32(acc[2], acc[3]));
    }
#endif
    for (; x < n; ++x) {
        int acc = 1 << (kShift - 1);
        for (int t = 0; t < taps; ++t) acc += w[t] * rows[t][x];
        out[x] = static_cast<std::uint16_t>(acc >> kShift);
    }
}

#ifdef PAVORET_SCALER_AVX2
// The blocks of a filter along a row: per half block one load per pair of
// taps (pair p of each output from the half's first sample + 2p), shuffled
// into (sample, sample) pairs and multiplied with their weights. The same
// sums as sample by sample.
template <int kPairs>
[[gnu::target("avx2")]] int filter_row_blocks(const std::uint16_t* in, const Axis& a, std::int16_t* __restrict out) {
    const __m256i round = _mm256_set1_epi32(1 << (kWeightBits - 1));
    const std::int32_t* first = a.first.data();
    const auto* shuffles = reinterpret_cast<const __m256i*>(a.shuffles.data());
    const auto* weights = reinterpret_cast<const __m256i*>(a.pair_weights.data());
    for (int i = 0, b = 0; i < a.blocked; i += 8, ++b) {
        const std::uint16_t* lo = in + first[i];
        const std::uint16_t* hi = in + first[i + 4];
        const __m256i order = _mm256_loadu_si256(shuffles + b);
        __m256i acc = round;
        for (int p = 0; p < kPairs; ++p) {
            const __m256i samples = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo + 2 * p))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi + 2 * p)), 1);
            acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_shuffle_epi8(samples, order),
                                                          _mm256_loadu_si256(weights + b * kPairs + p)));
        }
        acc = _mm256_srai_epi32(acc, kWeightBits);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm_packs_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1)));
    }
    return a.blocked;
}

int filter_row_avx2(const std::uint16_t* in, const Axis& a, std::int16_t* __restrict out) {
    if (!a.blocked) return 0;
    switch (a.stride) {
    case 2: return filter_row_blocks<1>(in, a, out);
    case 4: return filter_row_blocks<2>(in, a, out);
    case 8: return filter_row_blocks<4>(in, a, out);
    default: return 0;
    }
}
#endif

// A blended row (kRowPadding samples past its end) filtered along it into
// `a.first.size()` samples.
void filter_row(const std::uint16_t* in, const Axis& a, std::int16_t* __restrict out) {
    const int n = static_cast<int>(a.first.size());
    const std::int16_t* w = a.weights.data();
    const std::int32_t* first = a.first.data();
    int i = 0;
#ifdef PAVORET_SCALER_AVX2
    if (has_avx2()) i = filter_row_avx2(in, a, out);
#endif
#ifdef __SSE2__
    // Four outputs at a time, each a multiply-add of its samples and weights
    // (the samples are below 2^15, so they multiply as signed).
    const __m128i round = _mm_set1_epi32(1 << (kWeightBits - 1));
    const auto at = [&](int k) { return reinterpret_cast<const __m128i*>(in + first[k]); };
    const auto weights = [&](int k) {
        return reinterpret_cast<const __m128i*>(w + static_cast<std::ptrdiff_t>(k) * a.stride);
    };
    const auto sum_of = [](__m128i m0, __m128i m1, __m128i m2, __m128i m3) {
        const __m128i s01 = _mm_add_epi32(_mm_unpacklo_epi32(m0, m1), _mm_unpackhi_epi32(m0, m1));
        const __m128i s23 = _mm_add_epi32(_mm_unpacklo_epi32(m2, m3), _mm_unpackhi_epi32(m2, m3));
        return _mm_add_epi32(_mm_unpacklo_epi64(s01, s23), _mm_unpackhi_epi64(s01, s23));
    };
    const auto store = [&](int k, __m128i sums) {
        const __m128i v = _mm_srai_epi32(_mm_add_epi32(sums, round), kWeightBits);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + k), _mm_packs_epi32(v, v));
    };
    if (a.stride == 2) {
        for (; i + 4 <= n; i += 4) {
            const auto two = [&](int k) {
                std::int32_t pair;
                std::memcpy(&pair, in + first[k], sizeof pair);
                return _mm_cvtsi32_si128(pair);
            };
            const __m128i s01 = _mm_unpacklo_epi32(two(i), two(i + 1)),
                          s23 = _mm_unpacklo_epi32(two(i + 2), two(i + 3));
            store(i, _mm_madd_epi16(_mm_unpacklo_epi64(s01, s23), _mm_loadu_si128(weights(i))));
        }
    } else if (a.stride == 4) {
        for (; i + 4 <= n; i += 4) {
            const auto pair = [&](int k) {
                const __m128i s = _mm_castpd_si128(
                    _mm_loadh_pd(_mm_castsi128_pd(_mm_loadl_epi64(at(k))), reinterpret_cast<const double*>(at(k + 1))));
                return _mm_madd_epi16(s, _mm_loadu_si128(weights(k)));  // k: 0 1, k + 1: 2 3
            };
            const __m128i p01 = pair(i), p23 = pair(i + 2);
            const __m128 a01 = _mm_castsi128_ps(p01), a23 = _mm_castsi128_ps(p23);
            const __m128i even = _mm_castps_si128(_mm_shuffle_ps(a01, a23, _MM_SHUFFLE(2, 0, 2, 0)));
            const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(a01, a23, _MM_SHUFFLE(3, 1, 3, 1)));
            store(i, _mm_add_epi32(even, odd));
        }
    } else if (a.stride == 8) {
        for (; i + 4 <= n; i += 4) {
            const auto one = [&](int k) { return _mm_madd_epi16(_mm_loadu_si128(at(k)), _mm_loadu_si128(weights(k))); };
            store(i, sum_of(one(i), one(i + 1), one(i + 2), one(i + 3)));
        }
    }
#endif
    for (; i < n; ++i) {
        const std::uint16_t* s = in + first[i];
        const std::int16_t* k = w + static_cast<std::ptrdiff_t>(i) * a.stride;
        int acc = 1 << (kWeightBits - 1);
        for (int t = 0; t < a.taps; ++t) acc += k[t] * s[t];
        out[i] = static_cast<std::int16_t>(acc >> kWeightBits);
    }
}

#ifdef PAVORET_SCALER_AVX2
[[gnu::target("avx2")]] inline __m256i avx2_pairs(int a, int b) {
    return _mm256_set1_epi32(static_cast<int>(static_cast<std::uint16_t>(a)) | b << 16);
}

// One colour of 16 pixels from (luma, chroma) pairs, and what else it adds.
[[gnu::target("avx2")]] inline __m256i avx2_colour(__m256i lo_pairs, __m256i hi_pairs, __m256i k, __m256i lo_more,
                                                   __m256i hi_more, __m256i round, int shift) {
    const __m256i lo = _mm256_sra_epi32(
        _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(lo_pairs, k), lo_more), round), _mm_cvtsi32_si128(shift));
    const __m256i hi = _mm256_sra_epi32(
        _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(hi_pairs, k), hi_more), round), _mm_cvtsi32_si128(shift));
    return _mm256_packs_epi32(lo, hi);  // in each half, in order
}

[[gnu::target("avx2")]] int convert_row_avx2(const std::int16_t* y, const std::int16_t* u, const std::int16_t* v, int n,
                                             std::uint8_t* out) {
    constexpr int kBits = 13, kShift = kBits + kFraction;
    constexpr int kY = 9539, kVr = 14686, kUg = 1747, kVg = 4366, kUb = 17305;  // x 2^13
    const __m256i k_r = avx2_pairs(kY, kVr), k_b = avx2_pairs(kY, kUb), k_g = avx2_pairs(kY, -kUg),
                  k_gv = avx2_pairs(-kVg, 0);
    const __m256i y0 = _mm256_set1_epi16(16 << kFraction),
                  c0 = _mm256_set1_epi16(static_cast<std::int16_t>(128 << kFraction));
    const __m256i round = _mm256_set1_epi32(1 << (kShift - 1)), zero = _mm256_setzero_si256(),
                  opaque = _mm256_set1_epi8(-1);
    int x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m256i l = _mm256_sub_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + x)), y0);
        const __m256i cb = _mm256_sub_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + x)), c0);
        const __m256i cr = _mm256_sub_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + x)), c0);
        const __m256i lr_lo = _mm256_unpacklo_epi16(l, cr), lr_hi = _mm256_unpackhi_epi16(l, cr);
        const __m256i lb_lo = _mm256_unpacklo_epi16(l, cb), lb_hi = _mm256_unpackhi_epi16(l, cb);
        const __m256i gv_lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(cr, zero), k_gv);
        const __m256i gv_hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(cr, zero), k_gv);
        const __m256i r = avx2_colour(lr_lo, lr_hi, k_r, zero, zero, round, kShift);
        const __m256i b = avx2_colour(lb_lo, lb_hi, k_b, zero, zero, round, kShift);
        const __m256i g = avx2_colour(lb_lo, lb_hi, k_g, gv_lo, gv_hi, round, kShift);
        // Pixels 0-7 in the low half, 8-15 in the high one, each as bytes.
        const __m256i r8 = _mm256_packus_epi16(r, r), g8 = _mm256_packus_epi16(g, g), b8 = _mm256_packus_epi16(b, b);
        const __m256i bg = _mm256_unpacklo_epi8(b8, g8), ra = _mm256_unpacklo_epi8(r8, opaque);
        const __m256i p0 = _mm256_unpacklo_epi16(bg, ra),
                      p1 = _mm256_unpackhi_epi16(bg, ra);  // 0-3 | 8-11, 4-7 | 12-15
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x), _mm256_permute2x128_si256(p0, p1, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x + 32), _mm256_permute2x128_si256(p0, p1, 0x31));
    }
    return x;
}
#endif

// Filtered BT.709 limited-range samples (kFraction bits below 8) as B G R A
// pixels, full range, as the shader converts them.
void convert_row(const std::int16_t* y, const std::int16_t* u, const std::int16_t* v, int n, std::uint8_t* out) {
    constexpr int kBits = 13, kShift = kBits + kFraction;
    constexpr int kY = 9539, kVr = 14686, kUg = 1747, kVg = 4366, kUb = 17305;  // x 2^13
    int x = 0;
#ifdef PAVORET_SCALER_AVX2
    if (has_avx2()) x = convert_row_avx2(y, u, v, n, out);
#endif
#ifdef __SSE2__
    // Eight pixels at a time: each colour a multiply-add of (luma, chroma) pairs.
    const auto pairs = [](int a, int b) {
        return _mm_set1_epi32(static_cast<int>(static_cast<std::uint16_t>(a)) | b << 16);
    };
    const __m128i k_r = pairs(kY, kVr), k_b = pairs(kY, kUb), k_g = pairs(kY, -kUg), k_gv = pairs(-kVg, 0);
    const __m128i y0 = _mm_set1_epi16(16 << kFraction),
                  c0 = _mm_set1_epi16(static_cast<std::int16_t>(128 << kFraction));
    const __m128i round = _mm_set1_epi32(1 << (kShift - 1)), zero = _mm_setzero_si128(), opaque = _mm_set1_epi8(-1);
    const auto colour = [&](__m128i lo_pairs, __m128i hi_pairs, __m128i k, __m128i lo_more, __m128i hi_more) {
        const __m128i lo =
            _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(lo_pairs, k), lo_more), round), kShift);
        const __m128i hi =
            _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(hi_pairs, k), hi_more), round), kShift);
        return _mm_packs_epi32(lo, hi);
    };
    for (; x + 8 <= n; x += 8) {
        const __m128i l = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x)), y0);
        const __m128i cb = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x)), c0);
        const __m128i cr = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x)), c0);
        const __m128i lr_lo = _mm_unpacklo_epi16(l, cr), lr_hi = _mm_unpackhi_epi16(l, cr);
        const __m128i lb_lo = _mm_unpacklo_epi16(l, cb), lb_hi = _mm_unpackhi_epi16(l, cb);
        const __m128i gv_lo = _mm_madd_epi16(_mm_unpacklo_epi16(cr, zero), k_gv);
        const __m128i gv_hi = _mm_madd_epi16(_mm_unpackhi_epi16(cr, zero), k_gv);
        const __m128i r = colour(lr_lo, lr_hi, k_r, zero, zero), b = colour(lb_lo, lb_hi, k_b, zero, zero);
        const __m128i g = colour(lb_lo, lb_hi, k_g, gv_lo, gv_hi);
        const __m128i r8 = _mm_packus_epi16(r, r), g8 = _mm_packus_epi16(g, g), b8 = _mm_packus_epi16(b, b);
        const __m128i bg = _mm_unpacklo_epi8(b8, g8), ra = _mm_unpacklo_epi8(r8, opaque);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x), _mm_unpacklo_epi16(bg, ra));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x + 16), _mm_unpackhi_epi16(bg, ra));
    }
#endif
    const auto byte = [](int c) { return static_cast<std::uint32_t>(std::clamp(c, 0, 255)); };
    for (; x < n; ++x) {
        const int l = (y[x] - (16 << kFraction)) * kY + (1 << (kShift - 1));
        const int cb = u[x] - (128 << kFraction), cr = v[x] - (128 << kFraction);
        const std::uint32_t pixel = byte((l + kUb * cb) >> kShift) | byte((l - kUg * cb - kVg * cr) >> kShift) << 8 |
                                    byte((l + kVr * cr) >> kShift) << 16 | 0xFF000000u;
        std::memcpy(out + 4 * x, &pixel, 4);
    }
}

}  // namespace

// A resize from one shown part to one size: the filters of both axes for
// luma and chroma, and each band's rows between the passes.
struct PictureScaler::Filters {
    struct Band {
        std::vector<std::uint16_t> y, u, v;    // one source row blended, per plane
        std::vector<std::int16_t> fy, fu, fv;  // and filtered to the output width
        std::vector<const std::uint8_t*> rows;
    };
    Axis luma_x, chroma_x, luma_y, chroma_y;
    int luma_lo_x, chroma_lo_x, luma_lo_y, chroma_lo_y;
    int luma_n, chroma_n;  // samples a row of the shown part
    std::vector<Band> bands;

    Filters(const CropRect& shown, std::int32_t out_w, std::int32_t out_h, int band_count) {
        const double step_x = double(shown.width()) / out_w, step_y = double(shown.height()) / out_h;
        // Chroma samples sit between each pair of luma samples, as GL's
        // texture of the half-size plane has them.
        luma_lo_x = shown.left, chroma_lo_x = shown.left / 2;
        luma_lo_y = shown.top, chroma_lo_y = shown.top / 2;
        const int chroma_hi_x = (shown.right - 1) / 2, chroma_hi_y = (shown.bottom - 1) / 2;
        luma_x = make_axis(out_w, shown.left, step_x, shown.left, shown.right - 1);
        chroma_x = make_axis(out_w, shown.left / 2.0, step_x / 2, chroma_lo_x, chroma_hi_x);
        luma_y = make_axis(out_h, shown.top, step_y, shown.top, shown.bottom - 1);
        chroma_y = make_axis(out_h, shown.top / 2.0, step_y / 2, chroma_lo_y, chroma_hi_y);
        luma_n = shown.width(), chroma_n = chroma_hi_x - chroma_lo_x + 1;
        bands.resize(static_cast<std::size_t>(band_count));
        for (Band& b : bands) {
            b.y.resize(luma_n + kRowPadding), b.u.resize(chroma_n + kRowPadding), b.v.resize(chroma_n + kRowPadding);
            b.fy.resize(out_w), b.fu.resize(out_w), b.fv.resize(out_w);
            b.rows.resize(static_cast<std::size_t>(std::max(luma_y.taps, chroma_y.taps)));
        }
    }

    // Output rows y0..y1 of `frame` into `out`, with band `b`'s rows.
    void run(const AVFrame& frame, int y0, int y1, AVFrame& out, Band& b) const {
        const int out_w = static_cast<int>(luma_x.first.size());
        for (int y = y0; y < y1; ++y) {
            blend(frame, 0, luma_y, luma_lo_y, luma_lo_x, luma_n, y, b, b.y.data());
            blend(frame, 1, chroma_y, chroma_lo_y, chroma_lo_x, chroma_n, y, b, b.u.data());
            blend(frame, 2, chroma_y, chroma_lo_y, chroma_lo_x, chroma_n, y, b, b.v.data());
            filter_row(b.y.data(), luma_x, b.fy.data());
            filter_row(b.u.data(), chroma_x, b.fu.data());
            filter_row(b.v.data(), chroma_x, b.fv.data());
            convert_row(b.fy.data(), b.fu.data(), b.fv.data(), out_w,
                        out.data[0] + std::ptrdiff_t(y) * out.linesize[0]);
        }
    }

    static void blend(const AVFrame& frame, int plane, const Axis& a, int lo_y, int lo_x, int n, int y, Band& b,
                      std::uint16_t* out) {
        const std::uint8_t* base = frame.data[plane] + lo_x;
        const int first = lo_y + a.first[static_cast<std::size_t>(y)];
        for (int t = 0; t < a.taps; ++t)
            b.rows[static_cast<std::size_t>(t)] = base + std::ptrdiff_t(first + t) * frame.linesize[plane];
        const std::int16_t* w = &a.weights[static_cast<std::size_t>(y) * a.stride];
        blend_rows(b.rows.data(), w, a.taps, n, out);
    }
};

namespace {

// Sleeps while `word` holds `value`, and wakes every sleeper on `word`: the
// kernel's futex, which checks the value as it goes to sleep (no wake-up
// lost between the check and the sleep).
void sleep_while(std::atomic<std::uint32_t>& word, std::uint32_t value) {
    while (word.load(std::memory_order_acquire) == value)
        syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void wake_all(std::atomic<std::uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

// Threads that take row bands of a scale with the caller. The bands are
// many small ones handed out one at a time, so a thread the scheduler wakes
// late (a busy machine) takes fewer instead of holding the whole picture
// back by its share; the caller waits only for a band a thread has begun.
// The threads sleep on the round number itself and the caller on the count
// of finished bands (no mutex to take again after a wake-up), and the
// caller first spins for the last bands in flight: they end within a band's
// time, well before a sleeping thread would be woken.
class PictureScaler::Helpers {
public:
    explicit Helpers(int count) {
        for (int i = 1; i <= count; ++i) threads_.emplace_back("pavoret-scale", [this, i] { serve(i); });
    }
    ~Helpers() {
        stop_.store(true, std::memory_order_relaxed);
        round_.fetch_add(1, std::memory_order_release);
        wake_all(round_);
        threads_.clear();  // joins
    }
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;

    int count() const { return static_cast<int>(threads_.size()); }

    // job(band, worker) for bands 0..bands-1 (at most kMostBands), worker
    // 0 being the caller and 1..count() the threads.
    void run(int bands, const std::function<void(int, int)>& job) {
        bands = std::clamp(bands, 1, kMostBands);
        const std::uint32_t round = round_.load(std::memory_order_relaxed) + 1;
        job_.store(&job, std::memory_order_relaxed);
        finished_.store(0, std::memory_order_relaxed);
        next_.store(pack(round, bands, 0), std::memory_order_release);
        round_.store(round, std::memory_order_release);
        wake_all(round_);
        work(round, 0);
        const auto spin_end = std::chrono::steady_clock::now() + kSpin;
        const auto all = static_cast<std::uint32_t>(bands);
        for (int i = 0; finished_.load(std::memory_order_acquire) != all; ++i) {
            if (i % 64 == 0 && std::chrono::steady_clock::now() >= spin_end) break;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        for (std::uint32_t f; (f = finished_.load(std::memory_order_acquire)) != all;) sleep_while(finished_, f);
        next_.store(pack(round, 0, 0), std::memory_order_relaxed);
    }

private:
    static constexpr int kMostBands = 0xFFFF;
    // A few bands' time: longer, the band's thread has lost its core and
    // the caller sleeps until it is back.
    static constexpr auto kSpin = std::chrono::microseconds(150);
    // The round, its band count and the next band to take in one word: a
    // thread that wakes after its round ended takes nothing from the next.
    static std::uint64_t pack(std::uint32_t round, int bands, int next) {
        return std::uint64_t(round) << 32 | std::uint64_t(bands) << 16 | std::uint64_t(next);
    }

    // Takes bands of `round` until none is left.
    void work(std::uint32_t round, int worker) {
        std::uint64_t v = next_.load(std::memory_order_acquire);
        for (;;) {
            const int bands = int(v >> 16 & 0xFFFF), band = int(v & 0xFFFF);
            if ((v >> 32) != round || band >= bands) return;
            if (!next_.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
            // The round cannot end before this band is done: its job lives.
            (*job_.load(std::memory_order_relaxed))(band, worker);
            if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 == static_cast<std::uint32_t>(bands))
                wake_all(finished_);
            v = next_.load(std::memory_order_acquire);
        }
    }

    void serve(int worker) {
        request_short_slices();
        // A round begun before this thread ran is the caller's to finish.
        // Seeing a round number, it sees a stop set before it.
        std::uint32_t seen = round_.load(std::memory_order_acquire);
        while (!stop_.load(std::memory_order_relaxed)) {
            sleep_while(round_, seen);
            seen = round_.load(std::memory_order_acquire);
            if (stop_.load(std::memory_order_relaxed)) return;
            work(seen, worker);
        }
    }

    std::atomic<const std::function<void(int, int)>*> job_{nullptr};
    std::atomic<std::uint64_t> next_{0};
    std::atomic<std::uint32_t> finished_{0};
    std::atomic<std::uint32_t> round_{0};
    std::atomic<bool> stop_{false};
    std::vector<platform::NamedThread> threads_;  // last: serve() uses the rest
};

PictureScaler::PictureScaler(int threads)
    : threads_(std::max(threads, 1)), in_(av_frame_alloc()), out_(av_frame_alloc()) {}

PictureScaler::~PictureScaler() {
    helpers_.reset();
    sws_freeContext(convert_);
    free_picture(&in_);
    av_frame_free(&out_);
}

void PictureScaler::drop_contexts() {
    sws_freeContext(convert_);
    convert_ = nullptr;
    filters_.reset();
    shown_ = {};
    out_w_ = out_h_ = 0;
}

bool PictureScaler::allocate_output(std::int32_t w, std::int32_t h) {
    if (!memory_) return allocate(out_, AV_PIX_FMT_BGRA, w, h);
    av_frame_unref(out_);
    int row = 0;
    std::uint8_t* data = memory_(w, h, row);
    if (!data || row < w * 4) return false;
    // The memory is the owner's: the reference frees nothing.
    out_->buf[0] = av_buffer_create(
        data, static_cast<std::size_t>(row) * static_cast<std::size_t>(h), [](void*, std::uint8_t*) {}, nullptr, 0);
    if (!out_->buf[0]) return false;
    out_->format = AV_PIX_FMT_BGRA;
    out_->width = w;
    out_->height = h;
    out_->data[0] = data;
    out_->linesize[0] = row;
    return true;
}

bool PictureScaler::scale(const AVFrame& frame, const PicturePlacement& p) {
    const std::int32_t in_w = p.shown.width(), in_h = p.shown.height();
    const std::int32_t out_w = p.scaled_width, out_h = p.scaled_height;
    if (in_w < 1 || in_h < 1 || out_w < 1 || out_h < 1 || !in_ || !out_) return false;
    if (!frame.buf[0] || !frame.data[0] || !frame.data[1] || !frame.data[2] || p.shown.left < 0 || p.shown.top < 0 ||
        p.shown.right > frame.width || p.shown.bottom > frame.height)
        return false;
    const bool resizes = in_w != out_w || in_h != out_h;
    if (p.shown != shown_ || out_w != out_w_ || out_h != out_h_ || (!resizes && !convert_) || (resizes && !filters_)) {
        drop_contexts();
        // A resize filters luma and chroma at every drawn pixel, as the
        // shader does, and converts each pixel once: chroma resized at half
        // size and then doubled would put a light seam at hard colour edges,
        // where luma has crossed the edge and chroma not yet. Bands of rows
        // go to helper threads.
        const bool split = out_h >= 2 * kBandRows && threads_ > 1;
        if (resizes) {
            if (split && !helpers_) helpers_ = std::make_unique<Helpers>(threads_ - 1);
            filters_ = std::make_unique<Filters>(p.shown, out_w, out_h, split ? helpers_->count() + 1 : 1);
        } else {
            convert_ =
                make_context(out_w, out_h, AV_PIX_FMT_YUV420P, AV_PIX_FMT_BGRA, out_w, out_h, SWS_POINT, threads_);
        }
        if ((!resizes && !convert_) || !allocate_output(out_w, out_h)) {
            drop_contexts();
            return false;
        }
        shown_ = p.shown, out_w_ = out_w, out_h_ = out_h;
    }
    if (filters_) {
        // Each worker has its own rows between the passes.
        const bool split = filters_->bands.size() > 1;
        const int bands = split ? (out_h + kBandRows - 1) / kBandRows : 1;
        const std::function<void(int, int)> band = [&](int i, int worker) {
            filters_->run(frame, out_h * i / bands, out_h * (i + 1) / bands, *out_,
                          filters_->bands[static_cast<std::size_t>(worker)]);
        };
        if (split) helpers_->run(bands, band);
        else band(0, 0);
        return true;
    }
    // The shown part as a frame of its own: the same buffers, moved planes.
    if (av_frame_ref(in_, &frame) < 0) return false;
    in_->format = AV_PIX_FMT_YUV420P;
    in_->color_range = AVCOL_RANGE_MPEG;
    in_->width = in_w;
    in_->height = in_h;
    const int x = p.shown.left, y = p.shown.top;
    in_->data[0] += static_cast<std::ptrdiff_t>(y) * in_->linesize[0] + x;
    in_->data[1] += static_cast<std::ptrdiff_t>(y / 2) * in_->linesize[1] + x / 2;
    in_->data[2] += static_cast<std::ptrdiff_t>(y / 2) * in_->linesize[2] + x / 2;
    const bool done = sws_scale_frame(convert_, out_, in_) >= 0;
    drop_picture(in_);
    return done;
}

}  // namespace pavoret::video
