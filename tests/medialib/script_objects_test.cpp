// The script interfaces of the audio format object and the data block,
// called early-bound in-process (the late-bound path is in the server tests).
#include <gtest/gtest.h>

#include "media_interfaces.h"

#include <oleauto.h>

#include <cmath>
#include <string>

#include "com/comptr.h"
#include "com/object.h"
#include "media_test_util.h"
#include "medialib/audio_format.h"
#include "medialib/data_block.h"
#include "medialib/errors.h"

using namespace mediatest;
using tavel::ComPtr;
namespace media = tavel::media;

namespace {

// Checks setters, getters and refusals of the two script objects by looking at the wave format
// record behind them. NewFormat and NewBlock hand each test a fresh object in its default state.
// The tests change it through the script interface, then RecordOf reads the record back through
// IAudioFormat. Bytes cuts the expected record to the same length, so one comparison covers the
// whole record.
ComPtr<IScriptAudioFormat> NewFormat() {
    ComPtr<IScriptAudioFormat> f;
    EXPECT_EQ(tavel::CreateComInstance<media::CAudioFormat>(nullptr, IID_IScriptAudioFormat, f.PutVoid()), S_OK);
    return f;
}
ComPtr<IScriptDataBlock> NewBlock() {
    ComPtr<IScriptDataBlock> b;
    EXPECT_EQ(tavel::CreateComInstance<media::CDataBlock>(nullptr, IID_IScriptDataBlock, b.PutVoid()), S_OK);
    return b;
}
// The record's length is 18 plus the 16-bit count at offset 16, so an extension takes part in the
// comparison: a count of 0 gives 18 bytes, a count of 22 gives 40.
std::vector<BYTE> RecordOf(IUnknown* object) {
    ComPtr<IAudioFormat> f;
    EXPECT_EQ(object->QueryInterface(IID_IAudioFormat, f.PutVoid()), S_OK);
    BYTE r[180] = {};
    EXPECT_EQ(f->GetWaveFormat(r, 0), S_OK);
    return std::vector<BYTE>(r, r + 18 + Get16(r, 16));
}
std::vector<BYTE> Bytes(const Record& r) { return std::vector<BYTE>(r.bytes, r.bytes + 18 + Get16(r.bytes, 16)); }
// Takes the getter as a member pointer, so one helper serves every LONG property. The odd start
// value makes a getter that returns S_OK without writing show up as a wrong number.
LONG Get(IScriptAudioFormat* f, HRESULT (STDMETHODCALLTYPE IScriptAudioFormat::*getter)(LONG*)) {
    LONG v = 0x0badf00d;
    EXPECT_EQ((f->*getter)(&v), S_OK);
    return v;
}

}  // namespace

// Setting fields one by one builds the record a host would have written.
TEST(MediaScriptFormat, FieldsBuildTheRecord) {
    ComPtr<IScriptAudioFormat> f = NewFormat();
    EXPECT_EQ(Get(f.Get(), &IScriptAudioFormat::get_FormatTag), WAVE_FORMAT_PCM);
    EXPECT_EQ(Get(f.Get(), &IScriptAudioFormat::get_BlockAlign), 4);
    EXPECT_EQ(Get(f.Get(), &IScriptAudioFormat::get_BytesPerSecond), 176400);

    ASSERT_EQ(f->put_SampleRate(96000), S_OK);
    ASSERT_EQ(f->put_Channels(6), S_OK);
    ASSERT_EQ(f->put_BitsPerSample(24), S_OK);
    // Nothing sets the block size or byte rate, yet the whole record is compared, so the setters
    // must recompute both: 6 channels of 3 bytes make 18 bytes a frame, and 96000 of those make
    // 1728000 bytes a second.
    EXPECT_EQ(RecordOf(f.Get()), Bytes(Plain(WAVE_FORMAT_PCM, 96000, 6, 24)));
    EXPECT_EQ(Get(f.Get(), &IScriptAudioFormat::get_ValidBitsPerSample), 24);

    // A plain record has no room for a mask, so the object must remember it until the next line
    // makes the record extensible.
    ASSERT_EQ(f->put_ChannelMask(0x3F), S_OK);
    ASSERT_EQ(f->put_FormatTag(WAVE_FORMAT_EXTENSIBLE), S_OK);
    EXPECT_EQ(RecordOf(f.Get()), Bytes(Extensible(kPcm, 96000, 6, 24, 24, 0x3F)));
    // In an extensible record the valid bits follow the container size: 24 in 24 becomes 32 in 32.
    ASSERT_EQ(f->put_BitsPerSample(32), S_OK);
    EXPECT_EQ(RecordOf(f.Get()), Bytes(Extensible(kPcm, 96000, 6, 32, 32, 0x3F)));
    ASSERT_EQ(f->put_ChannelMask(0x33), S_OK);
    EXPECT_EQ(RecordOf(f.Get()), Bytes(Extensible(kPcm, 96000, 6, 32, 32, 0x33)));

    // Back to a plain float record: the extension goes, the mask stays with the object.
    ASSERT_EQ(f->put_FormatTag(WAVE_FORMAT_IEEE_FLOAT), S_OK);
    EXPECT_EQ(RecordOf(f.Get()), Bytes(Plain(WAVE_FORMAT_IEEE_FLOAT, 96000, 6, 32)));
    EXPECT_EQ(Get(f.Get(), &IScriptAudioFormat::get_ChannelMask), 0x33);
    ASSERT_EQ(f->put_FormatTag(WAVE_FORMAT_EXTENSIBLE), S_OK);
    // The subformat is taken from the tag the record had before, float here where the first switch
    // gave PCM, and the remembered mask comes back.
    EXPECT_EQ(RecordOf(f.Get()), Bytes(Extensible(kFloat, 96000, 6, 32, 32, 0x33)));

    BSTR text = reinterpret_cast<BSTR>(0xdeadbeef);
    ASSERT_EQ(f->get_Description(&text), S_OK);
    EXPECT_EQ(std::wstring(text), L"96000 Hz, 6 channels, 32-bit float (extensible), mask 0x33");
    ::SysFreeString(text);
}

