// The format converter with blocks whose output would not fit in a data
// block: refused with E_INVALIDARG before anything is allocated or read, with
// nothing queued and the stream exactly where it was.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "com/comptr.h"
#include "com/object.h"
#include "hostile_support.h"
#include "media_test_util.h"
#include "support/process_counters.h"
#include "medialib/audio_format.h"
#include "medialib/format_converter.h"
#include "wav_builder.h"

using namespace mediatest;
using tavel::ComPtr;
namespace media = tavel::media;

namespace {

ComPtr<IFormatConverter> NewConverter() {
    ComPtr<IFormatConverter> c;
    EXPECT_EQ(tavel::CreateComInstance<media::CFormatConverter>(nullptr, IID_IFormatConverter, c.PutVoid()), S_OK);
    return c;
}

HRESULT SetOutput(IFormatConverter* c, const Record& record) {
    ComPtr<IAudioFormat> f;
    EXPECT_EQ(tavel::CreateComInstance<media::CAudioFormat>(nullptr, IID_IAudioFormat, f.PutVoid()), S_OK);
    Record copy = record;
    EXPECT_EQ(f->SetWaveFormat(copy.bytes), S_OK);
    return c->SetOutputFormat(f.Get());
}

// Pops every queued block; returns their total size in bytes and how many there were.
LONG DrainBytes(IFormatConverter* c, int* blocks) {
    LONG total = 0;
    *blocks = 0;
    for (;;) {
        IUnknown* out = nullptr;
        EXPECT_EQ(c->GetOutput(&out), S_OK);
        if (!out) return total;
        ComPtr<IUnknown> object;
        object.Attach(out);
        ComPtr<IDataBlock> block;
        EXPECT_EQ(object.As(block), S_OK);
        LONG size = 0;
        EXPECT_EQ(block->GetSize(&size), S_OK);
        total += size;
        ++*blocks;
    }
}

}  // namespace

// At 8 kHz mono 8-bit to 384 kHz every input byte makes 48 output frames:
// 90 MB make 4.3 G frames, more than 32 bits count; 800 KB to 8 channels of
// 64-bit float make 2.5 GB. A block before and after the refused one shows
// that the stream went on as if the refused block had never come.
TEST(MediaConverterLimits, OutputBeyondLongMaxIsRefusedAndNothingQueued) {
    const Record u8mono8k = Plain(WAVE_FORMAT_PCM, 8000, 1, 8);
    struct Case {
        const char* name;
        Record input;
        Record output;
        size_t hugeBytes;
    } const cases[] = {
        {"90 MB, 48 x the frames", u8mono8k, Plain(WAVE_FORMAT_PCM, 384000, 1, 8), 90000000},
        {"90 MB, 48 x the frames, 16-bit", u8mono8k, Plain(WAVE_FORMAT_PCM, 384000, 1, 16), 90000000},
        {"800 KB to 8 x 64-bit", u8mono8k, Plain(WAVE_FORMAT_IEEE_FLOAT, 384000, 8, 64), 800000},
        {"40 MB same rate to 8 x 64-bit", u8mono8k, Plain(WAVE_FORMAT_IEEE_FLOAT, 8000, 8, 64), 40000000},
        {"LONG_MAX bytes same format", u8mono8k, Plain(WAVE_FORMAT_PCM, 8000, 2, 8), 0x7FFFFFFF},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ComPtr<IFormatConverter> c = NewConverter();
        ASSERT_EQ(SetOutput(c.Get(), k.output), S_OK);
        const uint32_t inRate = Get32(k.input.bytes, 4), outRate = Get32(k.output.bytes, 4);
        const LONG outFrameBytes = Get16(k.output.bytes, 12);
        RecordFormat format(k.input);

        std::vector<BYTE> small(1000, 0x80);
        RawHostBlock before(static_cast<IAudioFormat*>(&format), small.data(), static_cast<LONG>(small.size()));
        ASSERT_EQ(c->ProcessInput(0, &before), S_OK);

        // The huge block is never touched: a size beyond what can be reserved is only claimed.
        GuardedBytes huge(k.hugeBytes <= 100000000 ? k.hugeBytes : 0);
        ASSERT_TRUE(huge.Ok());
        BYTE* hugeData = huge.Size() == k.hugeBytes ? huge.Data() : small.data();
        RawHostBlock refused(static_cast<IAudioFormat*>(&format), hugeData, static_cast<LONG>(k.hugeBytes));
        EXPECT_EQ(c->ProcessInput(0, &refused), E_INVALIDARG);
        EXPECT_EQ(refused.Refs(), 1) << "the refused block was kept";

        RawHostBlock after(static_cast<IAudioFormat*>(&format), small.data(), static_cast<LONG>(small.size()));
        ASSERT_EQ(c->ProcessInput(0, &after), S_OK);
        int blocks = 0;
        const LONG bytes = DrainBytes(c.Get(), &blocks);
        EXPECT_EQ(blocks, 2) << "the refused block queued output";
        // 2000 input frames in all: ceil(2000 x out / in) output frames.
        const uint64_t frames = (2000ull * outRate + inRate - 1) / inRate;
        EXPECT_EQ(bytes, static_cast<LONG>(frames * outFrameBytes));
    }
}

