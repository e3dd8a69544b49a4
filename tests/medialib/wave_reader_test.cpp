// The WAV file reader, created in-process: files the tests write themselves,
// every accepted format, the containers, and every way a file can be wrong.
#include <gtest/gtest.h>

#include "media_interfaces.h"

#include <oleauto.h>

#include <string>
#include <vector>

#include "com/comptr.h"
#include "medialib/errors.h"
#include "medialib/wave_reader.h"
#include "wav_builder.h"

using namespace mediatest;
using tavel::ComPtr;
namespace media = tavel::media;

namespace {

// Fixture for one reader per test in a single-threaded apartment. A test writes WAV bytes to a
// temporary file, calls Open, and compares length, position, format record and samples with the
// bytes it put in. Length, Position, Read and FileRecord expect S_OK themselves, so a call that
// should fail goes to m_reader directly. Open hands back its HRESULT, since tests use it for both
// outcomes.
class MediaWaveReader : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        tavel::CComObject<media::CWaveReader>* created = nullptr;
        ASSERT_EQ(tavel::CreateComObject(&created), S_OK);
        // Attach takes over the reference from creation without adding one. m_reader is then the
        // sole owner, which is what lets TearDown expect a count of 0.
        m_reader.Attach(created);
    }
    void TearDown() override {
        // m_reader is empty if SetUp failed or if the test released the reader itself, as
        // BlocksOutliveTheReader does. Detach gives up ownership so that the count returned by the
        // last Release can be checked. The reader has to go before CoUninitialize.
        if (m_reader) {
            EXPECT_EQ(m_reader.Detach()->Release(), 0u);
        }
        ::CoUninitialize();
    }

    HRESULT Open(const std::wstring& path) {
        // An empty path becomes a BSTR of length zero, not a null one, so Open(L"") and
        // m_reader->Open(nullptr) are two different cases.
        BSTR b = ::SysAllocString(path.c_str());
        const HRESULT hr = m_reader->Open(b);
        ::SysFreeString(b);
        return hr;
    }
    LONG Length() {
        // No length can be -7, so a getter that returns S_OK without writing its result shows up
        // in the comparison.
        LONG n = -7;
        EXPECT_EQ(m_reader->get_LengthFrames(&n), S_OK);
        return n;
    }
    LONG Position() {
        LONG n = -7;
        EXPECT_EQ(m_reader->get_PositionFrames(&n), S_OK);
        return n;
    }
    ComPtr<IDataBlock> Read(LONG frames) {
        // The junk start value means that a null seen below was written by Read and not left over
        // from here.
        IUnknown* unk = reinterpret_cast<IUnknown*>(0xdeadbeef);
        EXPECT_EQ(m_reader->Read(frames, &unk), S_OK);
        ComPtr<IUnknown> owner;
        // Attach takes the reference that Read gave out, and As gets a second one for the block
        // interface. When owner goes out of scope, the returned block holds the one that remains.
        owner.Attach(unk);
        ComPtr<IDataBlock> block;
        if (unk) {
            EXPECT_EQ(owner.As(block), S_OK);
        }
        return block;
    }
    // Everything left, read in blocks of `frames`.
    Bytes ReadAll(LONG frames, int* blocks = nullptr) {
        Bytes all;
        // The loop ends at the first empty block, so n is then the number of blocks that held
        // data. With 9000 frames read 4096 at a time, the blocks hold 4096, 4096 and 808 frames,
        // and the empty one comes at n = 3. If a null block ends the loop, *blocks is not written.
        for (int n = 0;; ++n) {
            ComPtr<IDataBlock> b = Read(frames);
            if (!b) {
                ADD_FAILURE() << "null block";
                return all;
            }
            const Bytes got = BlockBytes(b.Get());
            if (got.empty()) {
                if (blocks) *blocks = n;
                return all;
            }
            Append(all, got);
        }
    }
    static Bytes BlockBytes(IDataBlock* block) {
        BYTE* p = nullptr;
        LONG size = -1;
        EXPECT_EQ(block->GetBuffer(&p), S_OK);
        EXPECT_EQ(block->GetSize(&size), S_OK);
        // A size of 0 and the untouched -1 of a failed GetSize both give an empty result.
        // Otherwise the bytes are copied, so they stay valid after the block is released.
        if (size <= 0) return {};
        return Bytes(p, p + size);
    }
    static Bytes RecordOf(IUnknown* formatObject) {
        ComPtr<IAudioFormat> f;
        EXPECT_EQ(formatObject->QueryInterface(IID_IAudioFormat, f.PutVoid()), S_OK);
        if (!f) return {};
        BYTE r[180] = {};
        EXPECT_EQ(f->GetWaveFormat(r, 0), S_OK);
        // The length comes from cbSize, the WORD at offset 16: 18 bytes for a plain record, 18 +
        // 22 = 40 for an extensible one. Cutting the buffer there lets records be compared as
        // whole byte strings.
        return Bytes(r, r + 18 + Get16(r, 16));
    }
    static Bytes BlockRecord(IDataBlock* block) {
        ComPtr<IUnknown> f;
        EXPECT_EQ(block->GetFormat(f.Put()), S_OK);
        return f ? RecordOf(f.Get()) : Bytes{};
    }
    Bytes FileRecord() {
        IUnknown* f = reinterpret_cast<IUnknown*>(0xdeadbeef);
        EXPECT_EQ(m_reader->get_Format(&f), S_OK);
        ComPtr<IUnknown> owner;
        owner.Attach(f);
        return f ? RecordOf(f) : Bytes{};
    }
    // The error object the last failing call left: description and source.
    static std::wstring TakeErrorDescription(std::wstring* source = nullptr) {
        IErrorInfo* info = nullptr;
        // GetErrorInfo hands the thread's error object over and clears it. A second call without a
        // new failure finds nothing, so description and source have to be taken in the same call.
        if (::GetErrorInfo(0, &info) != S_OK || !info) return L"<none>";
        // Either string may stay null. The conversions below turn null into empty text, and
        // SysFreeString accepts null.
        BSTR d = nullptr, s = nullptr;
        info->GetDescription(&d);
        info->GetSource(&s);
        std::wstring text = d ? d : L"";
        if (source) *source = s ? s : L"";
        ::SysFreeString(d);
        ::SysFreeString(s);
        info->Release();
        return text;
    }

    ComPtr<tavel::CComObject<media::CWaveReader>> m_reader;
};

