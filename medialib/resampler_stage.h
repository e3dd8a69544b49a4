// One stage of the resampler's chain (resampler.h): a lowpass filter that
// changes the rate by L/M and keeps, per channel, the input it still needs.
//
// - kExact: L <= kMaxExactPhases and a table of L phases of at most
//   kMaxTableFloats coefficients: each output uses one exact phase of L.
// - kInterpolated: otherwise the phase is interpolated (cubic Lagrange, from
//   the four nearest) between P tabulated phases, P growing with the filter's
//   bandwidth per input frame (kPhasesPerCycle per cycle of its cut-off, at
//   least kMinInterpolatedPhases). The interpolation error stays below the
//   filter's own stopband.
// - kShifted: 2:1 (L = 1, M = 2): one phase, equiripple (designed once,
//   medialib/tools/design_2to1.py: flat within 0.003 dB, 138 dB down, 287
//   taps where a Kaiser window needs 383 for 131 dB). The history is kept on
//   64-byte boundaries (frame f of it 16-frame aligned when f is), and the
//   table holds the phase 16 times, shifted by 0..15 frames within rows
//   of 0 beside it: each output reads whole aligned blocks of its input,
//   which neighbouring outputs share, instead of loads that straddle two
//   cache lines (those cost the loop about half its speed).
// - kStrided: L = 1, 2 < M <= kMaxStreams (an integer ratio down), and the
//   2:1 half-band: one phase, applied as pairs of taps that weigh alike (the
//   filter is even), the input split into M interleaved streams so that a
//   run of outputs reads each pair's inputs consecutively. A half-band
//   filter (every other tap 0) lists only the taps that are not 0.
// - kHalfBandUp: 1:2 with a half-band filter: every other output is an input
//   frame as it is (the filter's centre tap, 1 at this gain, and its other
//   taps on input frames 0); the ones between are P pairs of taps over the
//   input (PairsFn).
//
// Coefficients are float, each phase normalised to a DC gain of exactly 1.
// The stage starts as if preceded by silence, so output n needs only the
// input up to frame floor(n M / L): after N input frames it can give
// ceil(N L / M) outputs, and Produce gives them when asked.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "medialib/resampler_kernels.h"

namespace tavel::media {

class FilterStage {
public:
    enum class Kind { kExact, kInterpolated, kShifted, kStrided, kHalfBandUp };
    static constexpr uint32_t kMaxExactPhases = 4096;
    static constexpr size_t kMaxTableFloats = size_t{1} << 17;
    static constexpr uint32_t kPhasesPerCycle = 512;
    static constexpr uint32_t kMinInterpolatedPhases = 4;
    static constexpr uint32_t kMaxStreams = 64;

    // What a filter must do, in Hz at the stage's rates: flat up to passHz,
    // at least attenuationDb down from stopHz on.
    struct Band {
        double passHz;
        double stopHz;
        double attenuationDb;
    };

    // A polyphase (or strided) stage from inRateHz to outRateHz.
    bool InitPolyphase(uint32_t inRateHz, uint32_t outRateHz, const Band& band) noexcept;
    // A half-band stage: 2:1 from inRateHz, or 1:2 from it. The band's stop
    // edge follows from its pass edge (a half-band filter is symmetric about
    // a quarter of the higher rate).
    bool InitHalfBandDown(uint32_t inRateHz, double passHz, double attenuationDb) noexcept;
    bool InitHalfBandUp(uint32_t inRateHz, double passHz, double attenuationDb) noexcept;
    // Then the working memory: `channels` histories with room for calls of
    // up to `callFrames` input frames. False when out of memory.
    bool Prepare(size_t channels, size_t callFrames, const kernels::Set& kernels) noexcept;
    void Reset() noexcept;

