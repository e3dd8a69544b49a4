// The format converter, created in-process from the library's classes; the
// input blocks are the library's data blocks or a host's own.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "com/comptr.h"
#include "com/module.h"
#include "com/object.h"
#include "media_test_util.h"
#include "medialib/audio_format.h"
#include "medialib/data_block.h"
#include "medialib/errors.h"
#include "medialib/format_converter.h"

using namespace mediatest;
using tavel::ComPtr;
namespace media = tavel::media;

namespace {

// Drives a format converter through its COM interface: set an output format, feed blocks to stream
// 0 with ProcessInput, and pop converted blocks with GetOutput until it gives null. The tests
// check sample values, rounding and clipping, refused formats, call errors, queue order, frames
// split across blocks, reference counts and use from two threads. Input comes from library blocks
// built by NewBlock, or from the host classes below where a test needs a malformed record, a null
// buffer or a visible reference count. ProcessInput needs an output format first, and a later
// SetOutputFormat or Reset discards what is queued.
constexpr uint32_t kRate = 48000;
// With two channels a 16-bit frame is 4 bytes, and sample lists are interleaved. A list with an
// odd count therefore ends inside a frame.
constexpr uint16_t kChannels = 2;

ComPtr<IFormatConverter> NewConverter() {
    ComPtr<IFormatConverter> c;
    EXPECT_EQ(tavel::CreateComInstance<media::CFormatConverter>(nullptr, IID_IFormatConverter, c.PutVoid()), S_OK);
    return c;
}

ComPtr<IAudioFormat> NewFormat(Record record) {
    ComPtr<IAudioFormat> f;
    EXPECT_EQ(tavel::CreateComInstance<media::CAudioFormat>(nullptr, IID_IAudioFormat, f.PutVoid()), S_OK);
    EXPECT_EQ(f->SetWaveFormat(record.bytes), S_OK);
    return f;
}

// Builds a library block with its format and bytes set through the writer interface. The
// const_cast is there because SetData takes a non-const pointer; the block copies the bytes, so
// the caller's vector may go away afterwards.
ComPtr<IDataBlock> NewBlock(Record record, const std::vector<BYTE>& bytes) {
    ComPtr<IDataBlock> block;
    EXPECT_EQ(tavel::CreateComInstance<media::CDataBlock>(nullptr, IID_IDataBlock, block.PutVoid()), S_OK);
    ComPtr<IDataBlockWriter> writer;
    EXPECT_EQ(block.As(writer), S_OK);
    EXPECT_EQ(writer->SetWaveFormat(record.bytes), S_OK);
    EXPECT_EQ(writer->SetData(const_cast<BYTE*>(bytes.data()), static_cast<LONG>(bytes.size())), S_OK);
    return block;
}

// The temporary format object is released when this statement ends, so the converter must keep a
// reference or a copy of what it needs from it.
HRESULT SetOutput(IFormatConverter* c, Record record) { return c->SetOutputFormat(NewFormat(record).Get()); }

// Pops one output block; null when the converter has none.
ComPtr<IDataBlock> Pop(IFormatConverter* c) {
    // An empty queue is not an error: GetOutput returns S_OK and must write null. The garbage
    // start value exposes a call that leaves the pointer alone.
    IUnknown* out = reinterpret_cast<IUnknown*>(0xdeadbeef);
    EXPECT_EQ(c->GetOutput(&out), S_OK);
    ComPtr<IUnknown> object;
    // Attach takes over the reference that GetOutput handed out. Adding another here would leak
    // each popped block.
    object.Attach(out);
    ComPtr<IDataBlock> block;
    if (object) {
        EXPECT_EQ(object.As(block), S_OK);
    }
    return block;
}

std::vector<BYTE> Bytes(IDataBlock* block) {
    BYTE* buffer = nullptr;
    LONG size = 0;
    EXPECT_EQ(block->GetBuffer(&buffer), S_OK);
    EXPECT_EQ(block->GetSize(&size), S_OK);
    return size > 0 ? std::vector<BYTE>(buffer, buffer + size) : std::vector<BYTE>{};
}

std::vector<BYTE> RecordOf(IDataBlock* block) {
    ComPtr<IUnknown> object;
    EXPECT_EQ(block->GetFormat(object.Put()), S_OK);
    ComPtr<IAudioFormat> format;
    EXPECT_EQ(object.As(format), S_OK);
    std::vector<BYTE> area(180, 0);
    EXPECT_EQ(format->GetWaveFormat(area.data(), 0), S_OK);
    // Cuts the area down to the record's real length, 18 bytes plus the extension size stored at
    // offset 16. An extensible record with an extension of 22 gives 40 bytes, so comparing two
    // results also compares their lengths.
    area.resize(18 + Get16(area.data(), 16));
    return area;
}

// Converts one block through a fresh converter and returns the single output.
std::vector<BYTE> ConvertOnce(Record in, const std::vector<BYTE>& bytes, Record out) {
    // The input must make exactly one output block. Input shorter than one frame makes none and is
    // reported as a failure here.
    ComPtr<IFormatConverter> c = NewConverter();
    EXPECT_EQ(SetOutput(c.Get(), out), S_OK);
    EXPECT_EQ(c->ProcessInput(0, NewBlock(in, bytes).Get()), S_OK);
    ComPtr<IDataBlock> block = Pop(c.Get());
    if (!block) {
        ADD_FAILURE() << "no output";
        return {};
    }
    EXPECT_FALSE(Pop(c.Get())) << "more than one output block";
    return Bytes(block.Get());
}

// Pairs a wave format record with the sample type that the encode and decode helpers use for it.
// The two must agree, or the expected bytes are built for another layout than the one the
// converter is told about.
struct Encoding {
    const char* name;
    SampleType type;
    Record record;
};

// Lists six sample types twice, first with a plain record and then with an extensible one, all at
// the same rate and channel count so that only the sample encoding differs.
std::vector<Encoding> InputEncodings() {
    return {
        {"pcm8", SampleType::kUInt8, Plain(WAVE_FORMAT_PCM, kRate, kChannels, 8)},
        {"pcm16", SampleType::kInt16, Plain(WAVE_FORMAT_PCM, kRate, kChannels, 16)},
        {"pcm24", SampleType::kInt24, Plain(WAVE_FORMAT_PCM, kRate, kChannels, 24)},
        {"pcm32", SampleType::kInt32, Plain(WAVE_FORMAT_PCM, kRate, kChannels, 32)},
        {"float", SampleType::kFloat32, Plain(WAVE_FORMAT_IEEE_FLOAT, kRate, kChannels, 32)},
        {"double", SampleType::kFloat64, Plain(WAVE_FORMAT_IEEE_FLOAT, kRate, kChannels, 64)},
        {"ext pcm8", SampleType::kUInt8, Extensible(kPcm, kRate, kChannels, 8, 8, 0x3)},
        {"ext pcm16", SampleType::kInt16, Extensible(kPcm, kRate, kChannels, 16, 16, 0x3)},
        {"ext pcm24", SampleType::kInt24, Extensible(kPcm, kRate, kChannels, 24, 24, 0x3)},
        {"ext pcm32", SampleType::kInt32, Extensible(kPcm, kRate, kChannels, 32, 32, 0x3)},
        {"ext float", SampleType::kFloat32, Extensible(kFloat, kRate, kChannels, 32, 32, 0x3)},
        {"ext double", SampleType::kFloat64, Extensible(kFloat, kRate, kChannels, 64, 64, 0x3)},
    };
}

// A host's own block: it answers IDataBlock and reports whatever format object it was given.
class HostBlock final : public IDataBlock {
public:
    // With nullBuffer set, GetBuffer gives null while GetSize still reports the byte count, a
    // contradiction the converter has to detect.
    HostBlock(IUnknown* format, std::vector<BYTE> bytes, bool nullBuffer = false)
        : m_format(format), m_bytes(std::move(bytes)), m_nullBuffer(nullBuffer) {}
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDataBlock)) {
            *ppv = static_cast<IDataBlock*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++m_refs; }
    STDMETHOD_(ULONG, Release)() override { return --m_refs; }  // lives on the test's stack
    STDMETHOD(GetBuffer)(BYTE** buffer) override {
        *buffer = m_nullBuffer ? nullptr : m_bytes.data();
        return S_OK;
    }
    STDMETHOD(GetSize)(LONG* bytes) override {
        *bytes = static_cast<LONG>(m_bytes.size());
        return S_OK;
    }
    STDMETHOD(GetFormat)(IUnknown** format) override {
        *format = m_format.Get();
        // The caller receives its own reference, as COM requires of an out pointer, and has to
        // release it.
        if (*format) (*format)->AddRef();
        return S_OK;
    }
    ULONG Refs() const { return m_refs; }