// The record serves twice: it is written into the fmt chunk and is also what the reader must
// report. The mask is listed separately because a plain record has no field for it, and 0 is
// expected then.
struct FormatCase {
    const char* name;
    Record record;
    uint32_t mask;  // what the format object reports
};

// The table runs through PCM and float, plain and extensible records, 8 to 64 bits, 1 to 8
// channels and 8000 to 384000 Hz. Each non-zero mask has as many bits set as there are channels,
// for example eight in 0x63F. The three-channel case without a mask must report 0, not a made-up
// layout.
std::vector<FormatCase> AcceptedFormats() {
    return {
        {"pcm8 mono 8k", Plain(WAVE_FORMAT_PCM, 8000, 1, 8), 0},
        {"pcm16 stereo 44k1", Plain(WAVE_FORMAT_PCM, 44100, 2, 16), 0},
        {"pcm24 5.1 96k", Plain(WAVE_FORMAT_PCM, 96000, 6, 24), 0},
        {"pcm32 stereo 384k", Plain(WAVE_FORMAT_PCM, 384000, 2, 32), 0},
        {"float32 stereo 48k", Plain(WAVE_FORMAT_IEEE_FLOAT, 48000, 2, 32), 0},
        {"float64 mono 22k05", Plain(WAVE_FORMAT_IEEE_FLOAT, 22050, 1, 64), 0},
        {"ext pcm16 stereo", Extensible(kPcm, 44100, 2, 16, 16, 0x3), 0x3},
        {"ext pcm 20 in 24, 5.1", Extensible(kPcm, 48000, 6, 24, 20, 0x3F), 0x3F},
        {"ext pcm32 7.1", Extensible(kPcm, 96000, 8, 32, 32, 0x63F), 0x63F},
        {"ext pcm8 no mask", Extensible(kPcm, 11025, 3, 8, 8, 0), 0},
        {"ext float32 quad", Extensible(kFloat, 192000, 4, 32, 32, 0x33), 0x33},
        {"ext float64 stereo", Extensible(kFloat, 44100, 2, 64, 64, 0x3), 0x3},
    };
}

}  // namespace

