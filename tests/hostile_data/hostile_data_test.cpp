// Host data blocks and format objects that lie, through SendData and
// audioFormat, before, during and after playback. The block's bytes sit
// between guard pages and are read-only, and they are unmapped as soon as
// SendData returns: a read outside them, a write into them, or a read after
// the call faults and fails the test. Seeded (TAVEL_FUZZ_SEED repeats a run)
// and driven on the scripted DirectSound, so every run is the same.
#include <windows.h>
#include <ks.h>
#include <ksmedia.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "control/errors.h"
#include "hostile_data/host_objects.h"
#include "support/control_internals.h"
#include "support/playback_fixture.h"
#include "support/test_random.h"

using namespace tavel_test;

namespace {

const tavel::FormatRecord kPcm = MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16);

// A size no 32-bit process without large-address awareness can allocate:
// the control must fail to take a copy before it reads a byte.
constexpr LONG kUnallocatableBytes = 0x7FF00000;
// A 64-bit process can allocate that much, and then reads what the block
// says it holds, as a block's contract lets it; these tests' hosts lie about
// it. So huge claims are made to the 32-bit control only.
constexpr bool kHugeClaimsCannotBeCopied = sizeof(void*) == 4;

class HostileData : public PlaybackTest {
protected:
    LONG Property(HRESULT (STDMETHODCALLTYPE CRIRevuvu2::*get)(LONG*) noexcept) {
        LONG v = -12345;
        (c->*get)(&v);
        return v;
    }
    // The queue and its byte count agree; a stopped control holds nothing.
    void ExpectConsistent() {
        int64_t sum = 0;
        for (int i = 0; i < c->Intake().Blocks().Count(); ++i) {
            EXPECT_GT(c->Intake().Blocks().At(i).remaining, 0);
            sum += c->Intake().Blocks().At(i).remaining;
        }
        EXPECT_EQ(sum, static_cast<int64_t>(c->Intake().Blocks().QueuedBytes()));
        if (!Started()) {
            EXPECT_TRUE(c->Intake().Blocks().Empty());
            EXPECT_EQ(ds.LiveObjects(), 0);
        }
    }
};

// ---------------------------------------------------------------- fixed cases

struct BlockCase {
    const char* what;
    LONG claimedBytes;   // what GetSize says
    size_t realBytes;    // what the guarded buffer holds
    bool nullBuffer;
    tavel::FormatRecord format;
    HRESULT want;
    int64_t framesAdded;
};

