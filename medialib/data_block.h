// The data block: a run of audio bytes and the format object that describes
// them. A host fills it through IDataBlockWriter; the format converter makes
// its output blocks from this class too.
//
// - A fresh block is empty (size 0, GetBuffer gives null) and its format is a
//   fresh audio format object's (44100 Hz, 2 channels, 16-bit PCM).
// - The block owns one audio format object for its whole life. GetFormat hands
//   out that object (its IUnknown, with a reference), and
//   IDataBlockWriter::SetWaveFormat sets it; a change made through the object
//   is a change of the block's format.
// - GetBuffer's pointer stays valid until the next SetData or the block's
//   destruction; the buffer is never shared between blocks.
//
// - IScriptDataBlock (dual, for scripts): Size and Frames; Format gives the
//   block's own format object and, set (put or putref), copies the record of
//   any IAudioFormat object into it; Resize(frames) keeps the first frames
//   and adds silent ones (0x80 for 8-bit, zero otherwise); GetSample and
//   SetSample read and write one sample as a number of full scale (-1..1)
//   through the same conversion as the converter: integer formats round to
//   nearest and clip, never wrap; float formats store the value as given.
//   They need a format the converter reads.
//
// Every member takes the block's lock (threading model "Both"). The block's
// lock may be held while its format object's lock is taken, never the
// reverse.
#pragma once
#include "media_interfaces.h"

#include <memory>

#include "com/comptr.h"
#include "com/handle.h"
#include "com/object.h"
#include "medialib/script_dispatch.h"
#include "medialib/audio_format.h"
#include "medialib/library_ids.h"
#include "tavelmedia.h"

namespace tavel::media {

class CDataBlock : public CComObjectRootEx<CComMultiThreadModel>,
                   public CComCoClass<CDataBlock, &kClsidDataBlock>,
                   public IDataBlock,
                   public IDataBlockWriter,
                   public ScriptDispatch<IScriptDataBlock, &IID_IScriptDataBlock>,
                   public ISupportErrorInfo {
public:
    using Interfaces = InterfaceList<Iface<IDataBlock>, Iface<IDataBlockWriter>, Iface<IScriptDataBlock>,
                                     Iface<IDispatch, IScriptDataBlock>, Iface<ISupportErrorInfo>>;
    static const wchar_t* ProgId() noexcept { return kProgIdDataBlock; }

    HRESULT FinalConstruct() noexcept;
    void FinalRelease() noexcept;

    // IDataBlock
    STDMETHOD(GetBuffer)(BYTE** buffer) noexcept override;
    STDMETHOD(GetSize)(LONG* bytes) noexcept override;
    STDMETHOD(GetFormat)(IUnknown** format) noexcept override;

    // IDataBlockWriter
    STDMETHOD(SetWaveFormat)(BYTE* formatRecord) noexcept override;
    STDMETHOD(SetData)(BYTE* bytes, LONG size) noexcept override;

    // IScriptDataBlock
    STDMETHOD(get_Size)(LONG* bytes) noexcept override;
    STDMETHOD(get_Frames)(LONG* frames) noexcept override;
    STDMETHOD(get_Format)(IUnknown** format) noexcept override;
    STDMETHOD(put_Format)(IUnknown* format) noexcept override;
    STDMETHOD(putref_Format)(IUnknown* format) noexcept override;
    STDMETHOD(Resize)(LONG frames) noexcept override;
    STDMETHOD(GetSample)(LONG frame, LONG channel, DOUBLE* value) noexcept override;
    STDMETHOD(SetSample)(LONG frame, LONG channel, DOUBLE value) noexcept override;

    // ISupportErrorInfo
    STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) noexcept override;

    // For the converter: takes over a buffer of `size` bytes (size >= 0) and
    // sets the format, without copying the bytes.
    HRESULT Adopt(std::unique_ptr<BYTE[]> bytes, LONG size, const BYTE* formatRecord) noexcept;

private:
    HRESULT Fail(const wchar_t* description, HRESULT hr) noexcept {
        return Error(description, IID_IScriptDataBlock, hr);
    }
    // The address of one sample and its type, after every check.
    HRESULT LocateSampleLocked(LONG frame, LONG channel, BYTE** sample, SampleType* type) noexcept;

    CriticalSection m_lock;
    std::unique_ptr<BYTE[]> m_bytes;
    LONG m_sizeBytes = 0;
    ComPtr<CComObject<CAudioFormat>> m_format;
};

}  // namespace tavel::media