private:
    ComPtr<IUnknown> m_format;
    std::vector<BYTE> m_bytes;
    bool m_nullBuffer;
    // Starts at 1 for the test's own hold on the stack object. Release does not delete, so a count
    // of 1 after a call means that the converter released all it took.
    ULONG m_refs = 1;
};

// A host's format object that hands out any record, malformed ones included.
class HostFormat final : public IAudioFormat {
public:
    explicit HostFormat(Record record) : m_record(record) {}
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IAudioFormat)) {
            *ppv = static_cast<IAudioFormat*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++m_refs; }
    STDMETHOD_(ULONG, Release)() override { return --m_refs; }
    STDMETHOD(GetObject)(IUnknown** object) override { return QueryInterface(IID_IUnknown, reinterpret_cast<void**>(object)); }
    // Copies 180 bytes whatever extension size the record states and ignores the size argument, so
    // the caller's buffer must hold at least 180 bytes.
    STDMETHOD(GetWaveFormat)(BYTE* record, LONG) override {
        std::memcpy(record, m_record.bytes, 180);
        return S_OK;
    }
    // The remaining methods fail on purpose: a conversion that succeeds with this object must have
    // taken its format from GetWaveFormat.
    STDMETHOD(SetWaveFormat)(BYTE*) override { return E_NOTIMPL; }
    STDMETHOD(GetChannels)(LONG*) override { return E_NOTIMPL; }
    STDMETHOD(GetSampleRate)(LONG*) override { return E_NOTIMPL; }
    STDMETHOD(GetBitsPerSample)(LONG*) override { return E_NOTIMPL; }
    STDMETHOD(GetChannelMask)(LONG*) override { return E_NOTIMPL; }
    STDMETHOD(SetChannelMask)(LONG) override { return E_NOTIMPL; }
    ULONG Refs() const { return m_refs; }