tavel::FormatRecord WithCbSize(tavel::FormatRecord r, WORD cbSize) {
    r.Wfx()->cbSize = cbSize;
    return r;
}
tavel::FormatRecord Extensible(WORD channels, WORD bits, WORD cbSize, const GUID& sub) {
    tavel::FormatRecord r = MakeFormat(WAVE_FORMAT_EXTENSIBLE, 44100, channels, bits);
    r.Wfx()->cbSize = cbSize;
    r.Ext()->SubFormat = sub;
    r.Ext()->dwChannelMask = 3;
    return r;
}
const GUID kForeignSubFormat = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST_F(HostileData, LyingBlocksTable) {
    ASSERT_EQ(c->StartPlay(), S_OK);
    ASSERT_EQ(Send(60000), S_OK);  // the ring exists: later blocks stay queued whole
    tavel::FormatRecord lyingFields = kPcm;
    lyingFields.Wfx()->nBlockAlign = 0xFFFF;
    lyingFields.Wfx()->nAvgBytesPerSec = 0;
    const BlockCase table[] = {
        {"size 0", 0, 16, false, kPcm, S_OK, 0},
        {"size -1", -1, 16, false, kPcm, S_OK, 0},
        {"size INT_MIN", INT_MIN, 16, false, kPcm, S_OK, 0},
        {"one byte", 1, 1, false, kPcm, S_OK, 0},
        {"not whole frames", 4001, 4001, false, kPcm, S_OK, 1000},
        {"null buffer", 400, 0, true, kPcm, E_INVALIDARG, 0},
        {"2^31 - 1 claimed", INT_MAX, 4096, false, kPcm, E_OUTOFMEMORY, 0},
        {"just under 2^31 claimed", kUnallocatableBytes, 4096, false, kPcm, E_OUTOFMEMORY, 0},
        {"frame size and rate fields lie", 400, 400, false, lyingFields, S_OK, 100},
        {"cbSize 162", 400, 400, false, WithCbSize(kPcm, 162), S_OK, 100},
        {"cbSize 163", 400, 400, false, WithCbSize(kPcm, 163), E_INVALIDARG, 0},
        {"cbSize 65535", 400, 400, false, WithCbSize(kPcm, 0xFFFF), E_INVALIDARG, 0},
        {"extensible, short extension", 400, 400, false, Extensible(2, 16, 6, KSDATAFORMAT_SUBTYPE_PCM), S_OK, 100},
        {"extensible, foreign sub-format", 400, 400, false, Extensible(2, 16, 22, kForeignSubFormat), S_OK, 100},
        {"extensible, no extension, 16 channels", 400, 400, false, Extensible(16, 16, 0, kForeignSubFormat), S_OK, -1},
        {"all zero", 400, 400, false, MakeFormat(0, 0, 0, 0), S_OK, -1},
        {"all ones", 400, 400, false, MakeFormat(0xFFFF, 0xFFFFFFFF, 0xFFFF, 0xFFFF), S_OK, -1},
    };
    for (const BlockCase& row : table) {
        SCOPED_TRACE(row.what);
        if (row.claimedBytes >= kUnallocatableBytes && !kHugeClaimsCannotBeCopied) continue;
        const LONGLONG sent = SamplesSend();
        const int records = c->Intake().Blocks().Count();
        const DWORD queued = c->Intake().Blocks().QueuedBytes();
        auto bytes = std::make_unique<GuardedBytes>(row.realBytes);
        for (size_t i = 0; i < row.realBytes; ++i) bytes->Data()[i] = PatternByte(5, i);
        bytes->Seal();
        HostBlock* b = MakeHostBlock(row.format, 0, 0);
        b->buffer = row.nullBuffer ? nullptr : bytes->Data();
        b->size = row.claimedBytes;
        const HRESULT hr = c->SendData(static_cast<IDataBlock*>(b));
        bytes.reset();  // the control never reads a block's bytes after SendData
        // A format the converter does not take gives its code; one that it
        // takes gives whole frames of the output format.
        if (row.framesAdded >= 0) {
            EXPECT_EQ(hr, row.want);
            EXPECT_EQ(SamplesSend() - sent, row.framesAdded);
        } else {
            EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
            EXPECT_EQ(SamplesSend(), sent);
        }
        if (row.want == S_OK && row.claimedBytes > 0 && row.framesAdded >= 0) {
            ASSERT_EQ(c->Intake().Blocks().Count(), records + 1);
            const auto last = c->Intake().Blocks().At(records);
            ASSERT_EQ(last.remaining, row.claimedBytes);
            for (LONG i = 0; i < row.claimedBytes; ++i) ASSERT_EQ(last.data[i], PatternByte(5, i)) << i;
            EXPECT_EQ(c->Intake().Blocks().QueuedBytes(), queued + static_cast<DWORD>(row.claimedBytes));
        } else {
            EXPECT_EQ(c->Intake().Blocks().Count(), records);
            EXPECT_EQ(c->Intake().Blocks().QueuedBytes(), queued);
        }
        ExpectConsistent();
        EXPECT_EQ(b->Release(), row.want == S_OK && row.claimedBytes > 0 && row.framesAdded >= 0 ? 1u : 0u);
    }
    c->StopPlay();
    EXPECT_EQ(HostBlock::live, 0);
    EXPECT_EQ(HostFormat::live, 0);
}

