// The converter changing rate and channels: every input type to every output
// width, remix by masks, block-size invariance, empty and one-frame blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "com/comptr.h"
#include "com/object.h"
#include "dsp_measure.h"
#include "media_test_util.h"
#include "medialib/audio_format.h"
#include "medialib/data_block.h"
#include "medialib/errors.h"
#include "medialib/format_converter.h"

using namespace mediatest;
using namespace dspmeasure;
using tavel::ComPtr;
namespace media = tavel::media;

namespace {

ComPtr<IFormatConverter> NewConverter(const Record& out, uint32_t mask = 0) {
    ComPtr<IFormatConverter> c;
    EXPECT_EQ(tavel::CreateComInstance<media::CFormatConverter>(nullptr, IID_IFormatConverter, c.PutVoid()), S_OK);
    ComPtr<IAudioFormat> f;
    EXPECT_EQ(tavel::CreateComInstance<media::CAudioFormat>(nullptr, IID_IAudioFormat, f.PutVoid()), S_OK);
    f->SetChannelMask(static_cast<LONG>(mask));
    EXPECT_EQ(f->SetWaveFormat(const_cast<BYTE*>(out.bytes)), S_OK);
    EXPECT_EQ(c->SetOutputFormat(f.Get()), S_OK);
    return c;
}

ComPtr<IDataBlock> NewBlock(const Record& r, const std::vector<BYTE>& bytes, uint32_t mask = 0) {
    ComPtr<IDataBlockWriter> w;
    EXPECT_EQ(tavel::CreateComInstance<media::CDataBlock>(nullptr, IID_IDataBlockWriter, w.PutVoid()), S_OK);
    EXPECT_EQ(w->SetWaveFormat(const_cast<BYTE*>(r.bytes)), S_OK);
    EXPECT_EQ(w->SetData(const_cast<BYTE*>(bytes.data()), static_cast<LONG>(bytes.size())), S_OK);
    if (mask) {
        ComPtr<IDataBlock> b;
        w.As(b);
        ComPtr<IUnknown> f;
        b->GetFormat(f.Put());
        ComPtr<IAudioFormat> af;
        f.As(af);
        af->SetChannelMask(static_cast<LONG>(mask));
    }
    ComPtr<IDataBlock> b;
    EXPECT_EQ(w.As(b), S_OK);
    return b;
}

// Feeds `bytes` in blocks of `frames` frames and gives all output bytes and the blocks' records.
std::vector<BYTE> Convert(IFormatConverter* c, const Record& in, const std::vector<BYTE>& bytes, size_t frames,
                          uint32_t mask = 0, std::vector<BYTE>* outRecord = nullptr) {
    const size_t align = Get16(in.bytes, 12);
    std::vector<BYTE> all;
    for (size_t at = 0; at < bytes.size(); at += frames * align) {
        const size_t n = std::min(frames * align, bytes.size() - at);
        EXPECT_EQ(c->ProcessInput(0, NewBlock(in, std::vector<BYTE>(bytes.begin() + at, bytes.begin() + at + n), mask)
                                          .Get()),
                  S_OK);
        for (;;) {
            ComPtr<IUnknown> u;
            EXPECT_EQ(c->GetOutput(u.Put()), S_OK);
            if (!u) break;
            ComPtr<IDataBlock> b;
            EXPECT_EQ(u.As(b), S_OK);
            BYTE* p = nullptr;
            LONG size = 0;
            b->GetBuffer(&p);
            b->GetSize(&size);
            EXPECT_GT(size, 0) << "no empty blocks are queued";
            all.insert(all.end(), p, p + size);
            if (outRecord) {
                ComPtr<IUnknown> f;
                b->GetFormat(f.Put());
                ComPtr<IAudioFormat> af;
                f.As(af);
                BYTE r[180] = {};
                af->GetWaveFormat(r, 0);
                outRecord->assign(r, r + 18 + Get16(r, 16));
            }
        }
    }
    return all;
}

// Any type's samples as doubles of full scale.
std::vector<double> Decode(SampleType t, const std::vector<BYTE>& bytes) {
    const size_t n = media::BytesPerSample(t);
    std::vector<double> out(bytes.size() / n);
    media::ConvertSamples(t, bytes.data(), SampleType::kFloat64, out.data(), out.size());
    return out;
}
std::vector<BYTE> Encode(SampleType t, const std::vector<double>& values) {
    std::vector<BYTE> out(values.size() * media::BytesPerSample(t));
    media::ConvertSamples(SampleType::kFloat64, values.data(), t, out.data(), values.size());
    return out;
}

const SampleType kTypes[] = {SampleType::kUInt8, SampleType::kInt16, SampleType::kInt24,
                             SampleType::kInt32, SampleType::kFloat32, SampleType::kFloat64};

// The channel of interleaved samples as floats.
std::vector<float> Channel(const std::vector<double>& x, size_t channels, size_t c) {
    std::vector<float> y(x.size() / channels);
    for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<float>(x[i * channels + c]);
    return y;
}

}  // namespace