// A refused block of another rate does not end the stream in progress: the
// blocks around it convert exactly as if it had never come (a new stream
// would start the filter again from silence).
TEST(MediaConverterLimits, RefusedBlockOfAnotherFormatLeavesTheStream) {
    const Record output = Plain(WAVE_FORMAT_IEEE_FLOAT, 384000, 8, 64);
    const Record stream = Plain(WAVE_FORMAT_PCM, 44100, 2, 16);
    const Record other = Plain(WAVE_FORMAT_PCM, 8000, 1, 8);
    RecordFormat streamFormat(stream), otherFormat(other);
    std::vector<BYTE> first = Noise(4000, 1), second = Noise(4000, 2);

    auto run = [&](bool withRefused) {
        ComPtr<IFormatConverter> c = NewConverter();
        EXPECT_EQ(SetOutput(c.Get(), output), S_OK);
        RawHostBlock a(static_cast<IAudioFormat*>(&streamFormat), first.data(), static_cast<LONG>(first.size()));
        EXPECT_EQ(c->ProcessInput(0, &a), S_OK);
        if (withRefused) {
            GuardedBytes huge(800000);  // 800 KB at 8 kHz make 2.4 GB here
            RawHostBlock refused(static_cast<IAudioFormat*>(&otherFormat), huge.Data(), 800000);
            EXPECT_EQ(c->ProcessInput(0, &refused), E_INVALIDARG);
        }
        RawHostBlock b(static_cast<IAudioFormat*>(&streamFormat), second.data(), static_cast<LONG>(second.size()));
        EXPECT_EQ(c->ProcessInput(0, &b), S_OK);
        std::vector<BYTE> all;
        for (;;) {
            IUnknown* out = nullptr;
            EXPECT_EQ(c->GetOutput(&out), S_OK);
            if (!out) return all;
            ComPtr<IUnknown> object;
            object.Attach(out);
            ComPtr<IDataBlock> block;
            EXPECT_EQ(object.As(block), S_OK);
            BYTE* bytes = nullptr;
            LONG size = 0;
            block->GetBuffer(&bytes);
            block->GetSize(&size);
            all.insert(all.end(), bytes, bytes + size);
        }
    };
    const std::vector<BYTE> expected = run(false);
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(run(true) == expected) << "the refused block restarted the stream";
}