private:
    Record m_record;
    ULONG m_refs = 1;
};

// A host's object that refuses IAudioFormat but writes a pointer to itself,
// without a reference, into the out pointer all the same.
class LyingFormat final : public IUnknown {
public:
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = static_cast<IUnknown*>(this);
        // The pointer has already been written at this point, but the reference is added only for
        // IID_IUnknown. A caller that releases whatever it finds after a failed query would drop
        // the count by one too many.
        if (!IsEqualIID(riid, IID_IUnknown)) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++m_refs; }
    STDMETHOD_(ULONG, Release)() override { return --m_refs; }
    ULONG Refs() const { return m_refs; }

private:
    ULONG m_refs = 1;
};

// The values cover both ends of the signed 8-bit range and the neighbours of zero, so even the
// narrowest encoding can hold them. Twelve samples make six whole stereo frames, with nothing held
// back.
const std::vector<int> kEighths = {-128, -127, -64, -3, -1, 0, 1, 2, 64, 100, 126, 127};

}  // namespace

// Every input encoding to every output width at the same rate and channels;
// values every width holds exactly come out exactly, and the output block
// carries exactly the output record.
TEST(MediaConverter, EveryInputTypeToEveryOutputWidth) {
    std::vector<Encoding> outputs = InputEncodings();
    // A 20-bit sample in a 24-bit container. The test values fit in 8 bits, so they lose nothing
    // at 20 bits and the expected bytes are those of ordinary 24-bit samples.
    outputs.push_back({"ext pcm 20 in 24", SampleType::kInt24, Extensible(kPcm, kRate, kChannels, 24, 20, 0x3)});
    // Runs 12 inputs against 13 outputs, 156 pairs, each with a fresh converter so that no queue
    // or held bytes pass from one pair to the next.
    for (const Encoding& in : InputEncodings()) {
        for (const Encoding& out : outputs) {
            SCOPED_TRACE(std::string(in.name) + " -> " + out.name);
            ComPtr<IFormatConverter> c = NewConverter();
            ASSERT_EQ(SetOutput(c.Get(), out.record), S_OK);
            ASSERT_EQ(c->ProcessInput(0, NewBlock(in.record, EncodeEighths(in.type, kEighths)).Get()), S_OK);
            ComPtr<IDataBlock> block = Pop(c.Get());
            ASSERT_TRUE(block);
            EXPECT_EQ(Bytes(block.Get()), EncodeEighths(out.type, kEighths));
            const size_t recordBytes = 18 + Get16(out.record.bytes, 16);
            EXPECT_EQ(RecordOf(block.Get()), std::vector<BYTE>(out.record.bytes, out.record.bytes + recordBytes));
            EXPECT_FALSE(Pop(c.Get()));
        }
    }
}

