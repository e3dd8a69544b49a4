// The format converter under random formats and block sizes. Each case sets
// an output format (valid, or with one defect whose code is known), then
// sends a stream of blocks of random sizes (one byte to tens of MB, the big
// ones few), now and then with a defective format, a null or empty buffer, a
// Reset or a change of input format. Every input block lies in guarded pages,
// so a read outside it faults. Checked after every block: the result code,
// that each output block is whole frames of the output format, and that the
// output frames of a stream so far are exactly what its input frames make
// (ceil(N x out rate / in rate)); when input and output formats are equal,
// the output is the input byte for byte; and the heap is still sound.
//
// Seeded: TAVEL_CONVERTER_FUZZ_SEED repeats a run, TAVEL_FUZZ_SCALE makes it longer.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "com/comptr.h"
#include "com/module.h"
#include "com/object.h"
#include "hostile_support.h"
#include "media_test_util.h"
#include "medialib/errors.h"
#include "medialib/format_converter.h"

using namespace mediatest;
using tavel::ComPtr;
namespace media = tavel::media;

namespace {

// RandomValid takes nearly all its rates from here. The two ends are also the limits the converter
// accepts: RandomDefective expects 7999 and 384001 to be refused.
const uint32_t kCommonRates[] = {8000,  11025, 16000, 22050,  24000,  32000,  44100,
                                 48000, 88200, 96000, 176400, 192000, 352800, 384000};

// A format record together with the numbers the test's own arithmetic needs. In a defective format
// only record, expected and name show the defect; type, rateHz, channels and frameBytes still
// describe the valid format it was made from, so frameBytes stays nonzero as a divisor.
struct Format {
    Record record;
    HRESULT expected = S_OK;  // what the converter must say about it
    SampleType type = SampleType::kInt16;
    uint32_t rateHz = 0;
    uint16_t channels = 0;
    uint16_t frameBytes = 0;
    std::string name;
};

// The fixed part of a wave format is 18 bytes, and the cbSize field at offset 16 counts the bytes
// that follow it. An extensible record with cbSize 22 therefore has 40 bytes that matter.
size_t MeaningfulBytes(const Record& r) { return 18 + Get16(r.bytes, 16); }

// Bytes past cbSize do not count as a difference. The test against 180 comes before memcmp, so a
// cbSize such as 163, which claims 181 bytes, gives false instead of a long read.
bool SameRecord(const Record& a, const Record& b) {
    const size_t n = MeaningfulBytes(a);
    return n <= 180 && n == MeaningfulBytes(b) && std::memcmp(a.bytes, b.bytes, n) == 0;
}

std::string Describe(const Record& r) {
    char text[160];
    std::snprintf(text, sizeof text, "tag 0x%X ch %u rate %lu align %u bits %u cb %u valid %u mask 0x%lX",
                  Get16(r.bytes, 0), Get16(r.bytes, 2), static_cast<unsigned long>(Get32(r.bytes, 4)),
                  Get16(r.bytes, 12), Get16(r.bytes, 14), Get16(r.bytes, 16), Get16(r.bytes, 18),
                  static_cast<unsigned long>(Get32(r.bytes, 20)));
    return text;
}

// Without extensible, validBits and mask are ignored, because a plain record has no place for
// them. Callers may then pass whatever stood at those offsets.
Format Valid(SampleType type, uint32_t rate, uint16_t channels, bool extensible, uint16_t validBits, uint32_t mask) {
    Format f;
    const uint16_t bits = static_cast<uint16_t>(media::BitsOf(type));
    f.record = extensible ? Extensible(media::IsFloat(type) ? kFloat : kPcm, rate, channels, bits, validBits, mask)
                          : RecordFor(type, rate, channels);
    f.type = type;
    f.rateHz = rate;
    f.channels = channels;
    f.frameBytes = static_cast<uint16_t>(channels * media::BytesPerSample(type));
    f.name = Describe(f.record);
    return f;
}

Format RandomValid(tavel_test::Rng& rng) {
    const SampleType type = media::kAllSampleTypes[rng.Below(6)];
    const uint16_t channels = static_cast<uint16_t>(rng.Between(1, 8));
    const uint32_t rate = rng.Chance(95) ? kCommonRates[rng.Below(std::size(kCommonRates))]
                                         : static_cast<uint32_t>(rng.Between(8000, 384000));
    const bool extensible = rng.Chance(40);
    const uint16_t bits = static_cast<uint16_t>(media::BitsOf(type));
    uint16_t validBits = bits;
    // A float format is valid only with 0 or its full depth here; a smaller count is one of the
    // defects RandomDefective makes. Integer formats take any count from 0 up to the container's
    // bits.
    if (media::IsFloat(type))
        validBits = rng.Chance(50) ? 0 : bits;
    else if (rng.Chance(50))
        validBits = static_cast<uint16_t>(rng.Between(0, bits));
    uint32_t mask = 0;
    // No mask makes a format invalid, so wholly random bits are allowed, and so is a mask whose
    // number of set bits differs from the channel count. Case 2 sets one low bit for each channel:
    // 6 channels give 0x3F.
    switch (rng.Below(4)) {
        case 0: mask = 0; break;
        case 1: mask = static_cast<uint32_t>(rng.Next()); break;
        case 2: mask = (1u << channels) - 1; break;
        default: mask = static_cast<uint32_t>(rng.Next()) & 0x3FFFF; break;
    }
    return Valid(type, rate, channels, extensible, validBits, mask);
}

// A valid format with one defect, and the code that defect must give.
Format RandomDefective(tavel_test::Rng& rng) {
    Format f = RandomValid(rng);
    BYTE* r = f.record.bytes;
    const bool ext = Get16(r, 0) == WAVE_FORMAT_EXTENSIBLE;
    const uint16_t bytesPerSample = static_cast<uint16_t>(media::BytesPerSample(f.type));
    // A continue inside the switch draws another defect, for those that need an extensible or
    // float record. A break leaves only the switch and reaches the break below it, which ends the
    // loop with exactly one defect in place.
    for (;;) {
        switch (rng.Below(11)) {
            case 0:  // cbSize beyond the record
                Put16(r, 16, static_cast<uint16_t>(rng.Between(163, 65535)));
                f.expected = media::kHrFormatMalformed;
                break;
            case 1:
                Put16(r, 2, 0);
                f.expected = media::kHrFormatMalformed;
                break;
            case 2: {  // block align off
                const uint16_t align = Get16(r, 12);
                // The sum wraps at 16 bits, and adding 1 to 65535 can never come back to the same
                // value: 4 + 65535 is stored as 3. The result is thus wrong for every draw.
                Put16(r, 12, static_cast<uint16_t>(align + rng.Between(1, 65535)));
                f.expected = media::kHrFormatMalformed;
                break;
            }
            case 3:
                if (!ext) continue;
                // The extensible part needs 22 bytes, so every smaller cbSize cuts it short. A
                // plain record may have a small cbSize, hence the condition above.
                Put16(r, 16, static_cast<uint16_t>(rng.Between(0, 21)));
                f.expected = media::kHrFormatMalformed;
                break;
            case 4:
                if (!ext) continue;
                // More valid bits than the container holds: for 16-bit samples the draw starts at
                // 17.
                Put16(r, 18, static_cast<uint16_t>(rng.Between(Get16(r, 14) + 1, 65535)));
                f.expected = media::kHrFormatMalformed;
                break;
            case 5: {
                static const uint16_t kTags[] = {0, 2, 0x11, 0x55, 0x50, 0x1234, 0xFFFF};
                Put16(r, 0, kTags[rng.Below(std::size(kTags))]);
                f.expected = media::kHrFormatUnsupported;
                break;
            }
            case 6: {  // a bit depth the tag does not have
                static const uint16_t kIntBits[] = {0, 1, 4, 12, 20, 40, 48, 56, 64, 65535};
                static const uint16_t kFloatBits[] = {0, 8, 16, 24, 48, 128};
                const uint16_t bits = media::IsFloat(f.type) ? kFloatBits[rng.Below(std::size(kFloatBits))]
                                                             : kIntBits[rng.Below(std::size(kIntBits))];
                Put16(r, 14, bits);
                // The old valid bit count could exceed the new depth, such as 16 valid bits in 12,
                // which is the malformed case above. Zero leaves the depth as the reason for
                // refusal. Block align still fits the old depth, so the expected code also
                // requires that an unsupported depth is reported ahead of a mismatched align.
                if (ext) Put16(r, 18, 0);
                f.expected = media::kHrFormatUnsupported;
                break;
            }
            case 7: {  // more channels than the converter takes, block align consistent
                // The largest channel count whose block align still fits in 16 bits: with 8-byte
                // samples it is 8191, which makes 65528. With a consistent align, the channel
                // count alone decides the code.
                const long most = 65535 / bytesPerSample;
                const uint16_t channels = static_cast<uint16_t>(rng.Chance(50) ? rng.Between(9, 16) : rng.Between(9, most));
                Put16(r, 2, channels);
                Put16(r, 12, static_cast<uint16_t>(channels * bytesPerSample));
                f.expected = media::kHrFormatUnsupported;
                break;
            }
            case 8: {
                static const uint32_t kRates[] = {0, 1, 4000, 7999, 384001, 1000000, 0x7FFFFFFF, 0xFFFFFFFF};
                Put32(r, 4, kRates[rng.Below(std::size(kRates))]);
                f.expected = media::kHrFormatUnsupported;
                break;
            }
            case 9:
                if (!ext) continue;
                if (rng.Chance(50))
                    std::memcpy(r + 24, &kAdpcm, 16);  // another sub-format
                else
                    rng.Fill(r + 24, 16);
                // Random bytes could happen to repeat the sub-format already there, and the record
                // would still be valid. Comparing with a freshly built valid record catches that,
                // and another defect is drawn.
                if (SameRecord(f.record, Valid(f.type, f.rateHz, f.channels, true, Get16(r, 18), Get32(r, 20)).record))
                    continue;
                f.expected = media::kHrFormatUnsupported;
                break;
            default:
                if (!ext || !media::IsFloat(f.type)) continue;
                // Fewer valid bits than the container, such as 24 in a 32-bit float, is well
                // formed but not supported. The same field above the container size is malformed
                // instead.
                Put16(r, 18, static_cast<uint16_t>(rng.Between(1, Get16(r, 14) - 1)));
                f.expected = media::kHrFormatUnsupported;
                break;
        }
        break;
    }
    f.name = Describe(f.record);
    return f;
}

// The converter's output of one stream so far: output frames per input frames.
uint64_t OutputFramesFor(uint64_t inFrames, const Format& in, const Format& out) {
    if (in.rateHz == out.rateHz) return inFrames;
    // Rounds up. From 44100 to 48000 Hz, 441 frames make exactly 480, and 442 make 482 because
    // 481.09 is rounded up. Callers pass totals since the stream began and subtract, since
    // rounding each block by itself would count too many frames.
    return (inFrames * out.rateHz + in.rateHz - 1) / in.rateHz;
}

struct Totals {
    uint64_t cases = 0, blocks = 0, refusedFormats = 0, refusedSizes = 0, outOfMemory = 0, bytesIn = 0, bytesOut = 0;
    uint64_t largestBlock = 0;
    double slowestMs = 0;
    std::string slowest;
};

// Keeps a small model of the converter's stream and compares each result with it. One converter
// serves many cases, while the model starts empty in every case, so the counts agree only if
// SetOutputFormat drops what the case before left, such as part of a frame. Random choices all
// come from m_rng, so adding or moving a draw changes every later case of a given seed.
class ConverterFuzz {
public:
    ConverterFuzz(uint64_t seed, Totals& totals, Watchdog& watchdog)
        : m_rng(seed), m_totals(totals), m_watchdog(watchdog) {
        NewConverter();
    }