// Format objects through audioFormat: the values are stored as given (low 16
// bits of channels and bits, 0 bits meaning 16), a failed read changes
// nothing, and playback ignores the property.
TEST_F(HostileData, LyingFormatInfoTable) {
    const struct {
        LONG rate, channels, bits, mask;
        LONG wantRate, wantChannels, wantBits;
    } table[] = {
        {0, 0, 0, 0, 0, 0, 16},
        {1, 1, 1, 1, 1, 1, 1},
        {-1, -1, -1, -1, -1, 0xFFFF, 0xFFFF},
        {INT_MIN, 0x10001, 0x10010, INT_MIN, INT_MIN, 1, 16},
        {INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, 0xFFFF, 0xFFFF},  // channels x bits beyond 32 bits
        {44101, 3, 17, 0x3F, 44101, 3, 17},
        {10000000, 2, 64, 0, 10000000, 2, 64},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(std::to_string(row.rate) + " Hz, " + std::to_string(row.channels) + " ch, " +
                     std::to_string(row.bits) + " bits");
        auto* info = new HostFormatInfo();
        info->rate = row.rate;
        info->channels = row.channels;
        info->bits = row.bits;
        info->mask = row.mask;
        EXPECT_EQ(c->put_audioFormat(static_cast<IAudioFormatInfo*>(info)), S_OK);
        EXPECT_EQ(Property(&CRIRevuvu2::get_SampleRate), row.wantRate);
        EXPECT_EQ(Property(&CRIRevuvu2::get_Channels), row.wantChannels);
        EXPECT_EQ(Property(&CRIRevuvu2::get_SampleSize), row.wantBits);
        for (int failing = 0; failing < 4; ++failing) {
            info->fail[failing] = static_cast<HRESULT>(0x80041000 + failing);
            info->rate = 8000;
            EXPECT_EQ(c->put_audioFormat(static_cast<IAudioFormatInfo*>(info)), info->fail[failing]);
            EXPECT_EQ(Property(&CRIRevuvu2::get_SampleRate), row.wantRate);
            info->fail[failing] = S_OK;
        }
        EXPECT_EQ(info->Release(), 0u);
    }
    // Neither a block nor nothing is a format.
    EXPECT_EQ(c->put_audioFormat(nullptr), E_INVALIDARG);
    HostBlock* notAFormat = MakeHostBlock(kPcm, 4, 0);
    EXPECT_EQ(c->put_audioFormat(static_cast<IDataBlock*>(notAFormat)), E_NOINTERFACE);
    EXPECT_EQ(notAFormat->Release(), 0u);
}

// A QueryInterface that refuses and still writes a pointer breaks the COM
// rules, but it must not make the control call through (or release) what
// it wrote: the refusal is what counts.
TEST_F(HostileData, RefusedQueryInterfaceThatWritesAPointer) {
    ASSERT_EQ(c->StartPlay(), S_OK);
    TestConverter* conv = nullptr;
    const struct {
        const char* what;
        HRESULT want;
    } rows[] = {
        {"data block", tavel::kHrMemory},
        {"block's format object", E_NOINTERFACE},
        {"converter's output", S_OK},
        {"audioFormat's object", E_NOINTERFACE},
    };
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(rows[k].what);
        HostBlock* b = MakeHostBlock(k == 2 ? MakeFormat(WAVE_FORMAT_IEEE_FLOAT, 44100, 2, 32) : kPcm, 400, 3);
        auto* format = static_cast<HostFormat*>(static_cast<IAudioFormat*>(b->format));
        HRESULT hr = E_FAIL;
        if (k == 0) {
            b->answersDataBlock = false;
            b->queryLies = true;
            hr = c->SendData(static_cast<IDataBlock*>(b));
        } else if (k == 1) {
            format->answersAudioFormat = false;
            format->queryLies = true;
            hr = c->SendData(static_cast<IDataBlock*>(b));
        } else if (k == 2) {
            if (!conv) conv = UseTestConverter();
            HostBlock* output = MakeHostBlock(kPcm, 400, 4);
            output->answersDataBlock = false;
            output->queryLies = true;
            conv->convert = [&](IDataBlock*) {
                output->AddRef();  // the converter's reference, handed to the control
                return std::vector<IUnknown*>{static_cast<IDataBlock*>(output)};
            };
            hr = c->SendData(static_cast<IDataBlock*>(b));
            conv->convert = nullptr;
            EXPECT_EQ(output->Release(), 0u);  // the control gave its reference back
        } else {
            auto* info = new HostFormatInfo();
            info->answersInfo = false;
            info->queryLies = true;
            hr = c->put_audioFormat(static_cast<IAudioFormatInfo*>(info));
            EXPECT_EQ(info->Release(), 0u);
        }
        EXPECT_EQ(hr, rows[k].want);
        EXPECT_EQ(SamplesSend(), 0);
        EXPECT_EQ(c->Intake().Blocks().Count(), 0);
        EXPECT_EQ(b->Release(), 0u);
    }
    c->StopPlay();
}

