// The format converter: turns data blocks into data blocks of the output
// format. Any input the library reads (8-bit unsigned, 16/24/32-bit integer
// PCM, 32/64-bit float; plain or extensible; 1..8 channels; 8..384 kHz) goes
// to any such output:
// - Same rate and the same speakers: the samples are converted one by one
//   (sample_convert.h), exact where the widths allow.
// - Otherwise through 32-bit float: decoded, remixed by speaker masks
//   (channel_mix.h; the input's mask comes from its extensible record or its
//   format object's GetChannelMask, the output's from SetOutputFormat's object
//   the same way), resampled (resampler.h), encoded. Integer output is rounded
//   to nearest without dither, and clipped at full scale; float output keeps
//   values beyond full scale.
// - The resampler keeps its state from block to block while the input's
//   rate, channels and mask stay the same; a block that changes them starts a
//   new stream (the old one's held-back input is dropped). The output lags
//   the input by half the filter (resampler.h) and a stream of N input frames
//   has given ceil(N x out rate / in rate) output frames so far.
//
// - SetOutputFormat reads the format object's record. A record the converter
//   cannot produce fails (errors.h) and leaves the converter without an output
//   format. Either way it drops queued output and held input, because every
//   block GetOutput gives must be in the format last given.
// - ProcessInput(0, block) reads the block's format through GetFormat ->
//   IAudioFormat::GetWaveFormat and its bytes, converts every whole frame into
//   one output block and queues it. Bytes of a trailing partial frame are held
//   and completed by the next block of the same format (a block of another
//   format drops them). On any failure nothing is queued and the held input is
//   as before. An empty block succeeds and queues nothing. A block whose
//   output could exceed LONG_MAX bytes (a data block's size is a LONG: about
//   700 KB of 8 kHz mono 8-bit already makes more than 2 GB of 384 kHz 8-channel
//   64-bit float) is refused with E_INVALIDARG: it is the block that is too
//   large for this conversion, whatever memory is free, and smaller blocks
//   of the same stream convert; the stream in progress goes on as if the
//   refused block had never come, whatever its format. E_OUTOFMEMORY means
//   an allocation failed.
// - GetOutput pops the oldest queued block, or gives null with S_OK.
// - Reset drops queued output and held input; the output format stays.
//
// The converter reads the host's block before it takes its own lock, so a
// host object that calls back into the converter cannot deadlock it.
#pragma once
#include "media_interfaces.h"

#include <vector>

#include "com/comptr.h"
#include "com/handle.h"
#include "com/object.h"
#include "medialib/block_queue.h"
#include "medialib/channel_mix.h"
#include "medialib/library_ids.h"
#include "medialib/resampler.h"
#include "medialib/wave_format.h"

namespace tavel::media {

class CFormatConverter : public CComObjectRootEx<CComMultiThreadModel>,
                         public CComCoClass<CFormatConverter, &kClsidFormatConverter>,
                         public IFormatConverter {
public:
    using Interfaces = InterfaceList<Iface<IFormatConverter>>;
    static const wchar_t* ProgId() noexcept { return kProgIdFormatConverter; }

    void FinalRelease() noexcept;

    // IFormatConverter
    STDMETHOD(Reset)() noexcept override;
    STDMETHOD(ProcessInput)(LONG stream, IDataBlock* block) noexcept override;
    STDMETHOD(GetOutput)(IUnknown** block) noexcept override;
    STDMETHOD(SetOutputFormat)(IAudioFormat* format) noexcept override;

private:
    static constexpr size_t kMaxFrameBytes = kMaxChannels * 8;

    // What ProcessInput reads from the host's block before it takes the lock.
    struct InputBlock {
        BYTE record[kFormatRecordBytes] = {};
        uint32_t mask = 0;
        SampleLayout layout;
        LONG sizeBytes = 0;
        BYTE* bytes = nullptr;  // set when sizeBytes > 0
    };
    static HRESULT ReadInput(IDataBlock* block, InputBlock& input) noexcept;
    // Converts every whole frame of the block, with the start of a frame held
    // from the block before, and holds the new tail. On failure nothing is
    // queued and the held bytes are as they were.
    HRESULT ConvertInputLocked(const InputBlock& input) noexcept;
    // Converts `frames` whole frames (the first completed from `heldBytes`
    // held bytes) into one output block of at most `maxOutBytes` and queues it.
    HRESULT QueueConvertedLocked(const InputBlock& input, size_t heldBytes, size_t frames, size_t maxOutBytes) noexcept;
    // Takes the queue out under the lock; the blocks are released by the caller after unlocking.
    void DropStateLocked(BlockQueue& dropped) noexcept;
    // Whether a block of this layout and mask continues the current stream.
    bool ContinuesStreamLocked(const SampleLayout& input, uint32_t inputMask) const noexcept;
    // Makes the float pipeline fit an input stream; false when out of memory.
    bool PrepareStreamLocked(const SampleLayout& input, uint32_t inputMask) noexcept;
    // Blocks are converted in pieces of at most kPieceFrames input and output
    // frames each, so the scratch below has a fixed size whatever the block.
    static constexpr size_t kPieceFrames = 8192;
    static_assert(kPieceFrames <= Resampler::kReservedCallFrames, "a piece must not make the resampler allocate");
    static size_t PieceInputFrames(uint32_t inRateHz, uint32_t outRateHz) noexcept;
    // Output frames one piece can give at most.
    static size_t PieceOutputFrames(uint32_t inRateHz, uint32_t outRateHz) noexcept;
    // Converts `frames` whole frames at `src` of the prepared stream into
    // `dst`, which has room for what the resampler may give for them; returns
    // the frames written. Allocates nothing, so it cannot fail.
    size_t ConvertRunLocked(const SampleLayout& input, const BYTE* src, size_t frames, BYTE* dst) noexcept;
    // One piece (at most PieceInputFrames) through the float pipeline.
    size_t ConvertPieceLocked(const SampleLayout& input, const BYTE* src, size_t frames, BYTE* dst) noexcept;

    CriticalSection m_lock;
    bool m_hasOutput = false;
    SampleLayout m_output;
    BYTE m_outputRecord[kFormatRecordBytes] = {};
    uint32_t m_outputMask = 0;
    BlockQueue m_queue;
    // The float pipeline of the current input stream.
    bool m_hasStream = false;
    uint32_t m_streamRateHz = 0;
    uint16_t m_streamChannels = 0;
    uint32_t m_streamMask = 0;
    MixMatrix m_mix;
    bool m_resample = false;
    Resampler m_resampler;
    // Scratch for one piece (kPieceFrames), sized when the stream starts.
    std::vector<float> m_decoded;    // input as float, interleaved
    std::vector<float> m_mixed;      // remixed to the output's channels, interleaved
    std::vector<float> m_resampled;  // at the output's rate, interleaved
    // The start of a frame that the last block ended inside, and its block's format.
    BYTE m_held[kMaxFrameBytes] = {};
    size_t m_heldBytes = 0;
    BYTE m_heldRecord[kFormatRecordBytes] = {};
};

}  // namespace tavel::media