// Widening and coming back is exact; narrowing rounds as the sample rules say.
TEST(MediaConverter, RoundTripsAndRounding) {
    std::vector<int64_t> values;
    uint32_t x = 99;
    for (int i = 0; i < 4096; ++i) {
        // A linear congruential generator with a fixed seed gives the same samples on every run;
        // the unsigned arithmetic wraps by design. The upper 16 bits are used because the low bits
        // of such a generator repeat with short periods.
        x = x * 1664525u + 1013904223u;
        values.push_back(static_cast<int16_t>(x >> 16));
    }
    values.push_back(-32768);
    values.push_back(32767);
    values.push_back(0);
    // The second zero keeps the count even: 4096 plus 4 is 4100 samples, or 2050 frames. With 4099
    // the last sample would stay held in the converter and the result would come back one sample
    // short.
    values.push_back(0);
    const Record r16 = Plain(WAVE_FORMAT_PCM, kRate, kChannels, 16);
    const std::vector<BYTE> in16 = EncodeInts(SampleType::kInt16, values);
    for (const Encoding& wide : InputEncodings()) {
        // 8 bits cannot hold a 16-bit value, and 16 to 16 widens nothing. The types left hold
        // every 16-bit value exactly; a 32-bit float has 24 significant bits.
        if (wide.type == SampleType::kUInt8 || wide.type == SampleType::kInt16) continue;
        SCOPED_TRACE(std::string("s16 -> ") + wide.name + " -> s16");
        EXPECT_EQ(ConvertOnce(wide.record, ConvertOnce(r16, in16, wide.record), r16), in16);
    }

    const Record r24 = Plain(WAVE_FORMAT_PCM, kRate, kChannels, 24);
    // One 16-bit step is 256 steps at 24 bits. 0x80 is 128, exactly half, and rounds away from
    // zero to 1, as -0x80 does to -1, while 127 rounds to 0. 0x7FFFFF divided by 256 is just under
    // 32768 and would round up to it, so it is clipped to 32767; -0x800000 gives -32768 exactly.
    EXPECT_EQ(DecodeInts(SampleType::kInt16,
                         ConvertOnce(r24, EncodeInts(SampleType::kInt24, {0x80, 0x7F, -0x80, -0x7F, 0x7FFFFF, -0x800000}),
                                     r16)),
              (std::vector<int64_t>{1, 0, -1, 0, 32767, -32768}));
}

// Float beyond full scale is clipped at every integer width, never wrapped.
TEST(MediaConverter, FloatBeyondFullScaleIsClipped) {
    const float inf = std::numeric_limits<float>::infinity();
    // 1.0 is a case of its own: it scales to one step above the highest integer, 32768 at 16 bits,
    // and must clip, while -1.0 is exactly the lowest. Converting an out-of-range or infinite
    // float to an integer is undefined in C++, so the clip has to come before the cast.
    const std::vector<BYTE> in = EncodeFloats({1.5f, -1.5f, 1.0f, -1.0f, inf, -inf, 3.0f, -1e9f});
    const Record rf = Plain(WAVE_FORMAT_IEEE_FLOAT, kRate, kChannels, 32);
    for (const Encoding& out : InputEncodings()) {
        if (media::IsFloat(out.type)) continue;
        SCOPED_TRACE(out.name);
        const int bits = static_cast<int>(media::BytesPerSample(out.type) * 8);
        // For 16 bits this gives 32767 and -32768. The 64-bit type matters at 32 bits, where
        // shifting a 32-bit one by 31 would overflow. For 8 bits the limits are 127 and -128, so
        // DecodeInts is expected to return unsigned samples centred on zero.
        const int64_t hi = (int64_t{1} << (bits - 1)) - 1, lo = -(int64_t{1} << (bits - 1));
        EXPECT_EQ(DecodeInts(out.type, ConvertOnce(rf, in, out.record)),
                  (std::vector<int64_t>{hi, lo, hi, lo, hi, lo, hi, lo}));
    }
}