// Every input type to every output width while the rate changes: a sine
// comes out at the right frequency and level, as clean as the narrower width allows.
TEST(MediaConverterDsp, EveryTypeToEveryWidthResampled) {
    const uint32_t inRate = 44100, outRate = 48000;
    for (SampleType from : kTypes) {
        for (SampleType to : kTypes) {
            SCOPED_TRACE(std::string(TypeName(from)) + " -> " + TypeName(to));
            std::vector<double> stereo;
            for (float v : Sine(1000.0, inRate, 8820, 0.5)) {
                stereo.push_back(v);
                stereo.push_back(-v);
            }
            const Record in = RecordFor(from, inRate, 2);
            ComPtr<IFormatConverter> c = NewConverter(RecordFor(to, outRate, 2));
            std::vector<BYTE> rec;
            const std::vector<BYTE> out = Convert(c.Get(), in, Encode(from, stereo), 4410, 0, &rec);
            const Record want = RecordFor(to, outRate, 2);
            EXPECT_EQ(rec, std::vector<BYTE>(want.bytes, want.bytes + 18));
            const std::vector<double> y = Decode(to, out);
            ASSERT_NEAR(y.size() / 2.0, 8820.0 * outRate / inRate, 2.0);
            const int bits = std::min(media::IsFloat(from) ? 25 : media::BitsOf(from),
                                      media::IsFloat(to) ? 25 : media::BitsOf(to));
            // Quantisation at the input and at the output bounds the SNR of a
            // half-scale sine: about 6 dB a bit, less 6 for the level and 3 for twice.
            const double wantSnr = std::min(6.02 * bits - 10.0, 115.0);
            for (size_t ch = 0; ch < 2; ++ch) {
                const std::vector<float> yc = Channel(y, 2, ch);
                const Fit fit = FitSine(yc, 400, yc.size() - 400, 1000.0, outRate);
                EXPECT_NEAR(fit.amplitude, 0.5, 0.5 * 0.01);
                EXPECT_GE(Db(fit.amplitude / std::sqrt(2.0) / fit.residualRms), wantSnr) << ch;
            }
        }
    }
}