    // The first bigBlocks blocks are the large ones, and the ordinary random blocks follow on the
    // same stream. With refusal set, every block is sized so that its output cannot fit.
    void RunCase(uint64_t index, int bigBlocks, bool refusal) {
        ++m_totals.cases;
        if (m_rng.Chance(5)) NewConverter();
        m_caseIndex = index;
        m_output = m_rng.Chance(10) ? RandomDefective(m_rng) : RandomValid(m_rng);
        Format input = m_rng.Chance(8) && m_output.expected == S_OK ? m_output : RandomValid(m_rng);
        // Half the streams keep the rate: setting up a resampler for a new
        // ratio costs milliseconds, the rest of a case far less.
        if (m_rng.Chance(50) && m_output.expected == S_OK) {
            // Only the rate changes; sample type, channels, tag, valid bits and mask are carried
            // over. An input that was copied from the output format therefore stays identical to
            // it.
            input = Valid(input.type, m_output.rateHz, input.channels,
                          Get16(input.record.bytes, 0) == WAVE_FORMAT_EXTENSIBLE, Get16(input.record.bytes, 18),
                          Get32(input.record.bytes, 20));
        }
        if (refusal) {  // every input byte makes 48 frames of 64 bytes: a few MB are beyond 2 GB
            m_output = Valid(SampleType::kFloat64, 384000, 8, false, 0, 0);
            input = Valid(SampleType::kUInt8, 8000, 1, m_rng.Chance(50), 8, 0);
        }
        if (bigBlocks > 0 && m_output.expected == S_OK) {  // the same rate, or the work would take minutes
            input = Valid(input.type, m_output.rateHz, input.channels, false, 0, 0);
        }
        // Decided from the final records and not from the draw above, since later steps may have
        // replaced the input and two separate draws may also agree.
        const bool identity = SameRecord(input.record, m_output.record);

        RecordFormat outputObject(m_output.record);
        const HRESULT setHr = m_converter->SetOutputFormat(&outputObject);
        ASSERT_EQ(setHr, m_output.expected) << "output " << m_output.name;
        // The converter may still have had a good output format from an earlier case. A refused
        // one must leave it with none, so even a valid block is now turned away.
        if (setHr != S_OK) {
            std::vector<BYTE> bytes(64, 0);
            RecordFormat inputObject(input.record);
            RawHostBlock block(static_cast<IAudioFormat*>(&inputObject), bytes.data(), 64);
            EXPECT_EQ(m_converter->ProcessInput(0, &block), media::kHrNoOutputFormat);
            EXPECT_EQ(Drain(), 0u);
            return;
        }

        Stream stream;
        stream.format = input;
        std::vector<BYTE> inputCopy, outputCopy;
        const int blocks = static_cast<int>(m_rng.Between(1, 6)) + bigBlocks;
        for (int b = 0; b < blocks; ++b) {
            m_watchdog.Progress(index, m_output.name + " <- " + stream.format.name);
            // The value 100 matches none of the special kinds and forces a plain block. Identity
            // cases need this because the byte comparison at the end assumes one unbroken stream
            // in one format.
            const uint64_t kind = identity || refusal || b < bigBlocks ? 100 : m_rng.Below(100);
            if (kind < 6) {  // a block whose format the converter must refuse
                // The stream model is not touched: the next good block must continue as if the
                // refused one had not been sent. The same holds for the empty blocks below.
                SendDefective();
                continue;
            }
            if (kind < 9) {
                ASSERT_EQ(m_converter->Reset(), S_OK);
                EXPECT_EQ(Drain(), 0u) << "Reset left output queued";
                // The format stays, but the frame counts and any held part of a frame go back to
                // zero, so the rounding of output frames starts afresh too.
                stream = Stream{stream.format};
                continue;
            }
            if (kind < 12) {
                SendEmpty(stream.format);
                continue;
            }
            if (kind < 20) {
                // Another input format: the same rate and channels (and speakers)
                // continue the stream, anything else starts a new one.
                Format next = RandomValid(m_rng);
                if (m_rng.Chance(40)) {
                    next = Valid(next.type, stream.format.rateHz, stream.format.channels,
                                 Get16(stream.format.record.bytes, 0) == WAVE_FORMAT_EXTENSIBLE,
                                 static_cast<uint16_t>(media::BitsOf(next.type)), Get32(stream.format.record.bytes, 20));
                }
                if (next.rateHz != stream.format.rateHz || next.channels != stream.format.channels) {
                    // A new Stream sets the counts and held bytes to zero, which is what the
                    // converter must do by itself when it sees the new rate or channel count.
                    stream = Stream{next};
                } else {
                    // Same speakers by construction: keep the stream; a held frame
                    // only continues in the very same format.
                    const uint16_t bits = static_cast<uint16_t>(media::BitsOf(next.type));
                    // Rate and channels can also match by chance in a wholly random draw, which
                    // then has its own tag and mask. Rebuilding it with the stream's tag and mask
                    // keeps the speakers the same, as continuing the stream requires.
                    next = Valid(next.type, stream.format.rateHz, stream.format.channels,
                                 Get16(stream.format.record.bytes, 0) == WAVE_FORMAT_EXTENSIBLE, bits,
                                 Get32(stream.format.record.bytes, 20));
                    stream.format = next;
                }
            }
            const size_t bytes = b < bigBlocks ? BigBlockBytes(stream.format) : refusal ? RefusalBytes() : BlockBytes(stream.format);
            SendBlock(stream, bytes, identity ? &inputCopy : nullptr, identity ? &outputCopy : nullptr);
            // A failed ASSERT inside SendBlock returns only from SendBlock, so the case has to
            // look for it here.
            if (::testing::Test::HasFatalFailure()) return;
        }
        if (identity) {
            // The output so far is the input's whole frames, unchanged.
            const size_t whole = inputCopy.size() / input.frameBytes * input.frameBytes;
            ASSERT_EQ(outputCopy.size(), whole) << m_output.name;
            EXPECT_TRUE(std::memcmp(outputCopy.data(), inputCopy.data(), whole) == 0) << "identity output differs";
        }
    }

private:
    // What the converter should remember between blocks. SendBlock moves it forward only when a
    // block is accepted.
    struct Stream {
        Format format;
        uint64_t inFrames = 0;   // since the stream began
        uint64_t outFrames = 0;
        size_t heldBytes = 0;    // of a frame the last block ended inside
        Record heldRecord;
    };

