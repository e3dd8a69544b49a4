// Sample-rate conversion: a windowed-sinc polyphase resampler.
//
// The filter is a sinc cut off halfway between 0.915 and 1.0 of the lower
// Nyquist frequency of the two rates, under a Kaiser window (beta 13.4) sized
// for 130 dB stopband attenuation over that transition band. So:
// - the passband is flat (ripple far below 0.01 dB) up to 0.915 of the lower
//   Nyquist frequency; the band from there to the lower Nyquist frequency is
//   the transition;
// - everything at and beyond the lower Nyquist frequency is rejected by at
//   least 120 dB (aliases when the rate goes down, images when it goes up).
// The taps per phase grow with the rate ratio when going down (about 200
// taps at the lower rate). Coefficients are float, each phase normalised to a
// DC gain of exactly 1.
//
// With in/out = M/L in lowest terms:
// - L = 1 (an integer ratio down: 96 kHz to 48 kHz, 192 kHz to 48 kHz, ...):
//   one phase, applied as pairs of taps that weigh alike (the filter is
//   even), and runs of outputs are computed together, the input split into M
//   interleaved streams so that a run's inputs for each tap are consecutive.
// - L <= kMaxExactPhases and a table of L phases of at most kMaxTableFloats
//   coefficients: each output uses one exact phase of L.
// - Otherwise the phase is interpolated (cubic Lagrange, from the four
//   nearest) between P tabulated phases, P growing with the filter's
//   bandwidth per input frame (kPhasesPerCycle per cycle of its cut-off, at
//   least kMinInterpolatedPhases): a few hundred going up, a handful far
//   down, where the filter is that much smoother per input frame. The
//   interpolation error stays below the filter's own stopband: passband,
//   SNR and alias figures are those of exact phases.
// So any rate pair sets up in a few milliseconds and well under 2 MB of
// table (383999 Hz to 8000 Hz: 9616 taps, 9 rows). Positions are tracked in
// exact integers either way, so the output never drifts.
//
// The loops run on SSE2, or AVX or AVX-512 where the processor has them
// (chosen once, resampler_kernels.h); all give bit-identical output, as do the
// 32-bit and the 64-bit builds. With a table of phases, the outputs of a call
// whose input fits near the processor (kPhaseMajorBytes) are computed in runs
// that share a row of the table (outputs L apart share their phase), so each
// row is read once per call rather than once per output; either order gives
// the same output.
//
// Streaming: the resampler starts as if preceded by silence and keeps the
// input it still needs between calls, so the output does not depend on how
// the input is cut into calls. After N input frames in total it has given
// ceil(N x L / M) output frames; the signal comes out delayed by
// DelayInputFrames() input frames (half the filter). Reset returns it to the
// fresh state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "medialib/resampler_kernels.h"

namespace tavel::media {

class Resampler {
public:
    static constexpr uint32_t kMaxExactPhases = 4096;
    static constexpr size_t kMaxTableFloats = size_t{1} << 17;
    static constexpr uint32_t kPhasesPerCycle = 512;
    static constexpr uint32_t kMinInterpolatedPhases = 4;
    // Integer ratios down to 1/kMaxStreams take the path of one phase.
    static constexpr uint32_t kMaxStreams = 64;
    // Process calls of at most this many input frames never allocate (and so
    // never fail): the history keeps room for them from Init on.
    static constexpr size_t kReservedCallFrames = 4096;
    // A call's input up to this size (all channels) is read phase by phase
    // (ProducePhases); beyond it, output by output.
    static constexpr size_t kPhaseMajorBytes = 40 * 1024;

    // Returns false when out of memory; rates 1..0x7FFFFFFF, channels >= 1.
    bool Init(uint32_t inRateHz, uint32_t outRateHz, size_t channels) noexcept;
    void Reset() noexcept;