// A format object fills the whole 180-byte record it is handed; what lies
// behind 18 + cbSize is junk and never part of the format.
TEST_F(HostileData, JunkBehindTheExtensionIsNotPartOfTheFormat) {
    ASSERT_EQ(c->StartPlay(), S_OK);
    TestConverter* conv = UseTestConverter();
    auto sendWith = [&](WORD cbSize, BYTE extension, BYTE junk) {
        tavel::FormatRecord r = MakeFormat(WAVE_FORMAT_IEEE_FLOAT, 48000, 2, 32);
        r.Wfx()->cbSize = cbSize;
        for (size_t i = 18; i < sizeof r.bytes; ++i) r.bytes[i] = i < 18u + cbSize ? extension : junk;
        HostBlock* b = MakeHostBlock(r, 64, 1);
        EXPECT_EQ(c->SendData(static_cast<IDataBlock*>(b)), S_OK);
        EXPECT_EQ(b->Release(), 0u);
        return conv->resets;
    };
    EXPECT_EQ(sendWith(0, 0, 0x11), 1);
    EXPECT_EQ(sendWith(0, 0, 0x22), 1);
    EXPECT_EQ(sendWith(2, 7, 0x33), 2);
    EXPECT_EQ(sendWith(2, 7, 0x44), 2);
    EXPECT_EQ(sendWith(2, 8, 0x44), 3);  // the extension itself differs
    EXPECT_EQ(sendWith(162, 8, 0x44), 4);
}

// ---------------------------------------------------------------- fuzz