// The converter's working memory does not grow with the block: after a 10 MB
// block has been converted and its output released, what the converter still
// holds (committed private memory, summed over the process's regions) is no
// more than after a small block of the same stream, within a fixed bound.
TEST(MediaConverterLimits, ScratchStaysBoundedAfterALargeBlock) {
    struct Case {
        const char* name;
        Record input;
        Record output;
    } const cases[] = {
        {"44.1 kHz 16-bit stereo to 48 kHz float", Plain(WAVE_FORMAT_PCM, 44100, 2, 16),
         Plain(WAVE_FORMAT_IEEE_FLOAT, 48000, 2, 32)},
        {"48 kHz float stereo to 44.1 kHz 16-bit", Plain(WAVE_FORMAT_IEEE_FLOAT, 48000, 2, 32),
         Plain(WAVE_FORMAT_PCM, 44100, 2, 16)},
        {"22.05 kHz 16-bit mono to 48 kHz 24-bit stereo", Plain(WAVE_FORMAT_PCM, 22050, 1, 16),
         Plain(WAVE_FORMAT_PCM, 48000, 2, 24)},
        {"same rate, remixed: 6 x 16-bit to stereo float", Plain(WAVE_FORMAT_PCM, 48000, 6, 16),
         Plain(WAVE_FORMAT_IEEE_FLOAT, 48000, 2, 32)},
    };
    constexpr size_t kLargeBytes = 10 << 20;
    constexpr size_t kBoundBytes = 1 << 20;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ComPtr<IFormatConverter> c = NewConverter();
        ASSERT_EQ(SetOutput(c.Get(), k.output), S_OK);
        RecordFormat format(k.input);
        const size_t inFrameBytes = Get16(k.input.bytes, 12);
        int blocks = 0;

        std::vector<BYTE> small = Noise(inFrameBytes * 1000, 3);
        RawHostBlock first(static_cast<IAudioFormat*>(&format), small.data(), static_cast<LONG>(small.size()));
        ASSERT_EQ(c->ProcessInput(0, &first), S_OK);
        DrainBytes(c.Get(), &blocks);
        const size_t before = static_cast<size_t>(tavel_test::CountPrivateBytes());

        // A whole number of frames and one byte more: a frame left held for the next block.
        std::vector<BYTE> large = Noise(kLargeBytes / inFrameBytes * inFrameBytes + 1, 4);
        {
            RawHostBlock block(static_cast<IAudioFormat*>(&format), large.data(), static_cast<LONG>(large.size()));
            ASSERT_EQ(c->ProcessInput(0, &block), S_OK);
        }
        const LONG outBytes = DrainBytes(c.Get(), &blocks);
        EXPECT_EQ(blocks, 1);
        EXPECT_GT(static_cast<size_t>(outBytes), large.size() / inFrameBytes * Get16(k.output.bytes, 12) / 2);
        large = std::vector<BYTE>();
        const size_t after = static_cast<size_t>(tavel_test::CountPrivateBytes());
        const double grownMb = (after > before ? after - before : 0) / 1048576.0;
        std::printf("%-48s %.2f MB more committed after the large block\n", k.name, grownMb);
        EXPECT_LE(after, before + kBoundBytes) << grownMb << " MB stayed committed";
    }
}

// Starting a stream costs little memory whatever the rate pair: a fresh
// converter that has converted its first block of an awkward pair (thousands
// of taps, or tens of thousands of phases) holds less than 2 MB more than
// before it was made.
TEST(MediaConverterLimits, StreamStartOfAwkwardPairsStaysSmall) {
    const uint32_t pairs[][2] = {{383999, 8000}, {355939, 8000}, {384000, 8001}, {44101, 48000},
                                 {8000, 383999}, {192000, 44100}, {192000, 44101}, {98230, 40930}};
    constexpr size_t kBoundBytes = 2 << 20;
    for (const auto& pair : pairs) {
        SCOPED_TRACE(std::to_string(pair[0]) + " -> " + std::to_string(pair[1]));
        const Record input = Plain(WAVE_FORMAT_IEEE_FLOAT, pair[0], 2, 32);
        RecordFormat format(input);
        std::vector<BYTE> bytes(pair[0] / 100 * 8, 0);
        const size_t before = static_cast<size_t>(tavel_test::CountPrivateBytes());
        {
            ComPtr<IFormatConverter> c = NewConverter();
            ASSERT_EQ(SetOutput(c.Get(), Plain(WAVE_FORMAT_PCM, pair[1], 2, 16)), S_OK);
            RawHostBlock block(static_cast<IAudioFormat*>(&format), bytes.data(), static_cast<LONG>(bytes.size()));
            ASSERT_EQ(c->ProcessInput(0, &block), S_OK);
            int blocks = 0;
            DrainBytes(c.Get(), &blocks);
            const size_t held = static_cast<size_t>(tavel_test::CountPrivateBytes());
            const double mb = (held > before ? held - before : 0) / 1048576.0;
            std::printf("%6u -> %6u Hz: %.2f MB held by a started stream\n", pair[0], pair[1], mb);
            EXPECT_LE(held, before + kBoundBytes) << mb << " MB";
        }
    }
}
