// The audio format object, created in-process from the library's classes.
#include <gtest/gtest.h>

#include <cstring>

#include "com/comptr.h"
#include "com/object.h"
#include "media_test_util.h"
#include "medialib/audio_format.h"
#include "medialib/errors.h"
#include "tavelmedia.h"

using namespace mediatest;
using tavel::ComPtr;

namespace {

// Exercises the audio format object through its COM interfaces: its initial state, storing and
// returning wave format records, the channel mask, argument checks, identity and reference counts.
// Tests build their own object with NewFormat, so no state passes between them. A record goes in
// through SetWaveFormat and is observed in two ways that have to agree: as four numbers through
// Read and as raw bytes through ReadRecord. Recognisable filler in the output variables and
// buffers tells a value that was stored from one that was never written.
ComPtr<IAudioFormat> NewFormat() {
    ComPtr<IAudioFormat> format;
    EXPECT_EQ(tavel::CreateComInstance<tavel::media::CAudioFormat>(nullptr, IID_IAudioFormat, format.PutVoid()), S_OK);
    return format;
}

struct Numbers {
    LONG rate, channels, bits, mask;
};

Numbers Read(IAudioFormat* f) {
    // Filled with an unlikely number so that a getter returning S_OK without storing anything
    // fails the comparison. Zeros would hide that, since 0 is an expected result in several tests.
    Numbers n = {0x0badf00d, 0x0badf00d, 0x0badf00d, 0x0badf00d};
    EXPECT_EQ(f->GetSampleRate(&n.rate), S_OK);
    EXPECT_EQ(f->GetChannels(&n.channels), S_OK);
    EXPECT_EQ(f->GetBitsPerSample(&n.bits), S_OK);
    EXPECT_EQ(f->GetChannelMask(&n.mask), S_OK);
    return n;
}

// Reads the record into a 200-byte area pre-filled with 0xCD; returns the area.
std::vector<BYTE> ReadRecord(IAudioFormat* f) {
    // The area is 20 bytes larger than the 180-byte maximum record, so a write slightly past the
    // end lands in the filler and is noticed instead of corrupting memory.
    std::vector<BYTE> area(200, 0xCD);
    EXPECT_EQ(f->GetWaveFormat(area.data(), 0), S_OK);
    return area;
}

}  // namespace

TEST(MediaAudioFormat, FreshObjectIsStereo16At44100WithoutMask) {
    ComPtr<IAudioFormat> f = NewFormat();
    const Numbers n = Read(f.Get());
    EXPECT_EQ(n.rate, 44100);
    EXPECT_EQ(n.channels, 2);
    EXPECT_EQ(n.bits, 16);
    EXPECT_EQ(n.mask, 0);
    const std::vector<BYTE> area = ReadRecord(f.Get());
    const Record expected = Plain(WAVE_FORMAT_PCM, 44100, 2, 16);
    // 18 bytes is the fixed header including its extra-size field at offset 16. That field is 0
    // for this format, so nothing may follow it.
    EXPECT_EQ(std::memcmp(area.data(), expected.bytes, 18), 0);
    for (size_t i = 18; i < area.size(); ++i) ASSERT_EQ(area[i], 0xCD) << "byte " << i << " written";
    // Detach gives up the pointer without releasing it, so this Release is the last one and its
    // result can be checked. A count of 0 shows that no earlier call kept a reference.
    EXPECT_EQ(f.Detach()->Release(), 0u);
}

struct RoundTripCase {
    const char* name;
    Record record;
    LONG maskBefore;  // given to SetChannelMask before SetWaveFormat
    Numbers expected;
};

TEST(MediaAudioFormat, GettersGiveBackWhatTheSettersGave) {
    Record odd = Plain(WAVE_FORMAT_PCM, 0, 0, 0);  // described, not judged
    // Offset 12 holds the block alignment. 7 does not follow from zero channels and zero bits, so
    // a setter that recalculated the field would fail the byte comparison.
    Put16(odd.bytes, 12, 7);
    // The last case takes the numbers to their limits: the largest positive LONG as rate, 65535
    // channels, and 65528 bits, the largest multiple of 8 in 16 bits. A 16-bit field widened with
    // its sign would come back negative.
    const RoundTripCase cases[] = {
        {"mono pcm keeps the mask given", Plain(WAVE_FORMAT_PCM, 8000, 1, 8), 0x3, {8000, 1, 8, 0x3}},
        {"extensible takes its own mask", Extensible(kPcm, 48000, 6, 24, 24, 0x3F), 0x3, {48000, 6, 24, 0x3F}},
        {"extensible with mask 0", Extensible(kPcm, 44100, 9, 16, 16, 0), 0x7, {44100, 9, 16, 0}},
        {"float", Plain(WAVE_FORMAT_IEEE_FLOAT, 96000, 2, 32), 0x4, {96000, 2, 32, 0x4}},
        {"odd values stored as given", odd, 0, {0, 0, 0, 0}},
        {"large rate", Plain(WAVE_FORMAT_PCM, 0x7FFFFFFF, 65535, 65535 & ~7), 0, {0x7FFFFFFF, 65535, 65528, 0}},
    };
    for (const RoundTripCase& c : cases) {
        SCOPED_TRACE(c.name);
        ComPtr<IAudioFormat> f = NewFormat();
        // SetWaveFormat takes a non-const pointer, so it gets a copy and the comparison below uses
        // the untouched case record.
        Record given = c.record;
        // The mask has to be set first to show what the record does to it: a plain record leaves
        // 0x3 in place, while an extensible one replaces it, even with 0.
        ASSERT_EQ(f->SetChannelMask(c.maskBefore), S_OK);
        ASSERT_EQ(f->SetWaveFormat(given.bytes), S_OK);
        const Numbers n = Read(f.Get());
        EXPECT_EQ(n.rate, c.expected.rate);
        EXPECT_EQ(n.channels, c.expected.channels);
        EXPECT_EQ(n.bits, c.expected.bits);
        EXPECT_EQ(n.mask, c.expected.mask);
        const std::vector<BYTE> area = ReadRecord(f.Get());
        // The record's length is the header plus the extra size it states: 18 for a plain record,
        // 40 for an extensible one with 22 extra bytes.
        const size_t meaningful = 18 + Get16(c.record.bytes, 16);
        EXPECT_EQ(std::memcmp(area.data(), c.record.bytes, meaningful), 0);
        for (size_t i = meaningful; i < area.size(); ++i) ASSERT_EQ(area[i], 0xCD) << "byte " << i << " written";
    }
}

