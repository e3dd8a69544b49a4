// The format converter: turns data blocks into data blocks of the output
// format. This version changes the sample encoding only (8-bit unsigned,
// 16/24/32-bit integer PCM and 32/64-bit float, see sample_convert.h); rate and
// channel count must match the output's.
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
//   as before. An empty block succeeds and queues nothing.
// - GetOutput pops the oldest queued block, or gives null with S_OK.
// - Reset drops queued output and held input; the output format stays.
//
// The converter reads the host's block before it takes its own lock, so a
// host object that calls back into the converter cannot deadlock it.
#pragma once
#include "media_interfaces.h"

#include <deque>

#include "com/comptr.h"
#include "com/handle.h"
#include "com/object.h"
#include "medialib/wave_format.h"

namespace tavel::media {

class CFormatConverter : public CComObjectRootEx<CComMultiThreadModel>,
                         public CComCoClass<CFormatConverter, &kClsidFormatConverter>,
                         public IFormatConverter {
public:
    using Interfaces = InterfaceList<Iface<IFormatConverter>>;
    static const wchar_t* ProgId() noexcept { return L"tavelmedia.FormatConverter.1"; }

    void FinalRelease() noexcept;

    // IFormatConverter
    STDMETHOD(Reset)() noexcept override;
    STDMETHOD(ProcessInput)(LONG stream, IDataBlock* block) noexcept override;
    STDMETHOD(GetOutput)(IUnknown** block) noexcept override;
    STDMETHOD(SetOutputFormat)(IAudioFormat* format) noexcept override;

private:
    static constexpr size_t kMaxFrameBytes = kMaxChannels * 8;
    using BlockQueue = std::deque<ComPtr<IDataBlock>>;

    // Takes the queue out under the lock; the blocks are released by the caller after unlocking.
    void DropStateLocked(BlockQueue& dropped) noexcept;

    CriticalSection m_lock;
    bool m_hasOutput = false;
    SampleLayout m_output;
    BYTE m_outputRecord[kFormatRecordBytes] = {};
    BlockQueue m_queue;
    // The start of a frame that the last block ended inside, and its block's format.
    BYTE m_held[kMaxFrameBytes] = {};
    size_t m_heldBytes = 0;
    BYTE m_heldRecord[kFormatRecordBytes] = {};
};

}  // namespace tavel::media
