// Sample-rate conversion: windowed-sinc lowpass filters in a chain of up to
// kMaxStages stages (resampler_stage.h).
//
// The band: flat (ripple far below 0.01 dB) up to 0.91 of the lower Nyquist
// frequency of the two rates; the band from there to the lower Nyquist
// frequency is the transition; everything at and beyond the lower Nyquist
// frequency is rejected by at least 130 dB (aliases when the rate goes
// down), 140 dB going up, where the images of tones near the band's edge
// land just beyond it and would otherwise show in the noise under them.
//
// The chain: the stage that changes the rate by the odd part of the ratio
// (L/M in lowest terms, polyphase) makes that band. Where halving the rate
// first (M even), or doubling it last (L even), leaves room, a half-band
// stage does it: its filter is symmetric about a quarter of the higher rate
// and has every other tap 0, and with the band's edge well below that
// quarter it is short. The polyphase stage then works at the lower rate,
// where its filter is shorter for the same band. The chain is the one that
// costs the least per output (by the loops' measured costs,
// resampler_stage.cpp), among those that delay the signal by at most 5 ms
// (or a tenth more than one stage would); so
//   96000 -> 48000: one stage (2:1 needs the band's whole edge at 48 kHz,
//   where a half-band filter would pass half of what is there);
//   192000 -> 48000: 2:1 (half-band), then 2:1;
//   96000 -> 44100: 2:1 (half-band), then 48000 -> 44100;
//   48000 -> 44100, 44100 -> 48000: one stage;
//   44100 -> 96000, 22050 -> 48000: one stage, whose phases start two or
//   three to an input frame and share its loads (cheaper than 44100 ->
//   48000 -> 96000; and 22050 -> 24000 -> 48000 would add 2.4 ms of delay:
//   the doubling's filter has only 24000 - 2 x 11025 Hz of room).
// Any rate pair sets up in a few milliseconds and well under 2 MB of tables.
// Positions are tracked in exact integers, so the output never drifts.
//
// The loops run on SSE2, or AVX or AVX-512 where the processor has them
// (chosen once, resampler_kernels.h); all give bit-identical output, as do the
// 32-bit and the 64-bit builds.
//
// Streaming: the resampler starts as if preceded by silence and keeps the
// input it still needs between calls, so the output does not depend on how
// the input is cut into calls. After N input frames in total it has given
// exactly ceil(N x L / M) output frames: no stage holds input back beyond
// its filter's own length. The signal comes out delayed by
// DelayInputFrames() input frames (half of each stage's filter, in input
// frames). Reset returns it to the fresh state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "medialib/resampler_kernels.h"
#include "medialib/resampler_stage.h"

namespace tavel::media {

class Resampler {
public:
    static constexpr size_t kMaxStages = 8;
    // Calls are taken in pieces of at most this many input frames, for which
    // every stage keeps room from Init on: Process never allocates.
    static constexpr size_t kReservedCallFrames = 8192;
    static constexpr size_t kMaxChannels = 64;

    // Returns false when out of memory; rates 1..0x7FFFFFFF, channels 1..kMaxChannels.
    bool Init(uint32_t inRateHz, uint32_t outRateHz, size_t channels) noexcept;
    void Reset() noexcept;

    // The output frames that `inFrames` more input frames give. In 64 bits:
    // at a high ratio a block that fits in memory can give more output frames
    // than a size_t counts, and the caller must see that to refuse it (it
    // saturates at UINT64_MAX).
    uint64_t MaxOutputFrames(uint64_t inFrames) const noexcept;
    // The same for a resampler that Init(inRateHz, outRateHz, ...) would make
    // fresh, without making it: so a caller can refuse input before it gives
    // up the stream it has.
    static uint64_t MaxOutputFramesFresh(uint32_t inRateHz, uint32_t outRateHz, uint64_t inFrames) noexcept;

    // Takes `inFrames` frames of planar input (in[c] for channel c) and writes
    // the output frames they complete, planar, into out[c] (room for
    // MaxOutputFrames(inFrames)). Returns the output frames written.
    size_t Process(const float* const* in, size_t inFrames, float* const* out) noexcept;
    // The same with interleaved frames in and out (at most
    // kMaxInterleavedChannels channels; otherwise nothing is done and 0 returned).
    static constexpr size_t kMaxInterleavedChannels = 8;
    size_t ProcessInterleaved(const float* in, size_t inFrames, float* out) noexcept;

    // The rate ratio out/in in lowest terms, L/M: L output frames for every M input frames.
    uint32_t OutRatioTerm() const noexcept { return m_l; }
    uint32_t InRatioTerm() const noexcept { return m_m; }
    double DelayInputFrames() const noexcept { return m_delayInputFrames; }
    // The stages, in order, and their rates.
    size_t StageCount() const noexcept { return m_stageCount; }
    const FilterStage& Stage(size_t i) const noexcept { return m_stages[i]; }
    uint32_t StageInRateHz(size_t i) const noexcept { return m_stageRateHz[i]; }
    uint32_t StageOutRateHz(size_t i) const noexcept { return m_stageRateHz[i + 1]; }
    // The stage that makes the band: its filter's length in its input frames.
    size_t TapsPerPhase() const noexcept { return m_stages[m_mainStage].Taps(); }
    bool Interpolated() const noexcept { return m_stages[m_mainStage].kind() == FilterStage::Kind::kInterpolated; }
    // Coefficients in the tables of all stages.
    size_t TableFloats() const noexcept;
    // The instruction set the loops run on ("SSE2", "AVX", "AVX-512").
    const char* KernelName() const noexcept { return m_kernels.name; }

private:
    // The chain with `down` half-band stages first and `up` last.
    struct Plan {
        unsigned down = 0, up = 0;
    };
    static Plan Choose(uint32_t inRateHz, uint32_t outRateHz) noexcept;
    static uint64_t OutputsAfter(uint64_t inFrames, uint32_t l, uint32_t m) noexcept;
    size_t Run(const float* const* in, size_t inStep, size_t inFrames, float* const* out, size_t outStep) noexcept;
    size_t RunPiece(const float* const* in, size_t inStep, size_t inFrames, float* const* out, size_t outStep) noexcept;

    uint32_t m_l = 1, m_m = 1;  // out/in = L/M
    size_t m_channels = 0;
    kernels::Set m_kernels = kernels::Sse2();
    FilterStage m_stages[kMaxStages];
    uint32_t m_stageRateHz[kMaxStages + 1] = {};
    size_t m_stageCount = 0;
    size_t m_mainStage = 0;
    double m_delayInputFrames = 0;
    bool m_ready = false;
    // Input frames since Reset, modulo M: the outputs owed follow from it.
    uint64_t m_inModM = 0;
    // Between stages: stage i's output, planar, for each channel.
    std::vector<std::vector<float>> m_links[kMaxStages];
};

}  // namespace tavel::media
