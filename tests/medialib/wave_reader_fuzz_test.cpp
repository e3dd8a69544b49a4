// The WAV reader over mutated files: well-formed RIFF and RF64 files with
// extra chunks, then cut, with chunk sizes extended or shrunk, chunks
// duplicated, odd-sized chunks with and without their pad byte, ds64 sizes
// beyond the file, garbage inserted, bytes flipped. Every file is written to
// one temporary file and read through the reader's interface in random
// portions. Each must either open and read consistently (the format is some
// fmt chunk's record, the bytes are the file's own bytes right after some
// data chunk header, as many whole frames as that chunk and the file hold,
// in whole-frame blocks that end in an empty one) or fail with one of the
// reader's codes and a description; and a file cut after it was opened
// ends the data where it now ends. A watchdog turns a hang into a failure.
// The header parser alone then meets the same kind of files through a source
// whose reads fail or come back short.
//
// Seeded: TAVEL_WAVE_FUZZ_SEED repeats a run, TAVEL_FUZZ_SCALE makes it longer.
#include <gtest/gtest.h>

#include "media_interfaces.h"

#include <oleauto.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "com/comptr.h"
#include "com/module.h"
#include "com/object.h"
#include "hostile_support.h"
#include "medialib/errors.h"
#include "medialib/wave_format.h"
#include "medialib/wave_reader.h"
#include "wav_builder.h"

using namespace mediatest;
using tavel::ComPtr;
namespace media = tavel::media;