// Formats this converter cannot take are refused with their own code and
// leave the queue (and any held input) exactly as before.
TEST(MediaConverter, UnsupportedInputIsRefusedAndNothingQueued) {
    Record badAlign = Plain(WAVE_FORMAT_PCM, kRate, kChannels, 16);
    // Offset 12 is the block align. Two channels of 2 bytes need 4, so 3 contradicts the other
    // fields.
    Put16(badAlign.bytes, 12, 3);
    Record tooLong = Plain(WAVE_FORMAT_PCM, kRate, kChannels, 16);
    Put16(tooLong.bytes, 16, 163);
    Record shortExt = Extensible(kPcm, kRate, kChannels, 16, 16, 0x3);
    // The extensible part needs 22 bytes after the 18-byte header; 20 is two short.
    Put16(shortExt.bytes, 16, 20);
    struct Case {
        const char* name;
        Record record;
        HRESULT expected;
    } const cases[] = {
        {"adpcm", Plain(WAVE_FORMAT_ADPCM, kRate, kChannels, 4), media::kHrFormatUnsupported},
        {"4000 Hz", Plain(WAVE_FORMAT_PCM, 4000, kChannels, 16), media::kHrFormatUnsupported},
        {"float16", Plain(WAVE_FORMAT_IEEE_FLOAT, kRate, kChannels, 16), media::kHrFormatUnsupported},
        {"pcm12", Plain(WAVE_FORMAT_PCM, kRate, kChannels, 12), media::kHrFormatUnsupported},
        {"ext adpcm", Extensible(kAdpcm, kRate, kChannels, 16, 16, 0x3), media::kHrFormatUnsupported},
        {"9 channels", Plain(WAVE_FORMAT_PCM, kRate, 9, 16), media::kHrFormatUnsupported},
        {"block align", badAlign, media::kHrFormatMalformed},
        {"cbSize 163", tooLong, media::kHrFormatMalformed},
        {"short extensible", shortExt, media::kHrFormatMalformed},
    };
    const Record r16 = Plain(WAVE_FORMAT_PCM, kRate, kChannels, 16);
    const Record r24 = Plain(WAVE_FORMAT_PCM, kRate, kChannels, 24);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ComPtr<IFormatConverter> c = NewConverter();
        ASSERT_EQ(SetOutput(c.Get(), r24), S_OK);
        // One good block queued, and two bytes of a frame held.
        ASSERT_EQ(c->ProcessInput(0, NewBlock(r16, EncodeInts(SampleType::kInt16, {1, 2, 3})).Get()), S_OK);
        // A library block's SetWaveFormat already refuses a record such as the one with cbSize
        // 163, so host objects carry the records through to ProcessInput.
        HostFormat format(k.record);
        HostBlock block(static_cast<IAudioFormat*>(&format), std::vector<BYTE>(64, 0x11));
        // Taken after the block was built, because the block holds the format as well. The check
        // below needs the count unchanged, not a fixed number.
        const ULONG formatRefs = format.Refs();
        EXPECT_EQ(c->ProcessInput(0, &block), k.expected);
        EXPECT_EQ(block.Refs(), 1u) << "reference to the host's block kept";
        EXPECT_EQ(format.Refs(), formatRefs) << "reference to the host's format kept";
        ComPtr<IDataBlock> first = Pop(c.Get());
        ASSERT_TRUE(first);
        // Going from 16 to 24 bits multiplies by 256, so samples 1 and 2 become 256 and 512.
        // Sample 3 is half a frame and stays held.
        EXPECT_EQ(DecodeInts(SampleType::kInt24, Bytes(first.Get())), (std::vector<int64_t>{256, 512}));
        EXPECT_FALSE(Pop(c.Get())) << "the refused block queued output";
        // The held sample still completes the next frame.
        ASSERT_EQ(c->ProcessInput(0, NewBlock(r16, EncodeInts(SampleType::kInt16, {4})).Get()), S_OK);
        ComPtr<IDataBlock> next = Pop(c.Get());
        ASSERT_TRUE(next);
        // Samples 3 and 4 become 768 and 1024. Any 0x11 byte from the refused block joining the
        // held sample would show here.
        EXPECT_EQ(DecodeInts(SampleType::kInt24, Bytes(next.Get())), (std::vector<int64_t>{768, 1024}));
    }
}