    // Output frames that `inFrames` more input frames give at most. In 64
    // bits: at a high ratio a block that fits in memory can give more output
    // frames than a size_t counts, and the caller must see that to refuse it.
    uint64_t MaxOutputFrames(uint64_t inFrames) const noexcept;
    // The same for a resampler that Init(inRateHz, outRateHz, ...) would make
    // fresh, without making it: so a caller can refuse input before it gives
    // up the stream it has.
    static uint64_t MaxOutputFramesFresh(uint32_t inRateHz, uint32_t outRateHz, uint64_t inFrames) noexcept;

    // Takes `inFrames` frames of planar input (in[c] for channel c) and writes
    // the output frames it completes, planar, into out[c] (room for
    // MaxOutputFrames(inFrames)). Returns the output frames written, or
    // SIZE_MAX when out of memory (the state is then as before the call).
    size_t Process(const float* const* in, size_t inFrames, float* const* out) noexcept;
    // The same with interleaved frames in and out (at most
    // kMaxInterleavedChannels channels; otherwise nothing is done and 0 returned).
    static constexpr size_t kMaxInterleavedChannels = 8;
    size_t ProcessInterleaved(const float* in, size_t inFrames, float* out) noexcept;

    size_t TapsPerPhase() const noexcept { return m_taps; }
    // The rate ratio out/in in lowest terms, L/M: L output frames for every M input frames.
    uint32_t OutRatioTerm() const noexcept { return m_l; }
    uint32_t InRatioTerm() const noexcept { return m_m; }
    double DelayInputFrames() const noexcept { return m_taps / 2.0; }
    bool Interpolated() const noexcept { return m_mode == Mode::kInterpolated; }
    // Coefficients in the phase table.
    size_t TableFloats() const noexcept { return m_rows * m_taps; }
    // The instruction set the loops run on ("SSE2", "AVX").
    const char* KernelName() const noexcept { return m_kernels.name; }

private:
    enum class Mode { kExact, kInterpolated, kStrided };
    static size_t TapsFor(uint32_t inRateHz, uint32_t outRateHz) noexcept;
    static uint64_t Bound(uint64_t heldFrames, uint64_t inFrames, uint32_t l, uint32_t m) noexcept;
    // The outputs a call can complete from `available` history frames.
    // Channel c of input frame f is in[c][f * inStep]; of output frame i, out[c][i * outStep].
    size_t Run(const float* const* in, size_t inStep, size_t inFrames, float* const* out, size_t outStep) noexcept;
    size_t ProduceStrided(size_t available, float* const* out, size_t outStep) noexcept;
    size_t ProducePhases(size_t available, float* const* out, size_t outStep) noexcept;

    uint32_t m_l = 1, m_m = 1;   // out/in = L/M
    size_t m_taps = 0;           // taps per phase, a multiple of 16
    Mode m_mode = Mode::kExact;
    uint32_t m_phases = 0;       // tabulated phase steps when interpolated
    size_t m_rows = 0;
    kernels::Set m_kernels = kernels::Sse2();
    std::unique_ptr<float[]> m_tableStore;
    float* m_table = nullptr;    // m_rows rows of m_taps, 64-byte aligned
    std::unique_ptr<float[]> m_rowStore;
    float* m_row = nullptr;      // an interpolated phase, 64-byte aligned
    size_t m_channels = 0;
    // Per channel: input not yet consumed; m_history[c][m_k] is the first tap of the next output.
    std::vector<std::vector<float>> m_history;
    std::vector<float> m_streams;  // the strided path's split input
    // The one phase as pairs of taps that weigh alike, and where each pair's taps read in it.
    std::unique_ptr<float[]> m_pairWeights;
    std::unique_ptr<size_t[]> m_pairFirst, m_pairSecond;
    std::vector<float> m_run;             // its outputs, when they go out interleaved
    size_t m_k = 0;         // index of the next output's first tap in the history
    uint32_t m_phase = 0;   // the next output's phase, 0..L-1
};

}  // namespace tavel::media