// Every accepted format opens, reports itself, and reads back its bytes.
TEST_F(MediaWaveReader, EveryFormatOpensAndReadsBack) {
    for (const FormatCase& c : AcceptedFormats()) {
        SCOPED_TRACE(c.name);
        // Block align is at offset 12 of the record and the rate at offset 4. For 24-bit 5.1 the
        // align is 6 * 3 = 18, so 301 frames make 5418 bytes.
        const size_t align = Get16(c.record.bytes, 12);
        const uint32_t rate = Get32(c.record.bytes, 4);
        const size_t frames = 301;
        const Bytes data = Noise(frames * align, static_cast<uint32_t>(align));
        TempFile file(SimpleWav(c.record, data));
        // The same reader opens one file after another with no Close between, so each pass after
        // the first also replaces an open file.
        ASSERT_EQ(Open(file.Path()), S_OK);
        EXPECT_EQ(Length(), static_cast<LONG>(frames));
        EXPECT_EQ(Position(), 0);
        DOUBLE ms = -1;
        EXPECT_EQ(m_reader->get_DurationMs(&ms), S_OK);
        // Worked out from frames and rate, not from bytes: 301 frames at 8000 Hz last 37.625 ms.
        EXPECT_DOUBLE_EQ(ms, frames * 1000.0 / rate);
        EXPECT_EQ(FileRecord(), FmtBody(c.record));

        IUnknown* fmt = nullptr;
        ASSERT_EQ(m_reader->get_Format(&fmt), S_OK);
        ComPtr<IUnknown> fmtOwner;
        fmtOwner.Attach(fmt);
        ComPtr<IAudioFormatInfo> info;
        ASSERT_EQ(fmtOwner.As(info), S_OK);
        LONG v = -1;
        EXPECT_EQ(info->GetSampleRate(&v), S_OK);
        EXPECT_EQ(v, static_cast<LONG>(rate));
        EXPECT_EQ(info->GetChannels(&v), S_OK);
        EXPECT_EQ(v, Get16(c.record.bytes, 2));
        EXPECT_EQ(info->GetBitsPerSample(&v), S_OK);
        // This is the container size at offset 14. The format with 20 valid bits in 24 must report
        // 24.
        EXPECT_EQ(v, Get16(c.record.bytes, 14));
        EXPECT_EQ(info->GetChannelMask(&v), S_OK);
        EXPECT_EQ(static_cast<uint32_t>(v), c.mask);

        // Reading 100 frames first and the rest later shows that the position counts frames, not
        // bytes, and that the second read goes on exactly where the first stopped.
        ComPtr<IDataBlock> first = Read(100);
        ASSERT_TRUE(first);
        EXPECT_EQ(BlockRecord(first.Get()), FmtBody(c.record));
        Bytes all = BlockBytes(first.Get());
        EXPECT_EQ(all.size(), 100 * align);
        EXPECT_EQ(Position(), 100);
        // Only 201 frames are left, so the request for 1000 is answered with one short block and
        // then an empty one.
        Append(all, ReadAll(1000));
        EXPECT_EQ(all, data);
        EXPECT_EQ(Position(), static_cast<LONG>(frames));
    }
}

// The bytes do not depend on the block size, and the last block is short.
TEST_F(MediaWaveReader, BlockSizesGiveTheSameBytes) {
    const Record r = Plain(WAVE_FORMAT_PCM, 44100, 2, 24);
    const Bytes data = Noise(9000 * 6, 5);
    TempFile file(SimpleWav(r, data));
    struct Size {
        LONG frames;
        int blocks;
    };
    // Block counts for 9000 frames: 17 goes in 529 times with 7 frames over, giving 530 blocks;
    // 4096 goes in twice with 808 over, giving 3. The largest LONG times 6 bytes per frame does
    // not fit in 32 bits, yet it must give the whole file in one block.
    for (const Size& s : {Size{1, 9000}, Size{17, 530}, Size{4096, 3}, Size{0x7FFFFFFF, 1}}) {
        SCOPED_TRACE(s.frames);
        // Opening the file again puts the position back to 0, as the previous pass read to the
        // end.
        ASSERT_EQ(Open(file.Path()), S_OK);
        int blocks = 0;
        EXPECT_EQ(ReadAll(s.frames, &blocks), data);
        EXPECT_EQ(blocks, s.blocks);
    }
}