TEST(MediaConverter, CallErrors) {
    ComPtr<IFormatConverter> c = NewConverter();
    const Record r16 = Plain(WAVE_FORMAT_PCM, kRate, kChannels, 16);
    ComPtr<IDataBlock> good = NewBlock(r16, std::vector<BYTE>(8, 1));
    EXPECT_EQ(c->ProcessInput(0, good.Get()), media::kHrNoOutputFormat);
    EXPECT_EQ(c->SetOutputFormat(nullptr), E_POINTER);
    EXPECT_EQ(c->GetOutput(nullptr), E_POINTER);
    ASSERT_EQ(SetOutput(c.Get(), r16), S_OK);
    EXPECT_EQ(c->ProcessInput(0, nullptr), E_POINTER);
    // The converter has a single input stream, number 0. The block is a valid one, so the stream
    // number alone causes the refusal.
    EXPECT_EQ(c->ProcessInput(1, good.Get()), media::kHrInvalidStream);
    EXPECT_EQ(c->ProcessInput(-1, good.Get()), media::kHrInvalidStream);

    // GetFormat succeeds here but gives null, so the converter has to test the pointer as well as
    // the result code.
    HostBlock noFormat(nullptr, std::vector<BYTE>(8, 1));
    EXPECT_EQ(c->ProcessInput(0, &noFormat), media::kHrNoInputFormat);
    HostBlock notAFormat(good.Get(), std::vector<BYTE>(8, 1));  // a block is no IAudioFormat
    EXPECT_EQ(c->ProcessInput(0, &notAFormat), media::kHrNoInputFormat);
    {
        // What a refused query wrote is not a reference: nothing of it is released.
        LyingFormat lying;
        HostBlock lyingFormat(&lying, std::vector<BYTE>(8, 1));
        const ULONG refs = lying.Refs();
        EXPECT_EQ(c->ProcessInput(0, &lyingFormat), media::kHrNoInputFormat);
        EXPECT_EQ(lying.Refs(), refs) << "the converter released a reference it was never given";
    }
    HostFormat format(r16);
    // The format is valid and the size is 8, which leaves the null buffer as the only reason to
    // refuse.
    HostBlock nullBuffer(static_cast<IAudioFormat*>(&format), std::vector<BYTE>(8, 1), true);
    EXPECT_EQ(c->ProcessInput(0, &nullBuffer), E_POINTER);
    EXPECT_FALSE(Pop(c.Get()));

    // An output format the converter cannot produce leaves it without one.
    EXPECT_EQ(SetOutput(c.Get(), Plain(WAVE_FORMAT_ADPCM, kRate, kChannels, 4)), media::kHrFormatUnsupported);
    // The r16 output format set earlier is gone too: a refused SetOutputFormat does not fall back
    // to the previous one.
    EXPECT_EQ(c->ProcessInput(0, good.Get()), media::kHrNoOutputFormat);
    EXPECT_FALSE(Pop(c.Get()));
}

// A host's own block and format object serve as input like the library's.
TEST(MediaConverter, HostBlockIsConverted) {
    ComPtr<IFormatConverter> c = NewConverter();
    ASSERT_EQ(SetOutput(c.Get(), Plain(WAVE_FORMAT_IEEE_FLOAT, kRate, kChannels, 32)), S_OK);
    HostFormat format(Plain(WAVE_FORMAT_PCM, kRate, kChannels, 8));
    HostBlock block(static_cast<IAudioFormat*>(&format), EncodeEighths(SampleType::kUInt8, kEighths));
    const ULONG formatRefs = format.Refs();
    ASSERT_EQ(c->ProcessInput(0, &block), S_OK);
    EXPECT_EQ(block.Refs(), 1u);
    EXPECT_EQ(format.Refs(), formatRefs);
    ComPtr<IDataBlock> out = Pop(c.Get());
    ASSERT_TRUE(out);
    EXPECT_EQ(Bytes(out.Get()), EncodeEighths(SampleType::kFloat32, kEighths));
}