    void NewConverter() {
        m_converter.Reset();
        ASSERT_EQ(tavel::CreateComInstance<media::CFormatConverter>(nullptr, IID_IFormatConverter,
                                                                    m_converter.PutVoid()),
                  S_OK);
    }

    size_t BlockBytes(const Format& f) {
        const uint64_t pick = m_rng.Below(100);
        size_t bytes;
        if (pick < 55)
            bytes = static_cast<size_t>(m_rng.Between(1, f.frameBytes * 64));
        else if (pick < 85)
            bytes = static_cast<size_t>(m_rng.Between(1, 64 << 10));
        else
            bytes = static_cast<size_t>(m_rng.Between(64 << 10, 1 << 20));
        // These blocks end on a frame boundary: with 6-byte frames, 20 bytes become 18, and 4
        // bytes are raised to 6 so the block is not empty. The others may end inside a frame and
        // exercise the held bytes.
        if (m_rng.Chance(30)) bytes = bytes / f.frameBytes * f.frameBytes + (bytes < f.frameBytes ? f.frameBytes : 0);
        // Resampling costs about 200 multiply-adds per output sample (more when the
        // rate goes down): keep the run to a few seconds.
        if (f.rateHz != m_output.rateHz) {
            // Output samples made per input frame, with the ratio never counted below 1, because
            // going down in rate does not make an input frame cheaper. 44100 to 48000 Hz in stereo
            // gives about 2.18.
            const double perFrame = std::max(1.0, static_cast<double>(m_output.rateHz) / f.rateHz) * m_output.channels;
            // The frames the remaining budget pays for, but at least 64, so cases late in the run
            // still resample after the budget is spent.
            const double most = std::max(64.0, (kResampleBudget - m_resampleWork) / perFrame) * f.frameBytes;
            if (bytes > most) bytes = static_cast<size_t>(most);
            m_resampleWork += bytes / f.frameBytes * perFrame;
        }
        return bytes;
    }