// At the end every Read gives a new empty block in the file's format, never null.
TEST_F(MediaWaveReader, EndOfDataGivesEmptyBlocks) {
    const Record r = Plain(WAVE_FORMAT_IEEE_FLOAT, 48000, 1, 32);
    TempFile file(SimpleWav(r, Noise(3 * 4, 1)));
    ASSERT_EQ(Open(file.Path()), S_OK);
    // This read stops exactly at the end and is still a full block. The end shows only in the next
    // read.
    ComPtr<IDataBlock> all = Read(3);
    ASSERT_TRUE(all);
    EXPECT_EQ(BlockBytes(all.Get()).size(), 12u);
    for (int i = 0; i < 3; ++i) {
        ComPtr<IDataBlock> empty = Read(5);
        ASSERT_TRUE(empty);
        // The first block is still held here, so a new block cannot happen to get the same
        // address.
        EXPECT_NE(empty.Get(), all.Get());
        LONG size = -1;
        EXPECT_EQ(empty->GetSize(&size), S_OK);
        EXPECT_EQ(size, 0);
        EXPECT_EQ(BlockRecord(empty.Get()), FmtBody(r));
        EXPECT_EQ(Position(), 3);
    }

    // An empty data chunk: length 0, and the first block is already empty.
    TempFile none(SimpleWav(r, {}));
    ASSERT_EQ(Open(none.Path()), S_OK);
    EXPECT_EQ(Length(), 0);
    ComPtr<IDataBlock> empty = Read(1);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(BlockBytes(empty.Get()).empty());
}