TEST(MediaConverter, QueueOrderResetAndEmptyBlocks) {
    ComPtr<IFormatConverter> c = NewConverter();
    const Record r16 = Plain(WAVE_FORMAT_PCM, kRate, kChannels, 16);
    const Record r32 = Plain(WAVE_FORMAT_PCM, kRate, kChannels, 32);
    ASSERT_EQ(SetOutput(c.Get(), r32), S_OK);
    for (int i = 1; i <= 3; ++i)
        ASSERT_EQ(c->ProcessInput(0, NewBlock(r16, EncodeInts(SampleType::kInt16, {i, -i})).Get()), S_OK);
    ASSERT_EQ(c->ProcessInput(0, NewBlock(r16, {}).Get()), S_OK);  // empty: nothing to queue
    for (int64_t i = 1; i <= 3; ++i) {
        ComPtr<IDataBlock> out = Pop(c.Get());
        ASSERT_TRUE(out) << i;
        // Blocks come out in the order they went in. Going from 16 to 32 bits multiplies by 65536,
        // so the first block holds 65536 and -65536.
        EXPECT_EQ(DecodeInts(SampleType::kInt32, Bytes(out.Get())), (std::vector<int64_t>{i << 16, -i << 16}));
    }
    EXPECT_FALSE(Pop(c.Get()));

    // Reset drops queued output; the output format stays.
    ASSERT_EQ(c->ProcessInput(0, NewBlock(r16, EncodeInts(SampleType::kInt16, {5, 6})).Get()), S_OK);
    // Two blocks are queued so that a Reset that drops just the first one is caught.
    ASSERT_EQ(c->ProcessInput(0, NewBlock(r16, EncodeInts(SampleType::kInt16, {7, 8})).Get()), S_OK);
    EXPECT_EQ(c->Reset(), S_OK);
    EXPECT_FALSE(Pop(c.Get()));
    ASSERT_EQ(c->ProcessInput(0, NewBlock(r16, EncodeInts(SampleType::kInt16, {9, 10})).Get()), S_OK);
    ComPtr<IDataBlock> out = Pop(c.Get());
    ASSERT_TRUE(out);
    EXPECT_EQ(DecodeInts(SampleType::kInt32, Bytes(out.Get())), (std::vector<int64_t>{9 << 16, 10 << 16}));

    // So does SetOutputFormat: queued blocks would no longer be in the output format.
    ASSERT_EQ(c->ProcessInput(0, NewBlock(r16, EncodeInts(SampleType::kInt16, {1, 2})).Get()), S_OK);
    ASSERT_EQ(SetOutput(c.Get(), r16), S_OK);
    EXPECT_FALSE(Pop(c.Get()));
}

// A block that ends inside a frame: whole frames are converted, the rest is
// held and completed by the next block of the same format; Reset and a format
// change drop it.
TEST(MediaConverter, PartialFramesAreHeldUntilCompleted) {
    ComPtr<IFormatConverter> c = NewConverter();
    const Record r16 = Plain(WAVE_FORMAT_PCM, kRate, kChannels, 16);
    const Record r24 = Plain(WAVE_FORMAT_PCM, kRate, kChannels, 24);
    ASSERT_EQ(SetOutput(c.Get(), r24), S_OK);
    const std::vector<BYTE> all = EncodeInts(SampleType::kInt16, {1, 2, 3, 4, 5, 6, 7, 8});  // 4 frames, 16 bytes

    // 10 bytes: 2 frames out, 2 bytes held; 1 byte: still short; 5 bytes: 2 frames.
    ASSERT_EQ(c->ProcessInput(0, NewBlock(r16, {all.begin(), all.begin() + 10}).Get()), S_OK);
    ASSERT_EQ(c->ProcessInput(0, NewBlock(r16, {all.begin() + 10, all.begin() + 11}).Get()), S_OK);
    ASSERT_EQ(c->ProcessInput(0, NewBlock(r16, {all.begin() + 11, all.end()}).Get()), S_OK);
    // Declarators in one declaration are initialised from left to right, so a is the older block
    // and b the newer.
    ComPtr<IDataBlock> a = Pop(c.Get()), b = Pop(c.Get());
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(Pop(c.Get()));
    EXPECT_EQ(DecodeInts(SampleType::kInt24, Bytes(a.Get())), (std::vector<int64_t>{256, 512, 768, 1024}));
    // The three held bytes and the five new ones make 8 bytes, two frames. Samples 5 to 8 times
    // 256 give 1280 to 2048.
    EXPECT_EQ(DecodeInts(SampleType::kInt24, Bytes(b.Get())), (std::vector<int64_t>{1280, 1536, 1792, 2048}));

    // Reset drops the held bytes.
    ASSERT_EQ(c->ProcessInput(0, NewBlock(r16, {all.begin(), all.begin() + 3}).Get()), S_OK);
    EXPECT_FALSE(Pop(c.Get()));
    ASSERT_EQ(c->Reset(), S_OK);
    // Bytes 4 to 7 are samples 3 and 4, a whole frame. If the three bytes from before Reset were
    // still held, the frame would start with them and the values would differ.
    ASSERT_EQ(c->ProcessInput(0, NewBlock(r16, {all.begin() + 4, all.begin() + 8}).Get()), S_OK);
    ComPtr<IDataBlock> d = Pop(c.Get());
    ASSERT_TRUE(d);
    EXPECT_EQ(DecodeInts(SampleType::kInt24, Bytes(d.Get())), (std::vector<int64_t>{768, 1024}));

    // A block of another format does not continue the held frame.
    ASSERT_EQ(c->ProcessInput(0, NewBlock(r16, {all.begin(), all.begin() + 2}).Get()), S_OK);
    // The samples are laid out just as in r16 and only the record differs, so even an equivalent
    // format must drop the held bytes. Had sample 1 been kept, the output would start with 256 and
    // 768.
    const Record ext16 = Extensible(kPcm, kRate, kChannels, 16, 16, 0x3);
    ASSERT_EQ(c->ProcessInput(0, NewBlock(ext16, {all.begin() + 4, all.begin() + 8}).Get()), S_OK);
    ComPtr<IDataBlock> e = Pop(c.Get());
    ASSERT_TRUE(e);
    EXPECT_EQ(DecodeInts(SampleType::kInt24, Bytes(e.Get())), (std::vector<int64_t>{768, 1024}));
}