namespace {

// Every rate lies within the 8000 to 384000 Hz that the layout parser accepts, so an unmutated
// file is never refused for its rate.
const uint32_t kRates[] = {8000, 11025, 22050, 44100, 48000, 96000, 192000, 384000};

// Makes a record the reader has to accept, because RunFile fails the test when an unmutated file
// is refused. Extensible records get valid bits equal to the container bits; other combinations
// would be refused for some types.
Record RandomRecord(tavel_test::Rng& rng) {
    const SampleType type = media::kAllSampleTypes[rng.Below(6)];
    const uint16_t channels = static_cast<uint16_t>(rng.Between(1, 8));
    const uint32_t rate = kRates[rng.Below(std::size(kRates))];
    const uint16_t bits = static_cast<uint16_t>(media::BitsOf(type));
    if (rng.Chance(35))
        return Extensible(media::IsFloat(type) ? kFloat : kPcm, rate, channels, bits, bits,
                          static_cast<uint32_t>(rng.Next()));
    return RecordFor(type, rate, channels);
}

// Where each chunk of a file is, as it was built.
struct Built {
    // Mutate edits these bytes in place but leaves the offsets below as built. After a cut or an
    // insertion an offset may point into the middle of other data or past the end.
    Bytes file;
    std::vector<size_t> chunkOffsets;  // every chunk header, in order
    bool rf64 = false;
    size_t ds64Offset = 0;
    // Used only for unmutated files, where CheckOpened compares the samples at exactly this place.
    size_t dataOffset = 0;  // of the first sample byte
    // Whole frames only; a partial frame at the end of the data chunk is not counted.
    size_t dataFrames = 0;
};

// Builds a well-formed file: up to two other chunks, fmt, perhaps another chunk, data, perhaps one
// more. For RF64 a ds64 chunk then goes in front. The offsets are taken last, once the chunk list
// is final.
Built BuildFile(tavel_test::Rng& rng) {
    Built b;
    const Record record = RandomRecord(rng);
    const uint16_t frameBytes = Get16(record.bytes, 12);
    std::vector<Bytes> chunks;
    // Bodies of 0 to 40 bytes include empty and odd sizes, so the reader has to skip pad bytes
    // even in unmutated files.
    auto junk = [&](const char* tag) {
        Bytes body(static_cast<size_t>(rng.Between(0, 40)));
        rng.Fill(body.data(), body.size());
        return Chunk(tag, body);
    };
    static const char* kOther[] = {"LIST", "fact", "cue ", "JUNK", "bext", "id3 "};
    const int before = static_cast<int>(rng.Between(0, 2));
    for (int i = 0; i < before; ++i) chunks.push_back(junk(kOther[rng.Below(std::size(kOther))]));
    // Only a record that is not extensible may be stored in the short 16-byte fmt form, which ends
    // before cbSize; an extensible one would lose its subformat.
    const bool plain16 = Get16(record.bytes, 0) != WAVE_FORMAT_EXTENSIBLE && rng.Chance(30);
    chunks.push_back(Chunk("fmt ", FmtBody(record, !plain16)));
    if (rng.Chance(30)) chunks.push_back(junk(kOther[rng.Below(std::size(kOther))]));
    // About 3 files in 1000 are long and the rest hold at most 600 frames, which keeps thousands
    // of files quick. Zero frames is a valid file too.
    const size_t frames = rng.Below(1000) < 3 ? static_cast<size_t>(rng.Between(20000, 100000))
                                        : static_cast<size_t>(rng.Between(0, 600));
    // One file in five gets 1 to frameBytes bytes more. With 10 frames of 4 bytes, 3 more bytes
    // leave 10 whole frames, but 4 more make 11, so dataFrames is worked out from the byte count
    // further down.
    Bytes data(frames * frameBytes + (rng.Chance(20) ? static_cast<size_t>(rng.Between(1, frameBytes)) : 0));
    rng.Fill(data.data(), data.size());
    b.rf64 = rng.Chance(25);
    // In RF64 the 32-bit size field holds 0xFFFFFFFF and the real size stands in ds64.
    chunks.push_back(Chunk("data", data, b.rf64 ? 0xFFFFFFFFll : -1));
    if (rng.Chance(30)) chunks.push_back(junk(kOther[rng.Below(std::size(kOther))]));
    if (b.rf64) {
        Bytes body;
        for (const Bytes& c : chunks) Append(body, c);
        // The size covers the 4 bytes of the form type, the 36 bytes of the ds64 chunk itself (8
        // of header, 28 of body) and the other chunks, which were summed before ds64 joined the
        // list.
        chunks.insert(chunks.begin(), Chunk("ds64", Ds64Body(4 + 36 + body.size(), data.size(), frames)));
    }
    b.file = Riff(chunks, b.rf64 ? (rng.Chance(50) ? "RF64" : "BW64") : "RIFF", "WAVE", b.rf64 ? 0xFFFFFFFFll : -1);
    // The first chunk header follows the 12 bytes of file tag, size and form type.
    size_t at = 12;
    for (const Bytes& c : chunks) {
        b.chunkOffsets.push_back(at);
        // The samples begin after the 8 bytes of tag and size.
        if (std::memcmp(c.data(), "data", 4) == 0) b.dataOffset = at + 8;
        at += c.size();
    }
    b.dataFrames = data.size() / frameBytes;
    if (b.rf64) b.ds64Offset = 12;
    return b;
}

// A write that would not fit is dropped, so Mutate can pass offsets that an earlier cut has left
// beyond the end.
void PutU32(Bytes& f, size_t at, uint32_t v) {
    if (at + 4 <= f.size()) Put32(f.data(), at, v);
}

// One to three random mutations; returns their names.
std::string Mutate(tavel_test::Rng& rng, Built& b) {
    std::string names;
    Bytes& f = b.file;
    const int count = static_cast<int>(rng.Between(1, 3));
    // Stops once a cut has emptied the file, since the cases below pick positions below f.size()
    // and need at least one byte.
    for (int m = 0; m < count && !f.empty(); ++m) {
        // Picks an offset as built. After an insertion it may no longer be a chunk header, which
        // merely puts the change somewhere else.
        const size_t chunk = b.chunkOffsets.empty() ? 12 : b.chunkOffsets[rng.Below(b.chunkOffsets.size())];
        switch (rng.Below(11)) {
            case 0:
                // The new size is below the old one, so at least one byte goes, and possibly all
                // of them.
                f.resize(static_cast<size_t>(rng.Below(f.size())));
                names += "cut ";
                break;
            case 1: {  // a chunk claims more
                // Values at which 32-bit or signed sums go wrong: 0xFFFFFFF8 plus an 8-byte header
                // wraps to 0, as does 0xFFFFFFFF plus its pad byte.
                static const uint32_t kSizes[] = {0xFFFFFFFFu, 0xFFFFFFFEu, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFF8u};
                const uint32_t now = chunk + 8 <= f.size() ? Get32(f.data(), chunk + 4) : 0;
                // The sum may wrap: a data chunk of an RF64 file holding 0xFFFFFFFF plus 1 becomes
                // 0, so "extend" can also yield a small size.
                PutU32(f, chunk + 4, rng.Chance(50) ? kSizes[rng.Below(std::size(kSizes))]
                                                    : now + static_cast<uint32_t>(rng.Between(1, 5000)));
                names += "extend ";
                break;
            }
            case 2: {  // a chunk claims less, maybe odd
                const uint32_t now = chunk + 8 <= f.size() ? Get32(f.data(), chunk + 4) : 0;
                // The new claim is strictly smaller. Nothing is smaller than 0, so an empty chunk
                // claims 1 byte instead.
                PutU32(f, chunk + 4, now > 0 ? static_cast<uint32_t>(rng.Below(now)) : 1);
                names += "shrink ";
                break;
            }
            case 3: {  // a chunk again, right after itself or elsewhere
                // Without a whole header there is no size to read, so this round changes nothing
                // and adds no name.
                if (chunk + 8 > f.size()) break;
                const size_t body = Get32(f.data(), chunk + 4);
                // The copy takes header, body and pad byte: a size of 5 gives 8 + 5 + 1 = 14
                // bytes. The body is capped at 1 MiB and the whole at the end of the file, because
                // the size may be 0xFFFFFFFF or mutated already.
                const size_t end = std::min(f.size(), chunk + 8 + std::min<size_t>(body + (body & 1), 1 << 20));
                // Taken out first, because a vector's insert may not be given a range of the same
                // vector.
                const Bytes copy(f.begin() + static_cast<std::ptrdiff_t>(chunk), f.begin() + static_cast<std::ptrdiff_t>(end));
                // Either right behind the original or at a built offset, which is clamped to the
                // file size when inserting.
                const size_t at = rng.Chance(50) ? end : b.chunkOffsets[rng.Below(b.chunkOffsets.size())];
                f.insert(f.begin() + static_cast<std::ptrdiff_t>(std::min(at, f.size())), copy.begin(), copy.end());
                names += "duplicate ";
                break;
            }
            case 4: {  // an odd-sized chunk, with or without its pad byte
                // Twice a number plus one is always odd, here 1 to 41 bytes.
                Bytes body(static_cast<size_t>(rng.Between(0, 20)) * 2 + 1);
                rng.Fill(body.data(), body.size());
                Bytes c = Chunk(rng.Chance(50) ? "LIST" : "odd ", body);
                // Drops the pad byte that an odd body ends with, so whatever follows starts one
                // byte earlier than the RIFF rule says.
                if (rng.Chance(50)) c.pop_back();
                const size_t at = b.chunkOffsets[rng.Below(b.chunkOffsets.size())];
                f.insert(f.begin() + static_cast<std::ptrdiff_t>(std::min(at, f.size())), c.begin(), c.end());
                names += "odd ";
                break;
            }
            case 5:  // ds64 sizes beyond the file, or a ds64 chunk of another size
                if (b.rf64) {
                    const size_t at = b.ds64Offset;
                    // Half the time the 64-bit data size inside ds64 changes, its low half at
                    // offset 16 of the chunk and its high half at 20. Any high half but 0 claims 4
                    // GiB or more.
                    if (rng.Chance(50)) {
                        PutU32(f, at + 16, static_cast<uint32_t>(rng.Next()));
                        PutU32(f, at + 20, static_cast<uint32_t>(rng.Between(0, 0xFFFFFFFFll)));
                    } else {
                        // Otherwise the size of the ds64 chunk itself changes, often to a value
                        // near the 28 bytes it was built with, on either side.
                        PutU32(f, at + 4, static_cast<uint32_t>(rng.Chance(50) ? rng.Between(0, 40) : rng.Next()));
                    }
                    names += "ds64 ";
                } else {
                    // A plain RIFF file has no ds64 chunk, so its overall size at offset 4 is
                    // replaced instead.
                    PutU32(f, 4, static_cast<uint32_t>(rng.Next()));  // the RIFF size
                    names += "riff-size ";
                }
                break;
            case 6: {
                const int flips = static_cast<int>(rng.Between(1, 8));
                // Two flips can hit the same bit and cancel out, so a file named "flip" may be
                // unchanged.
                for (int i = 0; i < flips; ++i) f[rng.Below(f.size())] ^= static_cast<BYTE>(1u << rng.Below(8));
                names += "flip ";
                break;
            }
            case 7: {  // bytes of a header field replaced at random
                // Mostly aims at the first 32 bytes of a chunk, its header and 24 bytes of body,
                // where the fields lie. A byte picked from the whole file would usually be a
                // sample and change nothing the parser looks at.
                const size_t at = rng.Chance(70) && chunk + 32 <= f.size() ? chunk + rng.Below(32) : rng.Below(f.size());
                f[at] = static_cast<BYTE>(rng.Next());
                names += "byte ";
                break;
            }
            case 8: {
                Bytes garbage(static_cast<size_t>(rng.Between(1, 64)));
                rng.Fill(garbage.data(), garbage.size());
                // The + 1 lets the garbage also land at the very end. Everything behind it moves,
                // by an odd distance too, so chunks lose their even alignment.
                const size_t at = rng.Below(f.size() + 1);
                f.insert(f.begin() + static_cast<std::ptrdiff_t>(at), garbage.begin(), garbage.end());
                names += "insert ";
                break;
            }
            case 9: {  // the fmt chunk's cbSize or block align
                // Looks only at offsets that still hold a fmt tag, since earlier mutations may
                // have moved the chunk.
                for (size_t c : b.chunkOffsets)
                    if (c + 26 <= f.size() && std::memcmp(f.data() + c, "fmt ", 4) == 0) {
                        if (rng.Chance(50))
                            Put16(f.data(), c + 8 + 16, static_cast<uint16_t>(rng.Next()));
                        else
                            Put16(f.data(), c + 8 + 12, static_cast<uint16_t>(rng.Below(80)));
                    }
                names += "fmt-field ";
                break;
            }
            default:
                // Appends 1 to 100 copies of one random byte behind the last chunk.
                f.resize(f.size() + static_cast<size_t>(rng.Between(1, 100)), static_cast<BYTE>(rng.Next()));
                names += "append ";
                break;
        }
    }
    return names;
}

// The reader's codes for a file it does not read.
bool IsReaderCode(HRESULT hr) {
    // Neither kHrFileNotReadable nor kHrReaderNotOpen is in the list, so a file refused with one
    // of those fails the test.
    return hr == media::kHrNotWaveFile || hr == media::kHrWaveTruncated || hr == media::kHrWaveMalformed ||
           hr == media::kHrWaveUnsupported || hr == media::kHrNoDataChunk;
}

// GetErrorInfo hands over the thread's error object and clears it, so a second call after the same
// failure returns an empty text. The result is also empty when there is no error object or no
// description.
std::wstring ErrorDescription() {
    IErrorInfo* info = nullptr;
    std::wstring text;
    if (::GetErrorInfo(0, &info) == S_OK && info) {
        BSTR description = nullptr;
        // The text is copied into the wstring before the BSTR is freed.
        if (SUCCEEDED(info->GetDescription(&description)) && description) text = description;
        ::SysFreeString(description);
        info->Release();
    }
    return text;
}

// Takes a block apart through its interfaces: returns its samples and writes its format into the
// record. The caller keeps its own reference and releases it afterwards.
Bytes BlockBytes(IUnknown* object, Record* record) {
    ComPtr<IUnknown> owner(object);
    ComPtr<IDataBlock> block;
    EXPECT_EQ(owner.As(block), S_OK);
    if (!block) return {};
    BYTE* bytes = nullptr;
    LONG size = -1;
    EXPECT_EQ(block->GetBuffer(&bytes), S_OK);
    EXPECT_EQ(block->GetSize(&size), S_OK);
    ComPtr<IUnknown> formatObject;
    EXPECT_EQ(block->GetFormat(formatObject.Put()), S_OK);
    ComPtr<IAudioFormat> format;
    EXPECT_EQ(formatObject.As(format), S_OK);
    if (format) {
        EXPECT_EQ(format->GetWaveFormat(record->bytes, 0), S_OK);
    }
    // Comes after the format has been fetched, so the empty block at the end of the data still
    // fills in the record that the caller compares.
    if (size <= 0 || !bytes) return {};
    // Copied out, so the samples stay valid after the block is released.
    return Bytes(bytes, bytes + size);
}

// Filled by ReaderFuzz and printed by the test at the end. Each file that gets an accepted verdict
// counts as either opened or refused.
struct Totals {
    uint64_t files = 0, opened = 0, refused = 0, cutAfterOpen = 0, framesRead = 0, reads = 0;
    // Indexed by the code minus kHrNotWaveFile, so the five codes must stay consecutive and in
    // this order.
    uint64_t codes[5] = {};  // refusals by code, kHrNotWaveFile to kHrNoDataChunk
};

// One reader and one temporary file serve the whole run, so state left over from one file can show
// up in the next. Call Ready after construction, then RunFile for each file. The Totals object
// must outlive this one.
class ReaderFuzz {
public:
    ReaderFuzz(uint64_t seed, Totals& totals) : m_rng(seed), m_totals(totals) {
        // The constructor uses EXPECT because a fatal gtest assertion needs a function returning
        // void. Ready reports afterwards whether everything needed is there.
        EXPECT_EQ(tavel::CreateComInstance<media::CWaveReader>(nullptr, IID_IWaveReader, m_reader.PutVoid()), S_OK);
        wchar_t folder[MAX_PATH];
        ::GetTempPathW(MAX_PATH, folder);
        // The process id keeps test processes running at the same time off each other's file.
        m_path = std::wstring(folder) + L"tavelmedia-fuzz-" + std::to_wstring(::GetCurrentProcessId()) + L".wav";
        // This handle stays open for the whole run, so it has to share reading with the reader.
        // The same handle later cuts the file while the reader has it open.
        m_file = ::CreateFileW(m_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
        EXPECT_NE(m_file, INVALID_HANDLE_VALUE);
        m_pathBstr = ::SysAllocString(m_path.c_str());
    }
    ~ReaderFuzz() {
        // Closed before the file is deleted, since a handle still held by the reader could keep
        // the file in place.
        if (m_reader) m_reader->Close();
        ::SysFreeString(m_pathBstr);
        if (m_file != INVALID_HANDLE_VALUE) ::CloseHandle(m_file);
        ::DeleteFileW(m_path.c_str());
    }

    // Must be true before the first RunFile, which uses the reader, the path and the handle
    // without checking them.
    bool Ready() const { return m_reader && m_file != INVALID_HANDLE_VALUE && m_pathBstr; }

    // Builds, mutates (or not), writes and reads one file.
    void RunFile(uint64_t index, Watchdog& watchdog) {
        Built built = BuildFile(m_rng);
        // About one file in ten stays as built; such a file must open and give back exactly its
        // own frames.
        const bool mutate = !m_rng.Chance(10);
        const std::string mutations = mutate ? Mutate(m_rng, built) : "none";
        // Reported before the reader sees the file, so a hang can be traced to its number and
        // mutations.
        watchdog.Progress(index, mutations + "(" + std::to_string(built.file.size()) + " bytes)");
        const Bytes& f = built.file;
        Write(f);
        ++m_totals.files;

        const HRESULT hr = m_reader->Open(m_pathBstr);
        const std::string what = "file " + std::to_string(index) + " (" + mutations + ", " + std::to_string(f.size()) + " bytes)";
        // Any other success code, such as S_FALSE, also lands here and then fails the check for a
        // reader's code.
        if (hr != S_OK) {
            ++m_totals.refused;
            ASSERT_TRUE(IsReaderCode(hr)) << what << ": 0x" << std::hex << hr;
            // The index stays within 0 to 4 because the assertion above has returned for any other
            // code.
            ++m_totals.codes[hr - media::kHrNotWaveFile];
            // Fetched before the reader is called again, as a later call could replace the
            // thread's error object.
            EXPECT_FALSE(ErrorDescription().empty()) << what << ": no description";
            ASSERT_FALSE(!mutate) << what << ": a well-formed file was refused";
            // After a refusal the reader must act as if nothing is open: length 0, Read fails and
            // its out pointer stays null.
            LONG frames = -1;
            EXPECT_EQ(m_reader->get_LengthFrames(&frames), S_OK);
            EXPECT_EQ(frames, 0);
            IUnknown* block = nullptr;
            EXPECT_EQ(m_reader->Read(1, &block), media::kHrReaderNotOpen);
            EXPECT_EQ(block, nullptr);
            return;
        }
        ++m_totals.opened;
        // Only an unmutated file passes on how it was built, which turns on the exact comparisons.
        CheckOpened(f, what, mutate ? nullptr : &built);
    }

private:
    // Writes from the start, then ends the file at the current position. Without that step a
    // 300-byte file after a 5000-byte one would keep 4700 old bytes. A failed assertion leaves
    // only this helper; the test's loop stops the run.
    void Write(const Bytes& f) {
        LARGE_INTEGER zero = {};
        ASSERT_TRUE(::SetFilePointerEx(m_file, zero, nullptr, FILE_BEGIN));
        DWORD written = 0;
        // An empty file needs no write, and written is still 0 for the comparison below.
        if (!f.empty()) {
            ASSERT_TRUE(::WriteFile(m_file, f.data(), static_cast<DWORD>(f.size()), &written, nullptr));
        }
        ASSERT_EQ(written, f.size());
        ASSERT_TRUE(::SetEndOfFile(m_file));
    }

    // Works through the test's own handle, so it can shorten the file while the reader has it
    // open.
    void Truncate(size_t bytes) {
        LARGE_INTEGER at = {};
        at.QuadPart = static_cast<LONGLONG>(bytes);
        ASSERT_TRUE(::SetFilePointerEx(m_file, at, nullptr, FILE_BEGIN));
        ASSERT_TRUE(::SetEndOfFile(m_file));
    }

    // Checks the format, then length and duration, may cut the file, reads to the end and last
    // compares the samples with f, which keeps the uncut bytes. An early return skips the Close at
    // the end; the destructor then closes the reader.
    void CheckOpened(const Bytes& f, const std::string& what, const Built* wellFormed) {
        // The format: a record the library reads, and some fmt chunk's bytes.
        IUnknown* formatUnknown = nullptr;
        ASSERT_EQ(m_reader->get_Format(&formatUnknown), S_OK) << what;
        ComPtr<IUnknown> formatOwner;
        // Attach takes over the reference that get_Format handed out, so it is released once.
        formatOwner.Attach(formatUnknown);
        ComPtr<IAudioFormat> format;
        ASSERT_EQ(formatOwner.As(format), S_OK);
        Record record;
        ASSERT_EQ(format->GetWaveFormat(record.bytes, 0), S_OK);
        media::SampleLayout layout;
        ASSERT_EQ(media::ParseSampleLayout(record.bytes, &layout), S_OK) << what;
        // The 18 fixed bytes plus the extension that cbSize counts: 40 for an extensible record
        // with 22.
        const size_t recordBytes = 18 + Get16(record.bytes, 16);
        bool fromFile = false;
        // Tries each place where the tag occurs, at any alignment, rather than walking the chunks.
        // Mutations move chunks, and the reader may rightly take a different fmt chunk than the
        // first.
        for (size_t at = Find(f, "fmt ", 0); at != SIZE_MAX && !fromFile; at = Find(f, "fmt ", at + 1)) {
            const size_t body = at + 8;
            const size_t chunkBytes = Get32(f.data(), at + 4);
            // A fmt body shorter than 18 bytes has no cbSize, so only its 16 basic bytes can be
            // compared. The record must then have a cbSize of 0, which the last part of the
            // condition checks.
            const size_t n = chunkBytes < 18 ? 16 : recordBytes;
            fromFile = body + n <= f.size() && std::memcmp(f.data() + body, record.bytes, n) == 0 &&
                       (n == recordBytes || Get16(record.bytes, 16) == 0);
        }
        EXPECT_TRUE(fromFile) << what << ": the format is no fmt chunk of the file";

        LONG length = -1;
        ASSERT_EQ(m_reader->get_LengthFrames(&length), S_OK);
        ASSERT_GE(length, 0);
        DOUBLE ms = -1;
        ASSERT_EQ(m_reader->get_DurationMs(&ms), S_OK);
        // At 44100 Hz, 22050 frames must give 500 ms. The tolerance grows with the duration, and
        // the 1 keeps it above zero for empty data.
        EXPECT_NEAR(ms, length * 1000.0 / layout.rateHz, 1e-6 * (1 + ms)) << what;

        // Now and then the file is cut while open: the data ends where the file now ends.
        size_t cutTo = SIZE_MAX;
        // Cuts after Open, so the length already reported no longer has to match what can be read.
        // The reader must cope without an error.
        if (m_rng.Chance(5) && !f.empty()) {
            cutTo = static_cast<size_t>(m_rng.Below(f.size()));
            Truncate(cutTo);
            ++m_totals.cutAfterOpen;
        }

        Bytes all;
        const uint64_t frameBytes = layout.frameBytes;
        for (int reads = 0;; ++reads) {
            // Names the file when the reader never hands out an empty block, rather than leaving
            // that to the watchdog.
            ASSERT_LT(reads, 100000) << what << ": Read never reaches the end";
            LONG ask;
            switch (m_rng.Below(4)) {
                case 0: ask = 1; break;
                case 1: ask = static_cast<LONG>(m_rng.Between(1, 700)); break;
                // May ask for up to 10 frames more than there are, so a request can run over the
                // end.
                case 2: ask = static_cast<LONG>(m_rng.Between(1, length + 10)); break;
                // The largest request there is: 2147483647 frames of 64 bytes do not fit in 32
                // bits, so the byte count must be limited before it is used.
                default: ask = LONG_MAX; break;
            }
            IUnknown* unknown = nullptr;
            ASSERT_EQ(m_reader->Read(ask, &unknown), S_OK) << what;
            ASSERT_NE(unknown, nullptr);
            ++m_totals.reads;
            Record blockRecord;
            const Bytes got = BlockBytes(unknown, &blockRecord);
            unknown->Release();
            // Holds for the empty last block as well, which must carry the same format.
            EXPECT_EQ(std::memcmp(blockRecord.bytes, record.bytes, recordBytes), 0) << what << ": block format";
            ASSERT_EQ(got.size() % frameBytes, 0u) << what;
            ASSERT_LE(got.size() / frameBytes, static_cast<uint64_t>(ask)) << what;
            // An empty block is the only sign of the end; Read still returns S_OK for it.
            if (got.empty()) break;
            Append(all, got);
            LONG position = -1;
            EXPECT_EQ(m_reader->get_PositionFrames(&position), S_OK);
            // The position counts the frames handed out so far, whatever sizes were asked for.
            EXPECT_EQ(static_cast<uint64_t>(position), all.size() / frameBytes) << what;
        }
        const uint64_t framesRead = all.size() / frameBytes;
        m_totals.framesRead += framesRead;
        // Uncut, the reader must deliver exactly the length it announced. After a cut it may
        // deliver less, or just as much when the cut fell behind the samples.
        if (cutTo == SIZE_MAX) {
            EXPECT_EQ(framesRead, static_cast<uint64_t>(length)) << what;
        } else {
            EXPECT_LE(framesRead, static_cast<uint64_t>(length)) << what;
        }

        // The bytes are the file's, right after some data chunk's header, as many
        // whole frames as that chunk claims (its ds64 size in RF64) and the file holds.
        const bool haveDs64 = f.size() >= 36 &&
                              (std::memcmp(f.data(), "RF64", 4) == 0 || std::memcmp(f.data(), "BW64", 4) == 0) &&
                              std::memcmp(f.data() + 12, "ds64", 4) == 0;
        // With ds64 as the first chunk at 12, its data size starts at 12 + 8 + 8 = 28, low half
        // first. This is why the test above asks for at least 36 bytes.
        const uint64_t ds64Data =
            haveDs64 ? static_cast<uint64_t>(Get32(f.data(), 28)) | static_cast<uint64_t>(Get32(f.data(), 32)) << 32 : 0;
        bool matched = false;
        for (size_t at = Find(f, "data", 12); at != SIZE_MAX && !matched; at = Find(f, "data", at + 1)) {
            const size_t body = at + 8;
            if (body > f.size()) continue;
            const uint32_t size32 = Get32(f.data(), at + 4);
            // The ds64 size counts only when the 32-bit field is 0xFFFFFFFF; any other value is
            // taken as it stands.
            const uint64_t claimed = size32 == 0xFFFFFFFFu && haveDs64 ? ds64Data : size32;
            // A claim beyond the file is cut to what is there. Claiming 5000 with 1003 bytes left
            // and 4-byte frames gives 250 frames.
            const uint64_t held = std::min<uint64_t>(claimed, f.size() - body);
            const uint64_t frames = held / frameBytes;
            // After a cut the count is limited by what still lies before it. With the body at 44,
            // a cut at 144 and 8-byte frames, 100 / 8 leaves 12 frames; a cut at or before the
            // body leaves none.
            const bool sameCount = cutTo == SIZE_MAX ? frames == static_cast<uint64_t>(length)
                                                     : framesRead == std::min<uint64_t>(frames, cutTo > body ? (cutTo - body) / frameBytes : 0);
            // Any one data chunk that fits in count and bytes is enough, since duplicated chunks
            // can leave several candidates.
            matched = sameCount && body + all.size() <= f.size() && std::memcmp(f.data() + body, all.data(), all.size()) == 0;
        }
        EXPECT_TRUE(matched) << what << ": " << framesRead << " frames that follow no data chunk header of the file";
        // The search above accepts any data chunk; an unmutated file must match the one it was
        // built with.
        if (wellFormed) {  // exactly the frames it was built with
            EXPECT_EQ(static_cast<size_t>(length), wellFormed->dataFrames) << what;
            EXPECT_EQ(std::memcmp(f.data() + wellFormed->dataOffset, all.data(), all.size()), 0) << what;
            if (cutTo == SIZE_MAX) {
                EXPECT_EQ(framesRead, wellFormed->dataFrames) << what;
            }
        }
        m_reader->Close();
    }

    // Searches byte by byte from the given position. It asks for 8 bytes from there on, so callers
    // can read the size behind the tag without a check of their own. The array parameter admits
    // only four-character tags.
    static size_t Find(const Bytes& f, const char (&tag)[5], size_t from) {
        for (size_t i = from; i + 8 <= f.size(); ++i)
            if (std::memcmp(f.data() + i, tag, 4) == 0) return i;
        return SIZE_MAX;
    }

    // One generator drives building, mutations, cuts and request sizes, so what a file looks like
    // depends on all the draws before it. To see file 700 again, run the same seed from file 0.
    tavel_test::Rng m_rng;
    Totals& m_totals;
    ComPtr<IWaveReader> m_reader;
    std::wstring m_path;
    BSTR m_pathBstr = nullptr;
    HANDLE m_file = INVALID_HANDLE_VALUE;
};

}  // namespace

TEST(MediaWaveReaderFuzz, MutatedFiles) {
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    const uint64_t seed =
        tavel_test::AnnouncedSeed("MediaWaveReaderFuzz.MutatedFiles", "TAVEL_WAVE_FUZZ_SEED", tavel_test::ClockSeed());
    const uint64_t files = static_cast<uint64_t>(10000 * FuzzScale());
    Totals totals;
    // Taken before the reader exists, so the count after the inner block shows whether an object
    // was kept alive.
    const LONG objectsBefore = tavel::Module::LockCount();
    const auto start = std::chrono::steady_clock::now();
    {
        // Declared before the fuzzer and so destroyed after it, which keeps the watchdog running
        // while the destructor closes the reader.
        Watchdog watchdog("wave reader fuzz", std::chrono::seconds(20));
        ReaderFuzz fuzz(seed, totals);
        ASSERT_TRUE(fuzz.Ready());
        for (uint64_t i = 0; i < files && !HasFatalFailure(); ++i) {
            fuzz.RunFile(i, watchdog);
            // Stops at the first failure of either kind, so that later files do not bury its
            // message.
            if (HasFailure()) {
                std::printf("first failure in file %llu (seed %llu)\n", static_cast<unsigned long long>(i),
                            static_cast<unsigned long long>(seed));
                break;
            }
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("refused as not WAV %llu, truncated %llu, malformed %llu, unsupported %llu, no data %llu\n",
                static_cast<unsigned long long>(totals.codes[0]), static_cast<unsigned long long>(totals.codes[1]),
                static_cast<unsigned long long>(totals.codes[2]), static_cast<unsigned long long>(totals.codes[3]),
                static_cast<unsigned long long>(totals.codes[4]));
    std::printf("%llu files: %llu opened (%llu cut while open), %llu refused; %llu reads, %llu frames; %.2f s\n",
                static_cast<unsigned long long>(totals.files), static_cast<unsigned long long>(totals.opened),
                static_cast<unsigned long long>(totals.cutAfterOpen), static_cast<unsigned long long>(totals.refused),
                static_cast<unsigned long long>(totals.reads), static_cast<unsigned long long>(totals.framesRead),
                seconds);
    // Catches a run that ended early, since RunFile counts each file it has written.
    EXPECT_GE(totals.files, files);
    // Compared after the inner block has released the reader, while COM is still initialized.
    EXPECT_EQ(tavel::Module::LockCount(), objectsBefore) << "library objects left alive";
    ::CoUninitialize();
}

namespace {

// The file's bytes in memory, read the way a disk may: now and then a read
// fails, or comes back shorter than asked before the end.
class FlakySource final : public media::ByteSource {
public:
    // A failAtRead of -1 matches no read, because reads are numbered from 0; with 0 percent as
    // well the source is sound. The file is held by reference and must outlive the source.
    FlakySource(const Bytes& file, int failAtRead, int shortPercent, uint64_t seed)
        : m_file(file), m_failAtRead(failAtRead), m_shortPercent(shortPercent), m_rng(seed) {}
    bool ReadAt(uint64_t offset, void* buffer, size_t bytes, size_t* got) noexcept override {
        *got = 0;
        // Exactly one read fails and later ones work again, so a parser that ignored the failure
        // would carry on and return something else. The failed read is counted too.
        if (m_reads++ == m_failAtRead) return false;
        // Reading at or past the end succeeds with 0 bytes, which is different from a failure.
        if (offset >= m_file.size()) return true;
        size_t n = std::min<uint64_t>(bytes, m_file.size() - offset);
        // Strictly fewer bytes than were available, possibly 0, and still reported as success, so
        // the parser has to look at the count.
        if (n > 0 && m_rng.Chance(m_shortPercent)) n = static_cast<size_t>(m_rng.Below(n));
        std::memcpy(buffer, m_file.data() + offset, n);
        *got = n;
        return true;
    }
    // After a parse over a sound source this is the number of reads that can be made to fail in
    // turn.
    int Reads() const { return m_reads; }

private:
    const Bytes& m_file;
    int m_failAtRead;
    int m_shortPercent;
    tavel_test::Rng m_rng;
    int m_reads = 0;
};

// Compares the whole record array, so bytes behind the actual record must be the same after each
// parse too.
bool SameInfo(const media::WaveFileInfo& a, const media::WaveFileInfo& b) {
    return std::memcmp(a.record, b.record, sizeof a.record) == 0 && a.dataOffset == b.dataOffset &&
           a.frames == b.frames && a.dataCut == b.dataCut && a.layout.frameBytes == b.layout.frameBytes;
}

}  // namespace

// The header parser under failing and short reads, over the same mutated
// files: a failed read is kHrFileNotReadable, a short one a refusal, and
// whatever succeeds says exactly what it says over a sound source, with the
// data inside the file.
TEST(MediaWaveReaderFuzz, ParserOverFailingReads) {
    const uint64_t seed =
        tavel_test::AnnouncedSeed("MediaWaveReaderFuzz.ParserOverFailingReads", "TAVEL_WAVE_FUZZ_SEED", tavel_test::ClockSeed());
    const uint64_t files = static_cast<uint64_t>(60000 * FuzzScale());
    // The same seed gives this test another sequence of files than MutatedFiles gets.
    tavel_test::Rng rng(seed ^ 0xF1A4);
    uint64_t failed = 0, shortened = 0, succeeded = 0;
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < files; ++i) {
        Built built = BuildFile(rng);
        const std::string mutations = rng.Chance(10) ? "none" : Mutate(rng, built);
        const Bytes& f = built.file;
        const std::string what = "file " + std::to_string(i) + " (" + mutations + ", " + std::to_string(f.size()) + " bytes)";

        FlakySource sound(f, -1, 0, 0);
        media::WaveFileInfo reference;
        const wchar_t* message = nullptr;
        const HRESULT referenceHr = media::ParseWaveFile(sound, f.size(), &reference, &message);
        ASSERT_TRUE(referenceHr == S_OK || IsReaderCode(referenceHr)) << what;
        // The message pointer is set even on success, and on a refusal the text may not be empty.
        ASSERT_TRUE(message != nullptr && (referenceHr == S_OK || *message)) << what;
        if (referenceHr == S_OK) {
            ++succeeded;
            // The last whole frame must end within the file, whatever size the header claims.
            ASSERT_LE(reference.dataOffset + reference.frames * reference.layout.frameBytes, f.size()) << what;
            ASSERT_EQ(media::ParseSampleLayout(reference.record, &reference.layout), S_OK) << what;
        }

        // A read that fails, at every read the parser makes in turn.
        for (int failAt = 0; failAt < sound.Reads(); ++failAt) {
            FlakySource flaky(f, failAt, 0, 0);
            media::WaveFileInfo info;
            message = nullptr;
            const HRESULT hr = media::ParseWaveFile(flaky, f.size(), &info, &message);
            // Holds for refused files too, because the read fails before the parser has reached
            // its verdict.
            ASSERT_EQ(hr, media::kHrFileNotReadable) << what << ", read " << failAt << " failed";
            ASSERT_TRUE(message && *message);
            ++failed;
        }
        // Reads that come back short.
        FlakySource flaky(f, -1, 30, rng.Next());
        media::WaveFileInfo info;
        message = nullptr;
        const HRESULT hr = media::ParseWaveFile(flaky, f.size(), &info, &message);
        if (hr == S_OK) {
            // Works one way only: a short read may turn a readable file into a refusal, but may
            // not make a refused one readable.
            ASSERT_EQ(referenceHr, S_OK) << what << ": short reads made a refused file readable";
            ASSERT_TRUE(SameInfo(info, reference)) << what << ": short reads changed what was read";
        } else {
            // A short read counts as a refusal of the file, so kHrFileNotReadable is not accepted
            // here.
            ASSERT_TRUE(IsReaderCode(hr)) << what << ": 0x" << std::hex << hr;
            ASSERT_TRUE(message && *message);
            // Also counts files that the sound source refused already.
            ++shortened;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%llu files, %llu readable; %llu failed reads, %llu refusals after short reads; %.2f s\n",
                static_cast<unsigned long long>(files), static_cast<unsigned long long>(succeeded),
                static_cast<unsigned long long>(failed), static_cast<unsigned long long>(shortened), seconds);
}