    // 10 to 40 MB, at most about 400 MB of converter memory.
    size_t BigBlockBytes(const Format& f) {
        size_t bytes = static_cast<size_t>(m_rng.Between(10 << 20, 40 << 20));
        while (MemoryBytes(f, bytes / f.frameBytes) > (400u << 20)) bytes /= 2;
        // Halving can go below the drawn range when the output is much wider than the input. 10 MB
        // of 8-bit mono to 8 channels of 64-bit float is estimated at 164 bytes a frame and ends
        // at 1.25 MB.
        return bytes;
    }

    // The refusal formats make 48 x 64 = 3072 output bytes from each input byte, so even the
    // smallest size here gives about 3.2 GB, beyond what a LONG can hold.
    size_t RefusalBytes() { return static_cast<size_t>(m_rng.Between(1 << 20, 4 << 20)); }

    // About what the converter allocates for `frames` input frames.
    double MemoryBytes(const Format& in, uint64_t frames) const {
        // The estimate has two uses: it limits the big blocks, and it tells SendBlock when running
        // out of memory is believable. It is done in double, so large products cannot wrap.
        const double out = static_cast<double>(OutputFramesFor(frames, in, m_output));
        const bool direct = in.rateHz == m_output.rateHz && in.channels == m_output.channels;
        double total = out * m_output.frameBytes;
        if (!direct) total += 4.0 * frames * (in.channels + m_output.channels) + 4.0 * out * m_output.channels * 2;
        if (in.rateHz != m_output.rateHz) total += 4.0 * frames * m_output.channels;
        return total;
    }