TEST(MediaScriptFormat, OutOfRangeValuesChangeNothing) {
    ComPtr<IScriptAudioFormat> f = NewFormat();
    const std::vector<BYTE> before = RecordOf(f.Get());
    EXPECT_EQ(f->put_SampleRate(0), E_INVALIDARG);
    EXPECT_EQ(f->put_SampleRate(-44100), E_INVALIDARG);
    EXPECT_EQ(f->put_Channels(0), E_INVALIDARG);
    // 65536 would wrap to 0 in the record's 16-bit channel field, and 0x10000 would do the same to
    // the tag below.
    EXPECT_EQ(f->put_Channels(65536), E_INVALIDARG);
    EXPECT_EQ(f->put_BitsPerSample(0), E_INVALIDARG);
    EXPECT_EQ(f->put_FormatTag(0), E_INVALIDARG);
    EXPECT_EQ(f->put_FormatTag(0x10000), E_INVALIDARG);
    EXPECT_EQ(RecordOf(f.Get()), before);
    // Only PCM and float can be made extensible.
    ASSERT_EQ(f->put_FormatTag(WAVE_FORMAT_ADPCM), S_OK);
    EXPECT_EQ(f->put_FormatTag(WAVE_FORMAT_EXTENSIBLE), E_INVALIDARG);
    EXPECT_EQ(Get(f.Get(), &IScriptAudioFormat::get_FormatTag), WAVE_FORMAT_ADPCM);
    for (auto getter : {&IScriptAudioFormat::get_FormatTag, &IScriptAudioFormat::get_SampleRate,
                        &IScriptAudioFormat::get_Channels, &IScriptAudioFormat::get_BitsPerSample,
                        &IScriptAudioFormat::get_ChannelMask, &IScriptAudioFormat::get_ValidBitsPerSample,
                        &IScriptAudioFormat::get_BlockAlign, &IScriptAudioFormat::get_BytesPerSecond})
        EXPECT_EQ((f.Get()->*getter)(nullptr), E_POINTER);
    EXPECT_EQ(f->get_Description(nullptr), E_POINTER);
}