// Releasing the converter releases every block it still queues: the module
// lock count, which every live object holds once, comes back to where it was.
TEST(MediaConverter, LastReleaseFreesQueuedBlocks) {
    const LONG before = tavel::Module::LockCount();
    {
        ComPtr<IFormatConverter> c = NewConverter();
        const Record r16 = Plain(WAVE_FORMAT_PCM, kRate, kChannels, 16);
        ASSERT_EQ(SetOutput(c.Get(), Plain(WAVE_FORMAT_IEEE_FLOAT, kRate, kChannels, 32)), S_OK);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(c->ProcessInput(0, NewBlock(r16, std::vector<BYTE>(40, 1)).Get()), S_OK);
        // The three queued blocks and the converter itself add at least four locks. The input
        // blocks are temporaries and are already gone unless the converter kept them.
        EXPECT_GT(tavel::Module::LockCount(), before + 3);
        EXPECT_EQ(c.Detach()->Release(), 0u);
    }
    EXPECT_EQ(tavel::Module::LockCount(), before);
}

// Threading model "Both": one thread feeds, another drains and releases the
// output blocks; every frame arrives once, in order.
TEST(MediaConverter, FeedAndDrainFromTwoThreads) {
    ComPtr<IFormatConverter> c = NewConverter();
    const Record r16 = Plain(WAVE_FORMAT_PCM, kRate, kChannels, 16);
    ASSERT_EQ(SetOutput(c.Get(), Plain(WAVE_FORMAT_PCM, kRate, kChannels, 32)), S_OK);
    constexpr int kBlocks = 400;
    std::atomic<bool> fed{false};
    // The main thread drains while this one feeds, so ProcessInput and GetOutput run on the same
    // converter at the same time. Block i carries i and -i, which lets the receiver recognise each
    // block by its values.
    std::thread feeder([&] {
        for (int i = 0; i < kBlocks; ++i) {
            ComPtr<IDataBlock> block = NewBlock(r16, EncodeInts(SampleType::kInt16, {i, -i}));
            EXPECT_EQ(c->ProcessInput(0, block.Get()), S_OK);
        }
        fed = true;
    });
    int received = 0;
    bool inOrder = true;
    while (received < kBlocks) {
        ComPtr<IDataBlock> out = Pop(c.Get());
        // An empty queue here usually means that the feeder is behind, so the loop yields and
        // tries again rather than failing.
        if (!out) {
            if (fed && received < kBlocks && !Pop(c.Get())) {
                // The feeder is done; whatever is left must still be queued.
            }
            std::this_thread::yield();
            continue;
        }
        const std::vector<int64_t> v = DecodeInts(SampleType::kInt32, Bytes(out.Get()));
        // Compares the whole vector, so a missing, repeated, merged or reordered block clears the
        // flag. Block 5, for example, must hold 327680 and -327680.
        inOrder = inOrder && v == std::vector<int64_t>{int64_t{received} << 16, -(int64_t{received} << 16)};
        ++received;
    }
    // The feeder uses local variables of this test by reference, and destroying a std::thread that
    // was not joined ends the program.
    feeder.join();
    EXPECT_TRUE(inOrder);
    EXPECT_FALSE(Pop(c.Get()));
}