// How the container and the chunks around the samples are read.
TEST_F(MediaWaveReader, ContainersAndChunkLayouts) {
    const Record mono8 = Plain(WAVE_FORMAT_PCM, 22050, 1, 8);
    const Record st16 = Plain(WAVE_FORMAT_PCM, 44100, 2, 16);
    const Bytes odd = Noise(7, 2);     // 7 frames of 8-bit mono: an odd data chunk
    const Bytes data16 = Noise(40, 3);  // 10 frames of stereo 16-bit
    // The body is 15 bytes long. A reader that skips the size alone, without the pad byte after an
    // odd chunk, would look for the next chunk one byte too early.
    const Bytes list = Chunk("LIST", Bytes{'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 3, 0, 0, 0, 'a', 'b', 'c'});
    struct Case {
        const char* name;
        Bytes file;
        LONG frames;
        Bytes data;
        // The record as the format object gives it. A 16-byte fmt chunk has no cbSize, but the
        // expected record is still the full one with cbSize 0.
        Bytes record;
    };
    Bytes longData16 = data16;
    // 42 bytes at 4 bytes per frame are 10 frames and 2 bytes over.
    Append(longData16, Bytes{1, 2});  // half a frame more than whole frames
    // The samples used are the smaller of the declared size and what the file holds, rounded down
    // to whole frames. A ds64 size of 16 gives 16 / 4 = 4 frames, while one of 1 << 40 is cut to
    // the 40 bytes present and gives 10.
    const Case cases[] = {
        {"plain", SimpleWav(st16, data16), 10, data16, FmtBody(st16)},
        {"16-byte fmt", Riff({Chunk("fmt ", FmtBody(st16, false)), Chunk("data", data16)}), 10, data16, FmtBody(st16)},
        {"fmt with padding after cbSize",
         [&] {
             // cbSize is 0, so the four bytes after it belong to no field. They must neither fail
             // the file nor turn up in the reported record.
             Bytes body = FmtBody(st16);
             Append(body, Bytes{0, 0, 0, 0});
             return Riff({Chunk("fmt ", body), Chunk("data", data16)});
         }(),
         10, data16, FmtBody(st16)},
        {"LIST before fmt and data, odd sizes padded",
         Riff({list, Chunk("fmt ", FmtBody(mono8)), Chunk("junk", Bytes{9}), list, Chunk("data", odd)}), 7, odd,
         FmtBody(mono8)},
        {"chunks after data are not data",
         Riff({Chunk("fmt ", FmtBody(mono8)), Chunk("data", odd), list, Chunk("data", Noise(8, 9))}), 7, odd,
         FmtBody(mono8)},
        {"RIFF size 0 (never finalised)", Riff({Chunk("fmt ", FmtBody(st16)), Chunk("data", data16)}, "RIFF", "WAVE", 0),
         10, data16, FmtBody(st16)},
        {"partial last frame left out", SimpleWav(st16, longData16), 10, data16, FmtBody(st16)},
        {"data chunk past the file end: what is there",
         [&] {
             // The header claims 1000000 bytes, but 40 + 2 follow it. Cutting to the file end and
             // then to whole frames leaves 10 frames.
             Bytes f = Riff({Chunk("fmt ", FmtBody(st16)), Chunk("data", data16, 1000000)});
             Append(f, Bytes{7, 7});  // half a frame more
             return f;
         }(),
         10, data16, FmtBody(st16)},
        {"RF64", Rf64Wav(st16, data16, data16.size()), 10, data16, FmtBody(st16)},
        {"BW64", [&] {
             // BW64 differs from RF64 here in the first four bytes alone and must be read the same
             // way.
             Bytes f = Rf64Wav(st16, data16, data16.size());
             std::memcpy(f.data(), "BW64", 4);
             return f;
         }(),
         10, data16, FmtBody(st16)},
        {"RF64 with a short data size in ds64", Rf64Wav(st16, data16, 16), 4, Bytes(data16.begin(), data16.begin() + 16),
         FmtBody(st16)},
        {"RF64 with ds64 data size past the end", Rf64Wav(st16, data16, uint64_t{1} << 40), 10, data16, FmtBody(st16)},
        {"RF64 with a 32-bit data size", [&] {
             Bytes f = Rf64Wav(st16, data16, 1000);
             // The data chunk's own size field, when not 0xFFFFFFFF, is the size.
             const size_t at = f.size() - data16.size() - 4;
             // The size field is the four bytes just before the samples. Counting back from the
             // end finds it because the data chunk comes last and its 40 bytes need no padding. A
             // size of 8 gives 8 / 4 = 2 frames, although ds64 says 1000.
             Put32(f.data(), at, 8);
             return f;
         }(),
         2, Bytes(data16.begin(), data16.begin() + 8), FmtBody(st16)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file(c.file);
        ASSERT_EQ(Open(file.Path()), S_OK);
        EXPECT_EQ(Length(), c.frames);
        EXPECT_EQ(FileRecord(), c.record);
        // Three does not divide 10, 7, 4 or 2, so the last block of samples is short in every
        // case.
        EXPECT_EQ(ReadAll(3), c.data);
    }
}

// Every way a file can be unusable: its own code, a description, and the reader closed.
TEST_F(MediaWaveReader, BadFilesFailWithTheirCode) {
    const Record st16 = Plain(WAVE_FORMAT_PCM, 44100, 2, 16);
    const Bytes data = Noise(16, 4);
    // Wraps a record in an otherwise good file, so the record is the one thing that can make Open
    // fail.
    auto withFmt = [&](const Record& r) { return SimpleWav(r, data); };
    auto fmtBytes = [&](Bytes body, int64_t size = -1) {
        return Riff({Chunk("fmt ", body, size), Chunk("data", data)});
    };
    Record noChannels = st16;
    // Offset 2 is the channel count. Below, offset 12 is the block align, which should be 2 * 16 /
    // 8 = 4.
    Put16(noChannels.bytes, 2, 0);
    Record badAlign = st16;
    Put16(badAlign.bytes, 12, 3);
    // The tag promises the extensible fields, but the record is a plain one without them.
    Record extShort = Plain(WAVE_FORMAT_EXTENSIBLE, 44100, 2, 16);
    Record cbPastChunk = st16;
    // cbSize 22 calls for 18 + 22 = 40 bytes, while the case below writes a chunk of 18.
    Put16(cbPastChunk.bytes, 16, 22);
    Record validAbove = Extensible(kPcm, 44100, 2, 16, 20, 3);
    // The good file that the truncated cases cut. Its first chunk header takes bytes 12 to 19, so
    // a cut at 11 leaves the RIFF header incomplete, one at 16 ends in that chunk header, and one
    // at 30 ends in the fmt body.
    Bytes full = SimpleWav(st16, data);
    struct Case {
        const char* name;
        Bytes file;
        HRESULT expected;
    };
    // The codes separate a wrong file header, a file that ends too early, a contradictory
    // structure and a sound format that is not accepted. A LIST chunk running past the end after a
    // good fmt chunk counts as having no data chunk, not as truncated.
    const Case cases[] = {
        {"empty file", {}, media::kHrNotWaveFile},
        {"11 bytes", Bytes(full.begin(), full.begin() + 11), media::kHrNotWaveFile},
        {"RIFX", [&] { Bytes f = full; std::memcpy(f.data(), "RIFX", 4); return f; }(), media::kHrNotWaveFile},
        {"RIFF AVI", [&] { Bytes f = full; std::memcpy(f.data() + 8, "AVI ", 4); return f; }(), media::kHrNotWaveFile},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '\n'}, media::kHrNotWaveFile},
        {"ends in a chunk header", Bytes(full.begin(), full.begin() + 16), media::kHrWaveTruncated},
        {"ends in the fmt chunk", Bytes(full.begin(), full.begin() + 30), media::kHrWaveTruncated},
        {"ends in a chunk header after fmt", Bytes(full.begin(), full.begin() + 12 + 24 + 5), media::kHrWaveTruncated},
        {"fmt of 14 bytes", fmtBytes(Bytes(st16.bytes, st16.bytes + 14)), media::kHrWaveMalformed},
        {"fmt of 0 bytes", fmtBytes({}), media::kHrWaveMalformed},
        {"cbSize beyond the fmt chunk", fmtBytes(Bytes(cbPastChunk.bytes, cbPastChunk.bytes + 18)),
         media::kHrWaveMalformed},
        {"extensible without its fields", withFmt(extShort), media::kHrWaveMalformed},
        {"0 channels", withFmt(noChannels), media::kHrWaveMalformed},
        {"block align wrong", withFmt(badAlign), media::kHrWaveMalformed},
        {"valid bits above container", withFmt(validAbove), media::kHrWaveMalformed},
        {"data before fmt", Riff({Chunk("data", data), Chunk("fmt ", FmtBody(st16))}), media::kHrWaveMalformed},
        {"two fmt chunks", Riff({Chunk("fmt ", FmtBody(st16)), Chunk("fmt ", FmtBody(st16)), Chunk("data", data)}),
         media::kHrWaveMalformed},
        {"no chunks at all", Riff({}), media::kHrWaveMalformed},
        {"only a LIST", Riff({Chunk("LIST", Noise(10, 1))}), media::kHrWaveMalformed},
        {"no data chunk", Riff({Chunk("fmt ", FmtBody(st16)), Chunk("LIST", Noise(10, 1))}), media::kHrNoDataChunk},
        {"LIST chunk running past the end", Riff({Chunk("fmt ", FmtBody(st16)), Chunk("LIST", Noise(10, 1), 5000)}),
         media::kHrNoDataChunk},
        {"RF64 without ds64", [&] { Bytes f = full; std::memcpy(f.data(), "RF64", 4); return f; }(),
         media::kHrWaveMalformed},
        {"RF64 ends in ds64", [&] { Bytes f = Rf64Wav(st16, data, 16); f.resize(30); return f; }(),
         media::kHrWaveTruncated},
        {"ds64 in a RIFF file", Riff({Chunk("fmt ", FmtBody(st16)), Chunk("ds64", Ds64Body(1, 2, 3)), Chunk("data", data)}),
         media::kHrWaveMalformed},
        {"ADPCM", withFmt(Plain(2, 44100, 2, 4)), media::kHrWaveUnsupported},
        {"PCM 12 bits", withFmt(Plain(WAVE_FORMAT_PCM, 44100, 1, 12)), media::kHrWaveUnsupported},
        {"float 16 bits", withFmt(Plain(WAVE_FORMAT_IEEE_FLOAT, 44100, 2, 16)), media::kHrWaveUnsupported},
        {"9 channels", withFmt(Plain(WAVE_FORMAT_PCM, 44100, 9, 16)), media::kHrWaveUnsupported},
        {"4000 Hz", withFmt(Plain(WAVE_FORMAT_PCM, 4000, 2, 16)), media::kHrWaveUnsupported},
        {"768000 Hz", withFmt(Plain(WAVE_FORMAT_PCM, 768000, 2, 16)), media::kHrWaveUnsupported},
        {"extensible ADPCM", withFmt(Extensible(kAdpcm, 44100, 2, 16, 16, 3)), media::kHrWaveUnsupported},
    };
    TempFile good(full);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A good file is opened before each bad one. Without it, the length of 0 checked below
        // would prove nothing about closing.
        ASSERT_EQ(Open(good.Path()), S_OK);
        TempFile file(c.file);
        EXPECT_EQ(Open(file.Path()), c.expected);
        std::wstring source;
        // Taken straight after the failed Open, because the failing Read further down may leave an
        // error object of its own.
        const std::wstring description = TakeErrorDescription(&source);
        EXPECT_GT(description.size(), 10u);
        EXPECT_EQ(source, L"tavelmedia.WaveReader.1");
        // The good file opened before is closed: a failed Open leaves nothing open.
        EXPECT_EQ(Length(), 0);
        // A failing Read must still set the out pointer to null, so a caller can release it
        // without looking at the result first.
        IUnknown* block = reinterpret_cast<IUnknown*>(0xdeadbeef);
        EXPECT_EQ(m_reader->Read(1, &block), media::kHrReaderNotOpen);
        EXPECT_EQ(block, nullptr);
    }
}