// Same rate, other channels: the remix matrix applied sample by sample, and
// masks from the extensible record or the format object.
TEST(MediaConverterDsp, RemixThroughTheConverter) {
    const double k3 = std::sqrt(0.5);
    struct Case {
        const char* name;
        Record in;
        uint32_t inMask;  // given through the block's format object
        Record out;
        uint32_t outMask;
        std::vector<double> frame, expected;
    };
    const double s51 = 1.0 / (1.0 + 2 * k3);
    const Case cases[] = {
        {"mono to stereo", Plain(WAVE_FORMAT_PCM, 48000, 1, 16), 0, Plain(WAVE_FORMAT_PCM, 48000, 2, 16), 0,
         {0.25}, {0.25, 0.25}},
        {"stereo to mono", Plain(WAVE_FORMAT_IEEE_FLOAT, 48000, 2, 32), 0, Plain(WAVE_FORMAT_IEEE_FLOAT, 48000, 1, 32), 0,
         {0.5, -0.25}, {0.125}},
        {"5.1 extensible to stereo", Extensible(kPcm, 48000, 6, 24, 24, 0x3F), 0, Plain(WAVE_FORMAT_IEEE_FLOAT, 48000, 2, 32),
         0, {0.5, 0.25, 0.125, 0.9, -0.25, 0.5},
         {s51 * (0.5 + k3 * 0.125 - k3 * 0.25), s51 * (0.25 + k3 * 0.125 + k3 * 0.5)}},
        {"5.1 plain, mask from the object", Plain(WAVE_FORMAT_IEEE_FLOAT, 48000, 6, 32), 0x60F,
         Plain(WAVE_FORMAT_IEEE_FLOAT, 48000, 2, 32), 0x3, {1, 1, 1, 1, 1, 1}, {1, 1}},
        {"full-scale 5.1 does not clip", Plain(WAVE_FORMAT_IEEE_FLOAT, 48000, 6, 32), 0,
         Plain(WAVE_FORMAT_IEEE_FLOAT, 48000, 2, 32), 0, {-1, -1, -1, 1, -1, -1}, {-1, -1}},
        {"stereo into 5.1 output", Plain(WAVE_FORMAT_IEEE_FLOAT, 48000, 2, 32), 0,
         Extensible(kFloat, 48000, 6, 32, 32, 0x3F), 0x3F, {0.5, -0.5}, {0.5, -0.5, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SampleType inType = Get16(c.in.bytes, 14) == 24 ? SampleType::kInt24
                                  : Get16(c.in.bytes, 14) == 16 ? SampleType::kInt16
                                                                : SampleType::kFloat32;
        const SampleType outType = Get16(c.out.bytes, 14) == 16 ? SampleType::kInt16 : SampleType::kFloat32;
        std::vector<double> frames;
        for (int i = 0; i < 3; ++i) frames.insert(frames.end(), c.frame.begin(), c.frame.end());
        ComPtr<IFormatConverter> conv = NewConverter(c.out, c.outMask);
        const std::vector<double> y = Decode(outType, Convert(conv.Get(), c.in, Encode(inType, frames), 2, c.inMask));
        ASSERT_EQ(y.size(), 3 * c.expected.size());
        for (size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], c.expected[i % c.expected.size()], 1e-6) << i;
    }
}

// The output does not depend on how the input is cut into blocks, for every
// ratio and for remix with resampling; lengths follow the ratio.
TEST(MediaConverterDsp, BlockSizeInvariance) {
    struct Ratio {
        uint32_t in, out;
        uint16_t inChannels, outChannels;
    };
    for (const Ratio& r : {Ratio{8000, 44100, 1, 2}, Ratio{22050, 48000, 2, 2}, Ratio{44100, 48000, 2, 2},
                           Ratio{48000, 44100, 2, 2}, Ratio{96000, 44100, 6, 2}}) {
        SCOPED_TRACE(std::to_string(r.in) + "->" + std::to_string(r.out));
        const Record in = RecordFor(SampleType::kInt16, r.in, r.inChannels);
        const Record out = RecordFor(SampleType::kInt24, r.out, r.outChannels);
        const size_t frames = 44100 + 333;
        const std::vector<BYTE> bytes = Encode(SampleType::kInt16, [&] {
            std::vector<double> v(frames * r.inChannels);
            uint32_t s = 99;
            for (double& d : v) {
                s = s * 1664525u + 1013904223u;
                d = static_cast<int32_t>(s) / 4294967296.0;
            }
            return v;
        }());
        ComPtr<IFormatConverter> c = NewConverter(out);
        const std::vector<BYTE> whole = Convert(c.Get(), in, bytes, frames);
        EXPECT_NEAR(whole.size() / (3.0 * r.outChannels), static_cast<double>(frames) * r.out / r.in, 2.0);
        for (size_t block : {size_t{1}, size_t{17}, size_t{509}, size_t{44100}}) {
            if (block == 1 && r.in > 48000) continue;  // a second of single frames is slow and adds nothing
            ASSERT_EQ(c->Reset(), S_OK);
            EXPECT_EQ(Convert(c.Get(), in, bytes, block), whole) << block;
        }
    }
}

// Empty blocks queue nothing; a one-frame block going down queues nothing
// until enough input has come; Reset drops what the resampler held.
TEST(MediaConverterDsp, EmptyAndOneFrameBlocks) {
    const Record in = RecordFor(SampleType::kFloat32, 96000, 1);
    ComPtr<IFormatConverter> c = NewConverter(RecordFor(SampleType::kFloat32, 44100, 1));
    EXPECT_TRUE(Convert(c.Get(), in, {}, 1).empty());
    size_t outFrames = 0;
    for (int i = 0; i < 10; ++i) {
        outFrames += Convert(c.Get(), in, EncodeFloats({0.5f}), 1).size() / 4;
        EXPECT_NEAR(outFrames, (i + 1) * 44100.0 / 96000, 2.0);
    }
    // After Reset the same input gives the same output as from a fresh converter.
    const std::vector<BYTE> x = EncodeFloats(Sine(440, 96000, 2000, 0.5));
    ASSERT_EQ(c->Reset(), S_OK);
    const std::vector<BYTE> afterReset = Convert(c.Get(), in, x, 100);
    ComPtr<IFormatConverter> fresh = NewConverter(RecordFor(SampleType::kFloat32, 44100, 1));
    EXPECT_EQ(Convert(fresh.Get(), in, x, 100), afterReset);
    // A change of input rate starts a new stream.
    const std::vector<BYTE> at48 = Convert(c.Get(), RecordFor(SampleType::kFloat32, 48000, 1), x, 100);
    ComPtr<IFormatConverter> fresh48 = NewConverter(RecordFor(SampleType::kFloat32, 44100, 1));
    EXPECT_EQ(Convert(fresh48.Get(), RecordFor(SampleType::kFloat32, 48000, 1), x, 100), at48);
}

// Float beyond full scale clips at integer outputs after resampling too.
TEST(MediaConverterDsp, LoudFloatClipsAfterResampling) {
    const Record in = RecordFor(SampleType::kFloat64, 22050, 1);
    ComPtr<IFormatConverter> c = NewConverter(RecordFor(SampleType::kInt16, 48000, 2));
    std::vector<double> loud;
    for (float v : Sine(500.0, 22050, 4410, 4.0)) loud.push_back(v);
    const std::vector<int64_t> y = DecodeInts(SampleType::kInt16, Convert(c.Get(), in, Encode(SampleType::kFloat64, loud), 1000));
    ASSERT_FALSE(y.empty());
    EXPECT_EQ(*std::max_element(y.begin(), y.end()), 32767);
    EXPECT_EQ(*std::min_element(y.begin(), y.end()), -32768);
    // Clipped, not wrapped: no jump from one extreme to the other between neighbours.
    for (size_t i = 2; i < y.size(); i += 2) EXPECT_LT(std::llabs(y[i] - y[i - 2]), 20000) << i;
}