    void SendDefective() {
        const Format bad = RandomDefective(m_rng);
        GuardedBytes bytes(static_cast<size_t>(m_rng.Between(1, 4096)));
        ASSERT_TRUE(bytes.Ok());
        m_rng.Fill(bytes.Data(), bytes.Size());
        RecordFormat format(bad.record);
        RawHostBlock block(static_cast<IAudioFormat*>(&format), bytes.Data(), static_cast<LONG>(bytes.Size()));
        EXPECT_EQ(m_converter->ProcessInput(0, &block), bad.expected) << bad.name;
        // The block lives on this function's stack, so a reference kept beyond the call would
        // point to a dead object.
        EXPECT_EQ(block.Refs(), 1);
        EXPECT_EQ(Drain(), 0u) << "a refused block queued output";
        ++m_totals.refusedFormats;
    }

    void SendEmpty(const Format& f) {
        RecordFormat format(f.record);
        const LONG sizes[] = {0, -1, LONG_MIN, -65536};
        RawHostBlock empty(static_cast<IAudioFormat*>(&format), nullptr, sizes[m_rng.Below(4)]);
        // A size of zero or less means nothing to do, even with a null buffer, while a null buffer
        // with a positive size is an error. The size must therefore be looked at before the
        // pointer.
        EXPECT_EQ(m_converter->ProcessInput(0, &empty), S_OK);
        RawHostBlock nullBuffer(static_cast<IAudioFormat*>(&format), nullptr, static_cast<LONG>(m_rng.Between(1, 1000)));
        EXPECT_EQ(m_converter->ProcessInput(0, &nullBuffer), E_POINTER);
        EXPECT_EQ(Drain(), 0u);
    }