    // What such a stage costs per output, relative to one multiply-add of a
    // row (resampler_stage.cpp), from the design's length alone.
    static double CostPolyphase(uint32_t inRateHz, uint32_t outRateHz, const Band& band) noexcept;
    static double CostHalfBandDown(uint32_t inRateHz, double passHz, double attenuationDb) noexcept;
    static double CostHalfBandUp(uint32_t outRateHz, double passHz, double attenuationDb) noexcept;
    // The delays such designs give, in the stage's input frames.
    static double DelayPolyphase(uint32_t inRateHz, uint32_t outRateHz, const Band& band) noexcept;
    static double DelayHalfBand(uint32_t higherRateHz, double passHz, double attenuationDb, bool doubling) noexcept;

    // Appends `frames` frames (channel c of frame f at in[c][f * inStep]);
    // at most the callFrames given to Prepare.
    void Push(const float* const* in, size_t inStep, size_t frames) noexcept;
    // Writes up to `maxFrames` of the outputs the input so far completes to
    // out[c][i * outStep] and drops the input no later output needs.
    size_t Produce(size_t maxFrames, float* const* out, size_t outStep) noexcept;
    // Outputs a call of `inFrames` frames can give at most (for sizing).
    size_t MaxOutputs(size_t inFrames) const noexcept;

    Kind kind() const noexcept { return m_kind; }
    uint32_t l() const noexcept { return m_l; }
    uint32_t m() const noexcept { return m_m; }
    // The filter's length in input frames, and the delay of its output in them.
    size_t Taps() const noexcept { return m_taps; }
    double DelayInputFrames() const noexcept { return m_delay; }
    // Coefficients stored (the table of phases, or the pairs' weights).
    size_t TableFloats() const noexcept;

private:
    // History frames kept beyond the data, read (against coefficients of 0)
    // by the shifted rows of the last outputs; kept 0.
    static constexpr size_t kPadFrames = 32;
    float* Channel(size_t c) const noexcept { return m_history + c * m_capacity; }
    bool SetShifted(const float* phase, size_t length) noexcept;
    void ClearPairs() noexcept;
    size_t ProducePhases(size_t available, size_t maxFrames, float* const* out, size_t outStep) noexcept;
    size_t ProduceShifted(size_t available, size_t maxFrames, float* const* out, size_t outStep) noexcept;
    size_t ProduceStrided(size_t available, size_t maxFrames, float* const* out, size_t outStep) noexcept;
    size_t ProduceHalfBandUp(size_t available, size_t maxFrames, float* const* out, size_t outStep) noexcept;

    Kind m_kind = Kind::kExact;
    uint32_t m_l = 1, m_m = 1;   // out/in = L/M in lowest terms
    size_t m_taps = 0;           // the window: input frames one output reads
    size_t m_rowTaps = 0;        // the length of a row of the table (a multiple of 16)
    double m_delay = 0;
    uint32_t m_phases = 0;       // tabulated phase steps when interpolated
    size_t m_rows = 0;
    std::unique_ptr<float[]> m_tableStore;
    float* m_table = nullptr;    // m_rows rows of m_taps, 64-byte aligned
    std::unique_ptr<float[]> m_rowStore;
    float* m_row = nullptr;      // an interpolated phase, 64-byte aligned
    // The pairs: weights, and where each pair's taps are in the window.
    std::vector<float> m_pairWeights;
    std::vector<size_t> m_pairFirstTap, m_pairSecondTap;
    std::vector<ptrdiff_t> m_pairFirst, m_pairSecond;  // where they read, per call
    kernels::Set m_kernels = kernels::Sse2();
    size_t m_channels = 0;
    // Per channel, m_capacity floats apart from a 64-byte boundary on: input
    // not yet consumed, m_size frames; frame m_k is the first of the next
    // output's window. Consumed input is dropped 16 frames at a time.
    std::unique_ptr<float[]> m_historyStore;
    float* m_history = nullptr;
    size_t m_capacity = 0;
    size_t m_size = 0;
    std::vector<float> m_streams;  // the strided path's split input
    std::vector<float> m_run;      // outputs of the pairs, before they go out
    size_t m_k = 0;
    uint32_t m_phase = 0;          // the next output's phase, 0..L-1
    bool m_evenDone = false;       // kHalfBandUp: the next output is the second of its pair
};

}  // namespace tavel::media