// SetChannelMask reaches the record of an extensible format, so the record and
// the mask getter never disagree; a plain record has no mask field to change.
TEST(MediaAudioFormat, ChannelMaskFollowsIntoExtensibleRecord) {
    ComPtr<IAudioFormat> f = NewFormat();
    Record ext = Extensible(kPcm, 48000, 2, 16, 16, 0x3);
    ASSERT_EQ(f->SetWaveFormat(ext.bytes), S_OK);
    ASSERT_EQ(f->SetChannelMask(0x4), S_OK);
    EXPECT_EQ(Read(f.Get()).mask, 0x4);
    std::vector<BYTE> area = ReadRecord(f.Get());
    // In an extensible record the mask starts at offset 20, after the 18-byte header and the
    // 2-byte valid-bits field.
    EXPECT_EQ(Get32(area.data(), 20), 0x4u);

    Record plain = Plain(WAVE_FORMAT_PCM, 48000, 1, 16);
    // The same object goes from extensible to plain, so the check of byte 18 below also shows that
    // nothing of the longer record is still given out.
    ASSERT_EQ(f->SetWaveFormat(plain.bytes), S_OK);
    ASSERT_EQ(f->SetChannelMask(0x63F), S_OK);
    EXPECT_EQ(Read(f.Get()).mask, 0x63F);
    area = ReadRecord(f.Get());
    EXPECT_EQ(std::memcmp(area.data(), plain.bytes, 18), 0);
    EXPECT_EQ(area[18], 0xCD);
}

// The largest record is 180 bytes; GetWaveFormat never writes behind it, and
// a record that claims more is refused and changes nothing.
TEST(MediaAudioFormat, RecordNeverExceeds180Bytes) {
    ComPtr<IAudioFormat> f = NewFormat();
    Record full = Extensible(kPcm, 44100, 2, 16, 16, 0x3);
    // 18 + 162 = 180, exactly the limit, which must still be accepted.
    Put16(full.bytes, 16, 162);
    // Each extra byte holds its own index, so a tail that is cut short or shifted cannot compare
    // equal.
    for (size_t i = 40; i < 180; ++i) full.bytes[i] = static_cast<BYTE>(i);
    ASSERT_EQ(f->SetWaveFormat(full.bytes), S_OK);
    std::vector<BYTE> area = ReadRecord(f.Get());
    EXPECT_EQ(std::memcmp(area.data(), full.bytes, 180), 0);
    for (size_t i = 180; i < area.size(); ++i) ASSERT_EQ(area[i], 0xCD) << "byte " << i << " written";

    // The buffer really holds the 181 bytes the record will claim, so reading all of them would
    // stay inside it.
    BYTE tooLong[200];
    std::memcpy(tooLong, Plain(WAVE_FORMAT_PCM, 8000, 1, 8).bytes, 18);
    std::memset(tooLong + 18, 0x11, sizeof tooLong - 18);
    // 18 + 163 = 181, one byte over the limit.
    Put16(tooLong, 16, 163);
    EXPECT_EQ(f->SetWaveFormat(tooLong), tavel::media::kHrFormatMalformed);
    // Compares all 200 bytes, filler included, so both the old record and its old length must have
    // survived.
    EXPECT_EQ(ReadRecord(f.Get()), area) << "a refused record changed the object";
    EXPECT_EQ(Read(f.Get()).rate, 44100);
}