    // The expected result is worked out before the call, from the model alone. A refused block
    // returns early and leaves the model as it was; an accepted one updates it at the end.
    void SendBlock(Stream& stream, size_t sizeBytes, std::vector<BYTE>* inputCopy, std::vector<BYTE>* outputCopy) {
        const Format& in = stream.format;
        GuardedBytes bytes(sizeBytes);
        ASSERT_TRUE(bytes.Ok()) << sizeBytes << " bytes";
        m_rng.Fill(bytes.Data(), sizeBytes);
        RecordFormat format(in.record);
        RawHostBlock block(static_cast<IAudioFormat*>(&format), bytes.Data(), static_cast<LONG>(sizeBytes));

        // Held bytes complete a frame only in the very same format; after a change of sample type
        // they are dropped while the frame counts go on. With 4-byte frames, 3 held bytes and 5
        // new ones make 2 frames.
        const size_t held = stream.heldBytes > 0 && SameRecord(stream.heldRecord, in.record) ? stream.heldBytes : 0;
        const uint64_t frames = (held + sizeBytes) / in.frameBytes;
        // The difference of two running totals. From 44100 to 48000 Hz, the first single frame
        // makes 2 output frames and the second only 1, since the totals are 2 and 3.
        const uint64_t outFrames =
            OutputFramesFor(stream.inFrames + frames, in, m_output) - OutputFramesFor(stream.inFrames, in, m_output);
        // A data block reports its size as a LONG, so this is the most whole output frames one
        // block can carry: 33554431 for 64-byte frames.
        const uint64_t longFrames = static_cast<uint64_t>(LONG_MAX) / m_output.frameBytes;
        // The resampler may give its bound, a little more than the exact count, before it knows.
        const bool mustRefuse = outFrames > longFrames;
        // Between this limit with its margin and the exact one, both S_OK and E_INVALIDARG pass.
        // Below it, a refusal is a failure.
        const bool mayRefuse = OutputFramesFor(frames + 16384, in, m_output) + 3 > longFrames;
        const bool mayRunOut = MemoryBytes(in, frames) > (192u << 20);

        const auto start = std::chrono::steady_clock::now();
        const HRESULT hr = m_converter->ProcessInput(0, &block);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (ms > m_totals.slowestMs) {
            m_totals.slowestMs = ms;
            m_totals.slowest = std::to_string(sizeBytes) + " bytes " + in.name + " -> " + m_output.name;
        }
        ++m_totals.blocks;
        m_totals.bytesIn += sizeBytes;
        if (sizeBytes > m_totals.largestBlock) m_totals.largestBlock = sizeBytes;
        EXPECT_EQ(block.Refs(), 1) << "the converter kept the host's block";

        const std::string what = "case " + std::to_string(m_caseIndex) + ": " + std::to_string(sizeBytes) + " bytes " +
                                 in.name + " -> " + m_output.name;
        if (mustRefuse) {
            ASSERT_EQ(hr, E_INVALIDARG) << what;
        } else if (hr == E_INVALIDARG) {
            ASSERT_TRUE(mayRefuse) << what << ": refused a block whose output fits";
        } else if (hr == E_OUTOFMEMORY) {
            ASSERT_TRUE(mayRunOut) << what << ": out of memory for a small block";
        } else {
            ASSERT_EQ(hr, S_OK) << what;
        }
        if (hr != S_OK) {
            // The checks above have returned for every other code, so only E_INVALIDARG and
            // E_OUTOFMEMORY get here.
            ++(hr == E_INVALIDARG ? m_totals.refusedSizes : m_totals.outOfMemory);
            EXPECT_EQ(Drain(), 0u) << what << ": a refused block queued output";
            return;
        }

        const uint64_t got = Drain(outputCopy);
        EXPECT_EQ(got, outFrames) << what << " (after " << stream.inFrames << " input frames)";
        // Added only after success, so a refused block is missing from both copies. The whole
        // block goes in, including the start of a frame that the next block will finish.
        if (inputCopy) inputCopy->insert(inputCopy->end(), bytes.Data(), bytes.Data() + sizeBytes);
        stream.inFrames += frames;
        stream.outFrames += got;
        stream.heldBytes = (held + sizeBytes) % in.frameBytes;
        stream.heldRecord = in.record;
    }