const DWORD kRates[] = {0,      1,      7,       8000,     11025,      22050,      44100,     44101, 48000,
                        96000,  192000, 384000,  384001,   10000000,   0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
const WORD kChannelCounts[] = {0, 1, 2, 3, 5, 6, 7, 8, 9, 255, 0x7FFF, 0xFFFF};
const WORD kBitDepths[] = {0, 1, 7, 8, 9, 12, 16, 17, 20, 24, 31, 32, 48, 64, 0xFFFF};
const WORD kTags[] = {WAVE_FORMAT_PCM, WAVE_FORMAT_EXTENSIBLE, WAVE_FORMAT_IEEE_FLOAT, 0, 2, 0xFFFF, 0x1234};
const WORD kCbSizes[] = {0, 1, 2, 21, 22, 23, 161, 162, 163, 0x7FFF, 0xFFFF};
const WORD kWords[] = {0, 1, 3, 0x7FFF, 0xFFFF};
const DWORD kDwords[] = {0, 1, 3, 0x7FFFFFFF, 0xFFFFFFFF};
const LONG kOddSizes[] = {0, -1, INT_MIN, 1, 2, 3, 5, 4095, 4097};
const LONG kHugeSizes[] = {INT_MAX, INT_MAX - 1, 0x7FFFF001, kUnallocatableBytes};
const LONG kInfoRates[] = {0, 1, 7, 8000, 22050, 44100, 48000, 96000, 384000, 10000000, INT_MAX, -1, INT_MIN};
const LONG kInfoChannels[] = {0, 1, 2, 3, 6, 8, 9, 255, 0xFFFF, 0x10000, 0x10001, -1, INT_MAX, INT_MIN};
const LONG kInfoBits[] = {0, 1, 7, 8, 12, 16, 20, 24, 32, 48, 64, 0xFFFF, 0x10010, -16, INT_MAX};
const LONG kInfoMasks[] = {0, 3, 4, 0x3F, INT_MIN, -1};
const LONG kBufferMs[] = {10, 23, 100, 500, 1000};
const LONG kPlayableRates[] = {8000, 11025, 22050, 44100, 48000, 96000};
const LONG kPlayableChannels[] = {1, 2, 3, 6, 8};
const LONG kPlayableBits[] = {0, 8, 16, 24, 32};

// A record with every field a lie or the truth, junk behind cbSize. Half of
// them take the play format's rate, channels and bits, so that they reach the
// ring without the converter.
tavel::FormatRecord RandomRecord(Rng& rng, const tavel::FormatRecord& play) {
    tavel::FormatRecord r;
    for (BYTE& b : r.bytes) b = static_cast<BYTE>(rng.Next());
    WAVEFORMATEX* w = r.Wfx();
    if (rng.OneIn(2)) {
        w->wFormatTag = rng.OneIn(2) ? WAVE_FORMAT_PCM : WAVE_FORMAT_EXTENSIBLE;
        w->nSamplesPerSec = play.Wfx()->nSamplesPerSec;
        w->nChannels = play.Wfx()->nChannels;
        w->wBitsPerSample = play.Wfx()->wBitsPerSample;
    } else {
        w->wFormatTag = rng.Pick(kTags);
        w->nSamplesPerSec = rng.Pick(kRates);
        w->nChannels = rng.Pick(kChannelCounts);
        w->wBitsPerSample = rng.Pick(kBitDepths);
    }
    const DWORD honestAlign = static_cast<DWORD>(w->nChannels) * ((w->wBitsPerSample + 7u) / 8u);
    w->nBlockAlign = rng.OneIn(3) ? rng.Pick(kWords) : static_cast<WORD>(honestAlign);
    w->nAvgBytesPerSec = rng.OneIn(3) ? rng.Pick(kDwords) : w->nBlockAlign * w->nSamplesPerSec;
    const bool extensible = w->wFormatTag == WAVE_FORMAT_EXTENSIBLE;
    w->cbSize = rng.OneIn(3) ? rng.Pick(kCbSizes) : (extensible ? 22 : 0);
    if (extensible && !rng.OneIn(4)) {
        WAVEFORMATEXTENSIBLE* x = r.Ext();
        x->Samples.wValidBitsPerSample = rng.OneIn(3) ? rng.Pick(kWords) : w->wBitsPerSample;
        x->dwChannelMask = rng.OneIn(2) ? 0x3 : static_cast<DWORD>(rng.Next());
        switch (rng.Below(4)) {
            case 0: x->SubFormat = KSDATAFORMAT_SUBTYPE_PCM; break;
            case 1: x->SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT; break;
            case 2: x->SubFormat = kForeignSubFormat; break;
            default: break;  // random bytes
        }
    }
    return r;
}

// The output format the next StartPlay will build: what the control's own
// format object reports, as StartPlay reads it.
struct NextFormat {
    LONG rate = 0, channels = 0, bits = 0;
};
NextFormat ReadNextFormat(CRIRevuvu2* c) {
    NextFormat f;
    ControlInternals::OutputFormatObject(c)->GetSampleRate(&f.rate);
    ControlInternals::OutputFormatObject(c)->GetChannels(&f.channels);
    ControlInternals::OutputFormatObject(c)->GetBitsPerSample(&f.bits);
    if (f.bits == 0) f.bits = 16;
    return f;
}
// Formats the control and the scripted device are expected to play: the
// rest are left out of StartPlay here (see the note at the end of the fuzz).
bool Playable(const NextFormat& f) {
    const bool bitsOk = f.bits == 8 || f.bits == 16 || f.bits == 24 || f.bits == 32;
    return bitsOk && f.channels >= 1 && f.channels <= 8 && f.rate >= 8000 && f.rate <= 192000 &&
           static_cast<int64_t>(f.rate) * f.channels * (f.bits / 8) <= 1536000;
}
// Formats whose frame size or rate is 0: StartPlay itself refuses them.
bool RefusedByStartPlay(const NextFormat& f) {
    const int64_t frame = (static_cast<int64_t>(static_cast<WORD>(f.channels)) * f.bits) / 8;
    return f.rate == 0 || static_cast<WORD>(frame) == 0;
}

struct FuzzCounts {
    int sends = 0, direct = 0, converted = 0, refused = 0, accepted = 0, whileStopped = 0, hooked = 0;
    int formats = 0, starts = 0, skippedStarts = 0, notifies = 0;
};

TEST_F(HostileData, SeededFuzz) {
    const uint64_t seed = AnnouncedSeed("HostileData.SeededFuzz", "TAVEL_FUZZ_SEED", 0x7A7E15D0C0FFEEull);
    Rng rng(seed);
    // TAVEL_FUZZ_ITERATIONS runs longer than the test run's few thousand steps.
    const char* iterationsText = std::getenv("TAVEL_FUZZ_ITERATIONS");
    const int kIterations = iterationsText && *iterationsText ? std::atoi(iterationsText) : 6000;
    FuzzCounts n;
    HostBlock* inner = MakeHostBlock(kPcm, 400, 9);
    std::vector<std::shared_ptr<Trigger>> lateTriggers;
    int lateFires = 0;  // call-backs of earlier blocks that ran during the current step

    for (int it = 0; it < kIterations && !HasFailure(); ++it) {
        SCOPED_TRACE("iteration " + std::to_string(it) + ", TAVEL_FUZZ_SEED=" + std::to_string(seed));
        const bool playing = Started();
        const uint32_t op = rng.Below(100);
        if (playing ? op < 2 : op < 25) {
            // Playback on and off: before, during and after playback.
            if (playing) {
                EXPECT_EQ(c->StopPlay(), S_OK);
            } else {
                c->put_DSBufferSize(rng.Pick(kBufferMs));
                const NextFormat f = ReadNextFormat(c);
                if (Playable(f)) {
                    ++n.starts;
                    EXPECT_EQ(c->StartPlay(), S_OK) << f.rate << " Hz " << f.channels << " ch " << f.bits << " bits";
                } else if (RefusedByStartPlay(f)) {
                    EXPECT_EQ(c->StartPlay(), tavel::kHrUnexpected);
                } else {
                    ++n.skippedStarts;
                }
            }
        } else if (op >= 25 && op < 32) {
            // A format object that lies, fails a read, or calls back.
            ++n.formats;
            auto* info = new HostFormatInfo();
            if (rng.OneIn(2)) {
                info->rate = rng.Pick(kInfoRates);
                info->channels = rng.Pick(kInfoChannels);
                info->bits = rng.Pick(kInfoBits);
            } else {
                info->rate = rng.Pick(kPlayableRates);
                info->channels = rng.Pick(kPlayableChannels);
                info->bits = rng.Pick(kPlayableBits);
            }
            info->mask = rng.Pick(kInfoMasks);
            HRESULT wantFailure = S_OK;
            if (rng.OneIn(8)) {
                const int k = static_cast<int>(rng.Below(4));
                info->fail[k] = E_UNEXPECTED;
                wantFailure = E_UNEXPECTED;
            }
            Trigger trigger;
            if (rng.OneIn(10)) {
                trigger = Trigger{HostCall::InfoGet, static_cast<int>(1 + rng.Below(4)), [&] {
                                      if (Started()) c->StopPlay();
                                  }};
                info->hook = [&](HostCall call) { trigger(call); };
            }
            const LONG rateBefore = Property(&CRIRevuvu2::get_SampleRate);
            const bool startedBefore = Started();
            const int firesBefore = lateFires;
            const HRESULT hr = c->put_audioFormat(static_cast<IAudioFormatInfo*>(info));
            EXPECT_EQ(hr, wantFailure);
            if (lateFires != firesBefore) {
                // An earlier block's call-back restarted playback meanwhile.
            } else if (FAILED(wantFailure) || (startedBefore && !trigger.fired)) {
                EXPECT_EQ(Property(&CRIRevuvu2::get_SampleRate), rateBefore);
            } else {
                EXPECT_EQ(Property(&CRIRevuvu2::get_SampleRate), info->rate);
                EXPECT_EQ(Property(&CRIRevuvu2::get_Channels), static_cast<LONG>(static_cast<WORD>(info->channels)));
                const LONG bits = info->bits ? info->bits : 16;
                EXPECT_EQ(Property(&CRIRevuvu2::get_SampleSize), static_cast<LONG>(static_cast<WORD>(bits)));
            }
            info->hook = nullptr;
            EXPECT_EQ(info->Release(), 0u);
        } else if (op >= 32 && op < 42) {
            // The ring moves on: refills and position updates from the control's own copies.
            if (c->Ring().Buffer() && !ds.ring.bytes.empty()) {
                ++n.notifies;
                const DWORD ringBytes = static_cast<DWORD>(ds.ring.bytes.size());
                ds.playCursor = rng.Below(ringBytes);
                ds.writeCursor = (ds.playCursor + rng.Below(ringBytes / 4 + 1)) % ringBytes;
                EXPECT_EQ(c->DSNotify(), S_OK);
            }
            EXPECT_EQ(c->DSRequest(), S_OK);
        } else {
            // A data block that lies.
            ++n.sends;
            const tavel::FormatRecord& play = ControlInternals::PlayFormat(c);
            const tavel::FormatRecord record = RandomRecord(rng, play);
            // How the block lies about itself, beside its format's fields.
            enum Lie { kNotABlock, kNotAFormat, kNoFormat, kFormatWritesNothing, kFormatChangesLater, kHonest };
            const uint32_t pick = rng.Below(40);
            const Lie lie = pick < kHonest ? static_cast<Lie>(pick) : kHonest;
            // The record the control reads: a format object that writes
            // nothing leaves it cleared.
            tavel::FormatRecord seen = record;
            if (lie == kFormatWritesNothing) seen.Clear();
            const bool direct = tavel::IsPlayableAsIs(seen, play);
            LONG size;
            bool huge = false;
            if (rng.OneIn(8)) {
                size = rng.Pick(kOddSizes);
            } else if (kHugeClaimsCannotBeCopied && direct && seen.ExtraFits() && lie >= kFormatChangesLater &&
                       rng.OneIn(16)) {
                size = rng.Pick(kHugeSizes);
                huge = true;
            } else {
                // Through the converter the output may be up to 48 times longer.
                size = static_cast<LONG>(1 + rng.Below(direct ? 16384 : 4096));
            }
            const bool nullBuffer = size > 0 && !huge && rng.OneIn(20);
            const size_t realBytes = huge ? 4096 : (size > 0 ? static_cast<size_t>(size) : 16);
            auto bytes = std::make_unique<GuardedBytes>(realBytes, rng.OneIn(2));
            for (size_t i = 0; i < realBytes; ++i) bytes->Data()[i] = static_cast<BYTE>(rng.Next());
            bytes->Seal();

            HostBlock* b = MakeHostBlock(record, 0, 0);
            b->buffer = nullBuffer ? nullptr : bytes->Data();
            b->size = size;
            auto* format = static_cast<HostFormat*>(static_cast<IAudioFormat*>(b->format));
            switch (lie) {
                case kNotABlock:
                    b->answersDataBlock = false;
                    b->queryLies = rng.OneIn(2);
                    break;
                case kNotAFormat:
                    format->answersAudioFormat = false;
                    format->queryLies = rng.OneIn(2);
                    break;
                case kNoFormat:
                    format->Release();
                    b->format = format = nullptr;
                    break;
                case kFormatWritesNothing:
                    format->writesNothing = true;
                    format->waveFormatResult = E_FAIL;
                    break;
                case kFormatChangesLater: format->next.push_back(RandomRecord(rng, play)); break;
                default: break;
            }

            int hostCalls = 0;
            Trigger trigger;
            const bool hooked = rng.OneIn(25);
            // Some call-backs stay armed after SendData: they run when the
            // control releases the block later, from a refill or a stop.
            const bool late = hooked && rng.OneIn(2);
            if (hooked) {
                ++n.hooked;
                const auto call = late ? HostCall::BlockRelease
                                       : static_cast<HostCall>(rng.Below(static_cast<uint32_t>(HostCall::InfoGet)));
                const uint32_t action = rng.Below(3);
                trigger = Trigger{call, static_cast<int>(1 + rng.Below(2)), [this, inner, action] {
                                      if (action == 0) c->StopPlay();
                                      if (action == 1) {
                                          c->StopPlay();
                                          if (Playable(ReadNextFormat(c))) c->StartPlay();
                                      }
                                      if (action == 2) c->SendData(static_cast<IDataBlock*>(inner));
                                  }};
            }
            if (late) {
                auto armed = std::make_shared<Trigger>(trigger);
                armed->action = [action = armed->action, &lateFires] {
                    ++lateFires;
                    action();
                };
                lateTriggers.push_back(armed);
                b->hook = [armed](HostCall call) { (*armed)(call); };
            } else {
                b->hook = [&](HostCall call) {
                    ++hostCalls;
                    trigger(call);
                };
                if (format) format->hook = b->hook;
            }

            const bool started = Started();
            const LONGLONG sent = SamplesSend();
            const int records = c->Intake().Blocks().Count();
            const DWORD queued = c->Intake().Blocks().QueuedBytes();
            const bool ringBefore = c->Ring().Buffer() != nullptr;
            const int firesBefore = lateFires;
            const HRESULT hr = c->SendData(static_cast<IDataBlock*>(b));
            bytes.reset();  // unmapped: a later read of the host's bytes faults
            trigger.action = nullptr;

            if (hooked || lateFires != firesBefore) {
                // Whatever the call-back did, the state stays consistent (below).
            } else if (!started) {
                ++n.whileStopped;
                EXPECT_EQ(hr, S_OK);
                EXPECT_EQ(hostCalls, 0);  // dropped unread
                EXPECT_EQ(SamplesSend(), sent);
            } else if (lie == kNotABlock) {
                EXPECT_EQ(hr, tavel::kHrMemory);
            } else if (size <= 0) {
                EXPECT_EQ(hr, S_OK);
                EXPECT_EQ(SamplesSend(), sent);
            } else if (lie == kNotAFormat) {
                EXPECT_EQ(hr, E_NOINTERFACE);
            } else if (lie == kNoFormat) {
                EXPECT_EQ(hr, E_INVALIDARG);
            } else if (!seen.ExtraFits()) {
                EXPECT_EQ(hr, E_INVALIDARG);
            } else if (direct) {
                ++n.direct;
                const HRESULT want = nullBuffer ? E_INVALIDARG : huge ? E_OUTOFMEMORY : S_OK;
                EXPECT_EQ(hr, want) << std::hex << hr;
                if (want == S_OK) {
                    EXPECT_EQ(SamplesSend() - sent, size / play.Wfx()->nBlockAlign);
                    if (ringBefore) {
                        EXPECT_EQ(c->Intake().Blocks().Count(), records + 1);
                        EXPECT_EQ(c->Intake().Blocks().QueuedBytes(), queued + static_cast<DWORD>(size));
                    }
                } else {
                    EXPECT_EQ(SamplesSend(), sent);
                    EXPECT_EQ(c->Intake().Blocks().Count(), records);
                }
            } else {
                ++n.converted;
                if (FAILED(hr)) {
                    EXPECT_EQ(SamplesSend(), sent);
                    EXPECT_EQ(c->Intake().Blocks().Count(), records);
                } else {
                    EXPECT_EQ(hr, S_OK);
                    EXPECT_GE(SamplesSend(), sent);
                }
            }
            if (FAILED(hr)) {
                ++n.refused;
            } else {
                ++n.accepted;
            }
            ExpectConsistent();
            if (!late) {
                b->hook = nullptr;
                if (b->format) static_cast<HostFormat*>(static_cast<IAudioFormat*>(b->format))->hook = nullptr;
            }
            b->Release();
        }
        ExpectConsistent();
    }
    for (auto& armed : lateTriggers) armed->action = nullptr;
    c->StopPlay();
    EXPECT_EQ(inner->Release(), 0u);
    EXPECT_EQ(ReleaseLast(c), 0u);
    // Every reference the control took to a host object has been given back.
    EXPECT_EQ(HostBlock::live, 0);
    EXPECT_EQ(HostFormat::live, 0);
    std::printf("[ counts   ] %d sends: %d direct, %d converted, %d while stopped, %d calling back; %d accepted, "
                "%d refused; %d formats, %d starts, %d starts of unplayable formats left out, %d notifications\n",
                n.sends, n.direct, n.converted, n.whileStopped, n.hooked, n.accepted, n.refused, n.formats, n.starts,
                n.skippedStarts, n.notifies);
    if (kIterations >= 6000) {
        // The run reached every kind of block and played in many formats.
        EXPECT_GT(n.direct, 100);
        EXPECT_GT(n.converted, 100);
        EXPECT_GT(n.starts, 10);
    }
}

}  // namespace