// A block a script fills: format set from another object, sized, samples written and read.
TEST(MediaScriptBlock, FillAndInspect) {
    struct Case {
        const char* name;
        Record record;
        double in, out;  // a value written and what reads back
    };
    // Expected values follow from the integer scale. For 8 bits the top code is 127 steps of
    // 1/128, so 1.5 reads back as 127/128. For 16 bits, 1.01/65536 is 0.505 steps of 1/32768 and
    // rounds up to one step, and -3.0 stops at -1.0. Float samples keep values beyond 1.
    const Case cases[] = {
        {"u8", Plain(WAVE_FORMAT_PCM, 8000, 1, 8), 0.5, 0.5},
        {"u8 clipped", Plain(WAVE_FORMAT_PCM, 8000, 1, 8), 1.5, 127.0 / 128},
        {"s16", Plain(WAVE_FORMAT_PCM, 44100, 2, 16), -0.25, -0.25},
        {"s16 rounded", Plain(WAVE_FORMAT_PCM, 44100, 2, 16), 1.0 / 65536 * 1.01, 1.0 / 32768},
        {"s16 clipped low", Plain(WAVE_FORMAT_PCM, 44100, 2, 16), -3.0, -1.0},
        {"s24 5.1", Plain(WAVE_FORMAT_PCM, 48000, 6, 24), 0.125, 0.125},
        {"s32", Plain(WAVE_FORMAT_PCM, 48000, 2, 32), 0.3, std::round(0.3 * 2147483648.0) / 2147483648.0},
        {"f32 not clipped", Plain(WAVE_FORMAT_IEEE_FLOAT, 48000, 2, 32), 1.5, 1.5},
        {"f64", Plain(WAVE_FORMAT_IEEE_FLOAT, 48000, 2, 64), 0.1, 0.1},
        {"ext 20 in 24", Extensible(kPcm, 48000, 2, 24, 20, 3), 0.5, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComPtr<IScriptDataBlock> b = NewBlock();
        ComPtr<IAudioFormat> source;
        ASSERT_EQ(tavel::CreateComInstance<media::CAudioFormat>(nullptr, IID_IAudioFormat, source.PutVoid()), S_OK);
        ASSERT_EQ(source->SetWaveFormat(const_cast<BYTE*>(c.record.bytes)), S_OK);
        ASSERT_EQ(b->putref_Format(source.Get()), S_OK);
        ComPtr<IUnknown> own;
        ASSERT_EQ(b->get_Format(own.Put()), S_OK);
        EXPECT_NE(own.Get(), static_cast<IUnknown*>(source.Get())) << "the record is copied, not the object";
        EXPECT_EQ(RecordOf(own.Get()), Bytes(c.record));

        const LONG align = Get16(c.record.bytes, 12), channels = Get16(c.record.bytes, 2);
        ASSERT_EQ(b->Resize(5), S_OK);
        LONG v = -1;
        EXPECT_EQ(b->get_Size(&v), S_OK);
        EXPECT_EQ(v, 5 * align);
        EXPECT_EQ(b->get_Frames(&v), S_OK);
        EXPECT_EQ(v, 5);
        DOUBLE d = -9;
        EXPECT_EQ(b->GetSample(4, channels - 1, &d), S_OK);
        EXPECT_EQ(d, 0.0) << "new frames are silent";
        ASSERT_EQ(b->SetSample(3, channels - 1, c.in), S_OK);
        EXPECT_EQ(b->GetSample(3, channels - 1, &d), S_OK);
        EXPECT_DOUBLE_EQ(d, c.out);
        EXPECT_EQ(b->GetSample(3, 0, &d), S_OK);
        // In a mono block channel 0 is the one just written, so only a block with more channels
        // can show that its neighbour stayed silent.
        if (channels > 1) {
            EXPECT_EQ(d, 0.0);
        }
        // Growing keeps what was there; shrinking cuts.
        ASSERT_EQ(b->Resize(9), S_OK);
        EXPECT_EQ(b->GetSample(3, channels - 1, &d), S_OK);
        EXPECT_DOUBLE_EQ(d, c.out);
        ASSERT_EQ(b->Resize(3), S_OK);
        // Three frames leave indexes 0 to 2. The failed read must also clear d, which still holds
        // the value from the read before.
        EXPECT_EQ(b->GetSample(3, 0, &d), E_INVALIDARG);
        EXPECT_EQ(d, 0.0);
    }
}

TEST(MediaScriptBlock, CallErrors) {
    ComPtr<IScriptDataBlock> b = NewBlock();
    ASSERT_EQ(b->Resize(2), S_OK);
    DOUBLE d = -9;
    EXPECT_EQ(b->GetSample(2, 0, &d), E_INVALIDARG);
    EXPECT_EQ(b->GetSample(-1, 0, &d), E_INVALIDARG);
    EXPECT_EQ(b->GetSample(0, 2, &d), E_INVALIDARG);
    EXPECT_EQ(b->GetSample(0, -1, &d), E_INVALIDARG);
    EXPECT_EQ(b->SetSample(0, 2, 0.5), E_INVALIDARG);
    EXPECT_EQ(b->GetSample(0, 0, nullptr), E_POINTER);
    EXPECT_EQ(b->Resize(-1), E_INVALIDARG);
    // At 4 bytes a frame the size would not fit in the LONG that get_Size returns.
    EXPECT_EQ(b->Resize(0x7FFFFFFF), E_INVALIDARG);  // 8 GB
    EXPECT_EQ(b->put_Format(nullptr), E_POINTER);
    ComPtr<IScriptDataBlock> other = NewBlock();
    EXPECT_EQ(b->put_Format(other.Get()), E_NOINTERFACE) << "a data block is no format object";
    LONG v = -1;
    EXPECT_EQ(b->get_Size(&v), S_OK);
    EXPECT_EQ(v, 8);

    // A format whose samples are not numbers the library reads.
    ComPtr<IUnknown> own;
    ASSERT_EQ(b->get_Format(own.Put()), S_OK);
    ComPtr<IScriptAudioFormat> f;
    ASSERT_EQ(own.As(f), S_OK);
    // The object from get_Format is the block's own, so a change made through it applies to the
    // next GetSample.
    ASSERT_EQ(f->put_BitsPerSample(12), S_OK);
    EXPECT_EQ(b->GetSample(0, 0, &d), media::kHrFormatUnsupported);
    IErrorInfo* info = nullptr;
    // GetErrorInfo hands over the thread's error object and clears it, so it can be fetched once
    // and must be released here.
    ASSERT_EQ(::GetErrorInfo(0, &info), S_OK);
    BSTR source = nullptr;
    info->GetSource(&source);
    EXPECT_EQ(std::wstring(source), L"tavelmedia.DataBlock.1");
    ::SysFreeString(source);
    info->Release();
    own.Reset();
    f.Reset();
    other.Reset();
    // Detach gives up the pointer without releasing it, so the explicit Release returns the
    // remaining count; 0 means no call above, failed or not, kept a reference to the block.
    EXPECT_EQ(b.Detach()->Release(), 0u);
}
