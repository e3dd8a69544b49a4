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
// Every member takes the block's lock (threading model "Both").
#pragma once
#include "media_interfaces.h"

#include <memory>

#include "com/comptr.h"
#include "com/handle.h"
#include "com/object.h"
#include "medialib/audio_format.h"

namespace tavel::media {

class CDataBlock : public CComObjectRootEx<CComMultiThreadModel>,
                   public CComCoClass<CDataBlock, &kClsidDataBlock>,
                   public IDataBlock,
                   public IDataBlockWriter {
public:
    using Interfaces = InterfaceList<Iface<IDataBlock>, Iface<IDataBlockWriter>>;
    static const wchar_t* ProgId() noexcept { return L"tavelmedia.DataBlock.1"; }

    HRESULT FinalConstruct() noexcept;
    void FinalRelease() noexcept;

    // IDataBlock
    STDMETHOD(GetBuffer)(BYTE** buffer) noexcept override;
    STDMETHOD(GetSize)(LONG* bytes) noexcept override;
    STDMETHOD(GetFormat)(IUnknown** format) noexcept override;

    // IDataBlockWriter
    STDMETHOD(SetWaveFormat)(BYTE* formatRecord) noexcept override;
    STDMETHOD(SetData)(BYTE* bytes, LONG size) noexcept override;

    // For the converter: takes over a buffer of `size` bytes (size >= 0) and
    // sets the format, without copying the bytes.
    HRESULT Adopt(std::unique_ptr<BYTE[]> bytes, LONG size, const BYTE* formatRecord) noexcept;

private:
    CriticalSection m_lock;
    std::unique_ptr<BYTE[]> m_bytes;
    LONG m_sizeBytes = 0;
    ComPtr<CComObject<CAudioFormat>> m_format;
};

}  // namespace tavel::media