    // Pops every queued block and checks it; returns the output frames.
    uint64_t Drain(std::vector<BYTE>* copy = nullptr) {
        // EXPECT is used throughout because gtest's ASSERT works only in functions returning void.
        // The loop ends when GetOutput succeeds with a null pointer, which means the queue is
        // empty.
        uint64_t frames = 0;
        for (;;) {
            IUnknown* out = nullptr;
            EXPECT_EQ(m_converter->GetOutput(&out), S_OK);
            if (!out) return frames;
            ComPtr<IUnknown> object;
            // Attach takes over the reference GetOutput handed out without adding another, so the
            // output block is released at the end of each round.
            object.Attach(out);
            ComPtr<IDataBlock> block;
            EXPECT_EQ(object.As(block), S_OK);
            if (!block) return frames;
            BYTE* bytes = nullptr;
            LONG size = 0;
            EXPECT_EQ(block->GetBuffer(&bytes), S_OK);
            EXPECT_EQ(block->GetSize(&size), S_OK);
            EXPECT_GT(size, 0) << "an empty output block";
            EXPECT_NE(bytes, nullptr);
            EXPECT_EQ(size % m_output.frameBytes, 0) << "output not whole frames of " << m_output.name;
            ComPtr<IUnknown> formatObject;
            EXPECT_EQ(block->GetFormat(formatObject.Put()), S_OK);
            ComPtr<IAudioFormat> format;
            EXPECT_EQ(formatObject.As(format), S_OK);
            if (format) {
                Record record;
                EXPECT_EQ(format->GetWaveFormat(record.bytes, 0), S_OK);
                EXPECT_TRUE(SameRecord(record, m_output.record)) << Describe(record) << " is not " << m_output.name;
            }
            if (size > 0 && bytes) {
                frames += static_cast<uint64_t>(size) / m_output.frameBytes;
                m_totals.bytesOut += static_cast<uint64_t>(size);
                if (copy) copy->insert(copy->end(), bytes, bytes + size);
            }
        }
    }