TEST_F(MediaWaveReader, MissingAndUnreadableFiles) {
    // GetTempPathW returns a folder ending in a backslash, so file names are appended directly.
    wchar_t folder[MAX_PATH];
    ::GetTempPathW(MAX_PATH, folder);
    EXPECT_EQ(Open(std::wstring(folder) + L"tavelmedia-no-such-file.wav"), media::kHrFileNotFound);
    EXPECT_NE(TakeErrorDescription().find(L"tavelmedia-no-such-file.wav"), std::wstring::npos);
    EXPECT_EQ(Open(std::wstring(folder) + L"no-such-folder-4711\\x.wav"), media::kHrFileNotFound);
    // The folder exists, so the answer is that it cannot be read, not that it was not found.
    EXPECT_EQ(Open(folder), media::kHrFileNotReadable);  // a folder
    EXPECT_GT(TakeErrorDescription().size(), 10u);
    // A null or empty path is a mistake in the call and gets the argument code, not the code for a
    // missing file.
    EXPECT_EQ(m_reader->Open(nullptr), E_INVALIDARG);
    EXPECT_EQ(Open(L""), E_INVALIDARG);
}

// Opening again closes the first file; Close closes; closed members behave.
TEST_F(MediaWaveReader, ReopenCloseAndCallErrors) {
    // Frames are 4 bytes in both formats, so the files hold 400 / 4 = 100 and 48 / 4 = 12 frames.
    const Record a = Plain(WAVE_FORMAT_PCM, 44100, 2, 16);
    const Record b = Plain(WAVE_FORMAT_IEEE_FLOAT, 96000, 1, 32);
    TempFile fa(SimpleWav(a, Noise(400, 1)));
    const Bytes dataB = Noise(48, 2);
    TempFile fb(SimpleWav(b, dataB));
    ASSERT_EQ(Open(fa.Path()), S_OK);
    // Moves the position away from 0, so that the 0 after the second Open shows a reset.
    ASSERT_TRUE(Read(30));
    EXPECT_EQ(Position(), 30);
    ASSERT_EQ(Open(fb.Path()), S_OK);
    EXPECT_EQ(Position(), 0);
    EXPECT_EQ(Length(), 12);
    EXPECT_EQ(FileRecord(), FmtBody(b));
    EXPECT_EQ(ReadAll(5), dataB);
    // The first file is no longer held: it can be deleted.
    EXPECT_TRUE(::DeleteFileW(fa.Path().c_str()));

    // The reader is at the end of the data here. Even so, 0 and negative counts are refused and
    // not answered with an empty block.
    IUnknown* block = reinterpret_cast<IUnknown*>(0xdeadbeef);
    EXPECT_EQ(m_reader->Read(0, &block), E_INVALIDARG);
    EXPECT_EQ(block, nullptr);
    block = reinterpret_cast<IUnknown*>(0xdeadbeef);
    EXPECT_EQ(m_reader->Read(-5, &block), E_INVALIDARG);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(m_reader->Read(1, nullptr), E_POINTER);
    EXPECT_EQ(m_reader->get_Format(nullptr), E_POINTER);
    EXPECT_EQ(m_reader->get_LengthFrames(nullptr), E_POINTER);
    EXPECT_EQ(m_reader->get_PositionFrames(nullptr), E_POINTER);
    EXPECT_EQ(m_reader->get_DurationMs(nullptr), E_POINTER);

    EXPECT_EQ(m_reader->Close(), S_OK);
    // Closing a reader that is already closed succeeds and changes nothing.
    EXPECT_EQ(m_reader->Close(), S_OK);
    // Without a file the numeric getters return S_OK and 0. Format and Read have an object to hand
    // out, so they fail and null the pointer.
    EXPECT_EQ(Length(), 0);
    EXPECT_EQ(Position(), 0);
    DOUBLE ms = -1;
    EXPECT_EQ(m_reader->get_DurationMs(&ms), S_OK);
    EXPECT_EQ(ms, 0.0);
    IUnknown* fmt = reinterpret_cast<IUnknown*>(0xdeadbeef);
    EXPECT_EQ(m_reader->get_Format(&fmt), media::kHrReaderNotOpen);
    EXPECT_EQ(fmt, nullptr);
    EXPECT_EQ(m_reader->Read(1, &block), media::kHrReaderNotOpen);
    EXPECT_EQ(TakeErrorDescription(), L"No WAV file is open.");

    ComPtr<ISupportErrorInfo> support;
    ASSERT_EQ(m_reader->QueryInterface(IID_ISupportErrorInfo, support.PutVoid()), S_OK);
    // Clients ask this before they trust an error object to belong to the failed call. S_OK is
    // expected for the reader's own interface and S_FALSE for one it does not vouch for.
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IWaveReader), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IDataBlock), S_FALSE);
}

