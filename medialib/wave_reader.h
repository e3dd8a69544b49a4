// The WAV file reader: opens a file (see wave_file.h for what it accepts),
// reports its format and length, and reads it front to back as data blocks
// of the library. A dual interface, so scripts reach it through IDispatch.
//
// - Open closes any open file first; on failure the reader stays closed. The
//   file is opened for reading with every sharing mode, so a file being
//   written can be read.
// - Format gives a new audio format object each time (its record as the fmt
//   chunk has it; the mask from an extensible header, else 0).
// - LengthFrames, PositionFrames and DurationMs give 0 while closed. Lengths
//   beyond what a LONG holds (RF64) read as 0x7FFFFFFF frames.
// - Read(frames) gives the next min(frames, frames left) frames as a new data
//   block in the file's format and moves on; at the end it gives an empty
//   block (size 0), never null. frames <= 0 gives E_INVALIDARG.
// - Every failure sets a COM error object (source "tavelmedia.WaveReader.1",
//   interface IWaveReader) with a description of what was wrong.
//
// Every member takes the reader's lock (threading model "Both").
#pragma once
#include "media_interfaces.h"

#include "medialib/script_dispatch.h"
#include "com/handle.h"
#include "com/object.h"
#include "medialib/library_ids.h"
#include "medialib/wave_file.h"
#include "tavelmedia.h"

namespace tavel::media {

class CWaveReader : public CComObjectRootEx<CComMultiThreadModel>,
                    public CComCoClass<CWaveReader, &kClsidWaveReader>,
                    public ScriptDispatch<IWaveReader, &IID_IWaveReader>,
                    public ISupportErrorInfo {
public:
    using Interfaces =
        InterfaceList<Iface<IWaveReader>, Iface<IDispatch, IWaveReader>, Iface<ISupportErrorInfo>>;
    static const wchar_t* ProgId() noexcept { return kProgIdWaveReader; }

    void FinalRelease() noexcept;

    // IWaveReader
    STDMETHOD(Open)(BSTR path) noexcept override;
    STDMETHOD(Close)() noexcept override;
    STDMETHOD(get_Format)(IUnknown** format) noexcept override;
    STDMETHOD(get_LengthFrames)(LONG* frames) noexcept override;
    STDMETHOD(get_PositionFrames)(LONG* frames) noexcept override;
    STDMETHOD(get_DurationMs)(DOUBLE* ms) noexcept override;
    STDMETHOD(Read)(LONG frames, IUnknown** block) noexcept override;

    // ISupportErrorInfo
    STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) noexcept override;

private:
    HRESULT Fail(const wchar_t* description, HRESULT hr) noexcept { return Error(description, IID_IWaveReader, hr); }
    void CloseLocked() noexcept;

    CriticalSection m_lock;
    UniqueFileHandle m_file;
    WaveFileInfo m_info;
    uint64_t m_positionFrames = 0;
};

}  // namespace tavel::media