TEST(MediaAudioFormat, ArgumentChecks) {
    ComPtr<IAudioFormat> f = NewFormat();
    EXPECT_EQ(f->GetObject(nullptr), E_POINTER);
    EXPECT_EQ(f->GetWaveFormat(nullptr, 0), E_POINTER);
    EXPECT_EQ(f->SetWaveFormat(nullptr), E_POINTER);
    EXPECT_EQ(f->GetChannels(nullptr), E_POINTER);
    EXPECT_EQ(f->GetSampleRate(nullptr), E_POINTER);
    EXPECT_EQ(f->GetBitsPerSample(nullptr), E_POINTER);
    EXPECT_EQ(f->GetChannelMask(nullptr), E_POINTER);
    std::vector<BYTE> area(200, 0xCD);
    // The buffer is valid here, so the nonzero second argument alone causes the refusal, and the
    // next check shows that the refusal wrote nothing.
    EXPECT_EQ(f->GetWaveFormat(area.data(), 1), E_INVALIDARG);
    EXPECT_EQ(area, std::vector<BYTE>(200, 0xCD));
}

TEST(MediaAudioFormat, GetObjectGivesOwnIdentityWithAReference) {
    ComPtr<IAudioFormat> f = NewFormat();
    // Starts as a non-null junk pointer, so the identity comparison passes only if GetObject
    // stored its result.
    IUnknown* object = reinterpret_cast<IUnknown*>(0xdeadbeef);
    ASSERT_EQ(f->GetObject(&object), S_OK);
    ComPtr<IUnknown> identity;
    ASSERT_EQ(f->QueryInterface(IID_IUnknown, identity.PutVoid()), S_OK);
    EXPECT_EQ(object, identity.Get());
    // Must go before the count is checked: with this reference still held, the Release below would
    // return 2 instead of 1.
    identity.Reset();
    EXPECT_EQ(object->Release(), 1u);  // the reference GetObject added, leaving ours
    EXPECT_EQ(f.Detach()->Release(), 0u);
}

TEST(MediaAudioFormat, QueryInterfaceSet) {
    ComPtr<IAudioFormat> f = NewFormat();
    ComPtr<IAudioFormatInfo> info;
    EXPECT_EQ(f.As(info), S_OK);
    ComPtr<IUnknown> u1, u2;
    EXPECT_EQ(f->QueryInterface(IID_IUnknown, u1.PutVoid()), S_OK);
    EXPECT_EQ(info->QueryInterface(IID_IUnknown, u2.PutVoid()), S_OK);
    EXPECT_EQ(u1.Get(), u2.Get());
    // A refused interface must also set the output pointer to null, as COM requires, so the junk
    // value has to be gone.
    for (const IID* iid : {&IID_IDataBlock, &IID_IDataBlockWriter, &IID_IFormatConverter, &IID_IScriptDataBlock}) {
        void* p = reinterpret_cast<void*>(0xdeadbeef);
        EXPECT_EQ(f->QueryInterface(*iid, &p), E_NOINTERFACE);
        EXPECT_EQ(p, nullptr);
    }
    // Scripts reach the object through its dual interface.
    ComPtr<IScriptAudioFormat> script;
    ComPtr<IDispatch> dispatch;
    ComPtr<ISupportErrorInfo> support;
    EXPECT_EQ(f.As(script), S_OK);
    EXPECT_EQ(f.As(dispatch), S_OK);
    EXPECT_EQ(f.As(support), S_OK);
    EXPECT_EQ(static_cast<IDispatch*>(script.Get()), dispatch.Get());
    ComPtr<IUnknown> u3;
    EXPECT_EQ(dispatch->QueryInterface(IID_IUnknown, u3.PutVoid()), S_OK);
    EXPECT_EQ(u3.Get(), u1.Get());
    // Rich error information is announced for the scripting interface only. S_FALSE is a success
    // code, so the results are compared exactly and not with SUCCEEDED.
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IScriptAudioFormat), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IAudioFormat), S_FALSE);
}

// IAudioFormatInfo reads the same numbers.
TEST(MediaAudioFormat, InfoViewReadsTheSameFormat) {
    ComPtr<IAudioFormat> f = NewFormat();
    Record ext = Extensible(kFloat, 96000, 8, 32, 32, 0x63F);
    ASSERT_EQ(f->SetWaveFormat(ext.bytes), S_OK);
    ComPtr<IAudioFormatInfo> info;
    ASSERT_EQ(f.As(info), S_OK);
    LONG rate = -1, channels = -1, bits = -1, mask = -1;
    EXPECT_EQ(info->GetSampleRate(&rate), S_OK);
    EXPECT_EQ(info->GetChannels(&channels), S_OK);
    EXPECT_EQ(info->GetBitsPerSample(&bits), S_OK);
    EXPECT_EQ(info->GetChannelMask(&mask), S_OK);
    EXPECT_EQ(rate, 96000);
    EXPECT_EQ(channels, 8);
    EXPECT_EQ(bits, 32);
    EXPECT_EQ(mask, 0x63F);
    EXPECT_EQ(info->GetChannels(nullptr), E_POINTER);
    // Leaves the info pointer as the sole owner. It must keep the object alive, and its Release
    // returning 0 shows that both interfaces share one count.
    f.Reset();
    EXPECT_EQ(info.Detach()->Release(), 0u);
}