// Blocks and format objects outlive the reader and the file.
TEST_F(MediaWaveReader, BlocksOutliveTheReader) {
    const Record r = Plain(WAVE_FORMAT_PCM, 8000, 1, 16);
    const Bytes data = Noise(20, 6);
    ComPtr<IDataBlock> block;
    IUnknown* fmt = nullptr;
    {
        TempFile file(SimpleWav(r, data));
        ASSERT_EQ(Open(file.Path()), S_OK);
        block = Read(10);
        ASSERT_EQ(m_reader->get_Format(&fmt), S_OK);
        // A count of 0 shows that neither the block nor the format object holds the reader. Detach
        // leaves m_reader empty, so TearDown does not release it again.
        EXPECT_EQ(m_reader.Detach()->Release(), 0u);
    }
    ASSERT_TRUE(block);
    // Reader and TempFile are both gone by now, so the bytes must be in memory that the block
    // keeps itself.
    EXPECT_EQ(BlockBytes(block.Get()), data);
    EXPECT_EQ(RecordOf(fmt), FmtBody(r));
    // The block is still alive, so reaching 0 here also means that it holds no reference to this
    // format object.
    EXPECT_EQ(fmt->Release(), 0u);
    EXPECT_EQ(block.Detach()->Release(), 0u);
}
