// The audio format object: one format record (a WAVEFORMATEX and its cbSize
// extension bytes, 180 bytes at most) and a speaker mask.
//
// - A fresh object holds plain PCM, 44100 Hz, 2 channels, 16 bits (block
//   align 4, 176400 bytes per second, cbSize 0) and mask 0 ("none"; the
//   control picks its default then).
// - SetWaveFormat takes any record whose cbSize fits the 180 bytes: the object
//   describes, it does not judge playability. Rate, channels and bits come back
//   from the getters exactly as the record held them. An extensible record
//   (tag 0xFFFE with at least 22 extension bytes) also sets the mask from its
//   dwChannelMask; any other record leaves the mask as SetChannelMask gave it.
// - SetChannelMask stores the mask and, when the held record is extensible,
//   writes it into the record's dwChannelMask too, so that GetWaveFormat and
//   GetChannelMask never disagree.
// - GetWaveFormat writes exactly 18 + cbSize bytes (never more than 180) and
//   takes flags 0 only; other flags give E_INVALIDARG.
// - GetObject hands out the object's own IUnknown with a new reference.
// - IScriptAudioFormat (dual, for scripts) reads the same record and edits it
//   field by field: SampleRate, Channels and BitsPerSample rewrite block align
//   (channels x whole bytes of the container) and bytes per second; on an
//   extensible record BitsPerSample also sets the valid bits. FormatTag 65534
//   turns a PCM or float record into an extensible one (same sub-format, the
//   current mask, valid bits = container bits); 1 or 3 turns any record into a
//   plain one of that tag. Values below 1 (and channels or bits above 65535)
//   give E_INVALIDARG and change nothing.
//
// Every member takes the object's lock: under the "Both" threading model
// the object may be called and released from any thread.
#pragma once
#include "media_interfaces.h"

#include "com/handle.h"
#include "com/object.h"
#include "medialib/script_dispatch.h"
#include "medialib/library_ids.h"
#include "medialib/wave_format.h"
#include "tavelmedia.h"

namespace tavel::media {

class CAudioFormat : public CComObjectRootEx<CComMultiThreadModel>,
                     public CComCoClass<CAudioFormat, &kClsidAudioFormat>,
                     public IAudioFormat,
                     public IAudioFormatInfo,
                     public ScriptDispatch<IScriptAudioFormat, &IID_IScriptAudioFormat>,
                     public ISupportErrorInfo {
public:
    using Interfaces = InterfaceList<Iface<IAudioFormat>, Iface<IAudioFormatInfo>, Iface<IScriptAudioFormat>,
                                     Iface<IDispatch, IScriptAudioFormat>, Iface<ISupportErrorInfo>>;
    static const wchar_t* ProgId() noexcept { return kProgIdAudioFormat; }

    CAudioFormat() noexcept;

    // IAudioFormat (the four getters also serve IAudioFormatInfo)
    STDMETHOD(GetObject)(IUnknown** object) noexcept override;
    STDMETHOD(GetWaveFormat)(BYTE* formatRecord, LONG flags) noexcept override;
    STDMETHOD(SetWaveFormat)(BYTE* formatRecord) noexcept override;
    STDMETHOD(GetChannels)(LONG* channels) noexcept override;
    STDMETHOD(GetSampleRate)(LONG* framesPerSecond) noexcept override;
    STDMETHOD(GetBitsPerSample)(LONG* bits) noexcept override;
    STDMETHOD(GetChannelMask)(LONG* mask) noexcept override;
    STDMETHOD(SetChannelMask)(LONG mask) noexcept override;

    // IScriptAudioFormat
    STDMETHOD(get_FormatTag)(LONG* tag) noexcept override;
    STDMETHOD(put_FormatTag)(LONG tag) noexcept override;
    STDMETHOD(get_SampleRate)(LONG* framesPerSecond) noexcept override;
    STDMETHOD(put_SampleRate)(LONG framesPerSecond) noexcept override;
    STDMETHOD(get_Channels)(LONG* channels) noexcept override;
    STDMETHOD(put_Channels)(LONG channels) noexcept override;
    STDMETHOD(get_BitsPerSample)(LONG* bits) noexcept override;
    STDMETHOD(put_BitsPerSample)(LONG bits) noexcept override;
    STDMETHOD(get_ChannelMask)(LONG* mask) noexcept override;
    STDMETHOD(put_ChannelMask)(LONG mask) noexcept override;
    STDMETHOD(get_ValidBitsPerSample)(LONG* bits) noexcept override;
    STDMETHOD(get_BlockAlign)(LONG* bytes) noexcept override;
    STDMETHOD(get_BytesPerSecond)(LONG* bytes) noexcept override;
    STDMETHOD(get_Description)(BSTR* text) noexcept override;

    // ISupportErrorInfo
    STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) noexcept override;

    // For the library's own classes: the same as SetWaveFormat, for a const record.
    HRESULT SetRecord(const BYTE* formatRecord) noexcept;
    // A copy of the record (all 180 bytes; those past 18 + cbSize are zero).
    void CopyRecord(BYTE* formatRecord) noexcept;

private:
    // Rewrites block align and bytes per second from channels, bits and rate.
    void DeriveSizesLocked() noexcept;

    CriticalSection m_lock;
    BYTE m_record[kFormatRecordBytes];  // bytes past 18 + cbSize are kept zero
    DWORD m_channelMask = 0;
};

}  // namespace tavel::media