    // Counted in output samples for the whole run, not for a case: at about 200 multiply-adds
    // each, some 1.2 billion. m_resampleWork is never set back.
    static constexpr double kResampleBudget = 6e6;

    tavel_test::Rng m_rng;
    Totals& m_totals;
    Watchdog& m_watchdog;
    ComPtr<IFormatConverter> m_converter;
    Format m_output;
    uint64_t m_caseIndex = 0;
    double m_resampleWork = 0;
};

}  // namespace

TEST(MediaConverterFuzz, RandomFormatsAndBlockSizes) {
    const uint64_t seed =
        tavel_test::AnnouncedSeed("MediaConverterFuzz.RandomFormatsAndBlockSizes", "TAVEL_CONVERTER_FUZZ_SEED",
                                  tavel_test::ClockSeed());
    const uint64_t cases = static_cast<uint64_t>(700 * FuzzScale());
    // The special cases are picked with a separate generator, so choosing them uses up none of the
    // draws that ConverterFuzz makes from the same seed.
    tavel_test::Rng plan(seed ^ 0x5EED);
    // A few cases with blocks of tens of MB, a few whose output cannot be a block.
    std::vector<int> big(cases, 0);
    std::vector<bool> refusal(cases, false);
    // The same case may be drawn twice, so there are at most three big cases, and at most four for
    // refusal.
    for (int i = 0; i < 3; ++i) big[plan.Below(cases)] = 1;
    for (int i = 0; i < 4; ++i) refusal[plan.Below(cases)] = true;

    Totals totals;
    // Read before any converter exists and compared after the inner scope has destroyed the last
    // one, so an object that is still counted then has leaked.
    const LONG objectsBefore = tavel::Module::LockCount();
    const auto start = std::chrono::steady_clock::now();
    {
        // Declared before fuzz, which holds a reference to it, so it is destroyed after fuzz.
        Watchdog watchdog("converter fuzz", std::chrono::seconds(60));
        ConverterFuzz fuzz(seed, totals, watchdog);
        for (uint64_t i = 0; i < cases && !HasFatalFailure(); ++i) {
            // A case drawn for both is run as a big one, because the big setup replaces the input
            // format that the refusal relies on.
            fuzz.RunCase(i, big[i], refusal[i] && !big[i]);
            // Output is written into the converter's own heap blocks: a write past
            // one breaks the heap's bookkeeping, which the check walks.
            if (i % 16 == 15 || i + 1 == cases) {
                // The heap is walked after every 16th case and after the last one, so the damage
                // may come from any case since the previous walk: a failure at 31 covers cases 16
                // to 31.
                ASSERT_EQ(_heapchk(), _HEAPOK) << "heap damaged by case " << i;
            }
            // Also true for EXPECT failures, which do not stop a test by themselves. Stopping here
            // keeps the first failing case and its seed from being buried under later ones.
            if (HasFailure()) {
                std::printf("first failure in case %llu (seed %llu)\n", static_cast<unsigned long long>(i),
                            static_cast<unsigned long long>(seed));
                break;
            }
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(tavel::Module::LockCount(), objectsBefore) << "library objects left alive";
    std::printf("%llu cases, %llu blocks, %.1f MB in, %.1f MB out, largest block %.1f MB; refused: %llu formats, "
                "%llu sizes, %llu out of memory; %.2f s; slowest block %.1f ms (%s)\n",
                static_cast<unsigned long long>(totals.cases), static_cast<unsigned long long>(totals.blocks),
                totals.bytesIn / 1e6, totals.bytesOut / 1e6, totals.largestBlock / 1e6,
                static_cast<unsigned long long>(totals.refusedFormats),
                static_cast<unsigned long long>(totals.refusedSizes), static_cast<unsigned long long>(totals.outOfMemory),
                seconds, totals.slowestMs, totals.slowest.c_str());
}
