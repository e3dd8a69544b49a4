// The format converter with blocks whose output would not fit in a data
// block: refused with E_INVALIDARG before anything is allocated or read, with
// nothing queued and the stream exactly where it was.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "com/comptr.h"
#include "com/object.h"
#include "hostile_support.h"
#include "media_test_util.h"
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
