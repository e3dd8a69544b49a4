// A short demo signal: a rising arpeggio of soft sine tones, left and right
// slightly apart, with gentle fades so no note clicks.
#include <cmath>
#include <vector>

#include "media/format_record.h"
#include "media/media_interfaces.h"
#include "player/source.h"

namespace {

// Rate and channel count go into both the format record and the sample arithmetic, so the two
// cannot disagree.
constexpr LONG kRate = 44100;
constexpr LONG kChannels = 2;
constexpr double kNoteSeconds = 0.5;
constexpr double kNotes[] = {261.63, 329.63, 392.00, 523.25, 659.25, 783.99, 1046.50, 783.99};
constexpr int kNoteCount = sizeof(kNotes) / sizeof(kNotes[0]);
// 8 notes of 0.5 s at 44100 Hz give 176400 frames, the end that Next and SeekMs both stop at.
constexpr LONG kTotalFrames = static_cast<LONG>(kNoteCount * kNoteSeconds * kRate);

class DemoSource final : public Source {
public:
    DemoSource() { tavel::BuildFormatRecord(m_format, kRate, kChannels, 16, 0); }
    double DurationMs() const override { return kNoteCount * kNoteSeconds * 1000.0; }

    double PositionMs() const override { return m_frame * 1000.0 / kRate; }
    // Only the frame counter moves, because the samples are computed from it: 1000 ms becomes
    // frame 44100. A seek to the very end is valid and makes the following Next return null.
    HRESULT SeekMs(double ms) override {
        LONG frame = static_cast<LONG>(ms * kRate / 1000.0);
        if (frame < 0) frame = 0;
        if (frame > kTotalFrames) frame = kTotalFrames;
        m_frame = frame;
        return S_OK;
    }

    HRESULT Next(tavel::ComPtr<IUnknown>& block, double ms) override {
        block.Reset();
        const LONG totalFrames = kTotalFrames;
        if (m_frame >= totalFrames) return S_OK;
        LONG want = static_cast<LONG>(std::ceil(ms * kRate / 1000.0));
        // At least one frame, so a tiny or negative request still moves forward instead of giving
        // an empty block.
        if (want < 1) want = 1;
        const LONG frames = totalFrames - m_frame < want ? totalFrames - m_frame : want;
        std::vector<short> pcm(static_cast<size_t>(frames) * kChannels);
        const LONG noteFrames = static_cast<LONG>(kNoteSeconds * kRate);
        for (LONG i = 0; i < frames; ++i) {
            const LONG f = m_frame + i;
            // A note lasts 22050 frames. The last frame, 176399, gives index 7, so the clamp to
            // the total length keeps this inside kNotes.
            const int note = f / noteFrames;
            // Time restarts at each note, and the phase with it. Everything derives from the
            // absolute frame, so block boundaries leave no seam.
            const double t = static_cast<double>(f % noteFrames) / kRate;
            const double fadeIn = t < 0.01 ? t / 0.01 : 1.0;
            const double fadeOut = kNoteSeconds - t < 0.05 ? (kNoteSeconds - t) / 0.05 : 1.0;
            // Halfway through the 10 ms fade-in the factor is 0.5; both fades reach 0 at the
            // note's edges.
            const double env = fadeIn * fadeOut * std::exp(-2.0 * t);
            const double phase = 2.0 * 3.14159265358979 * kNotes[note] * t;
            pcm[2 * i] = static_cast<short>(8000.0 * env * std::sin(phase));
            // The right channel is 0.2% higher, 262.15 Hz against 261.63. The peak of 8000 stays
            // well inside a short.
            pcm[2 * i + 1] = static_cast<short>(8000.0 * env * std::sin(phase * 1.002));
        }
        m_frame += frames;
        tavel::ComPtr<IDataBlockWriter> writer;
        HRESULT hr = ::CoCreateInstance(kClsidDataBlock, nullptr, CLSCTX_INPROC_SERVER, IID_IDataBlockWriter,
                                        writer.PutVoid());
        if (FAILED(hr)) return hr;
        writer->SetWaveFormat(m_format.bytes);
        hr = writer->SetData(reinterpret_cast<BYTE*>(pcm.data()), static_cast<LONG>(pcm.size() * sizeof(short)));
        if (FAILED(hr)) return hr;
        return writer->QueryInterface(IID_IUnknown, block.PutVoid());
    }

private:
    tavel::FormatRecord m_format{};
    LONG m_frame = 0;
};

}  // namespace

HRESULT MakeDemoSource(std::unique_ptr<Source>& out) {
    out.reset(new DemoSource());
    return S_OK;
}
