// Host-side media objects written for tests: a format object, a data block
// and a scriptable converter, so the control can be driven without the media
// object library's own classes (and the way a host with its own objects would).
#pragma once
#include <windows.h>
#include <mmreg.h>

#include <functional>
#include <vector>

#include "com/object.h"
#include "media/format_record.h"
#include "media/media_interfaces.h"

namespace tavel_test {

class TestFormat : public tavel::CComObjectRootEx<tavel::CComMultiThreadModel>, public IAudioFormat {
public:
    using Interfaces = tavel::InterfaceList<tavel::Iface<IAudioFormat>>;
    tavel::FormatRecord record{};
    LONG mask = 0;
    STDMETHOD(GetObject)(IUnknown** out) override;
    STDMETHOD(GetWaveFormat)(BYTE* rec, LONG) override;
    STDMETHOD(SetWaveFormat)(BYTE* rec) override;
    STDMETHOD(GetChannels)(LONG* v) override;
    STDMETHOD(GetSampleRate)(LONG* v) override;
    STDMETHOD(GetBitsPerSample)(LONG* v) override;
    STDMETHOD(GetChannelMask)(LONG* v) override;
    STDMETHOD(SetChannelMask)(LONG v) override;
};

class TestBlock : public tavel::CComObjectRootEx<tavel::CComMultiThreadModel>, public IDataBlock {
public:
    using Interfaces = tavel::InterfaceList<tavel::Iface<IDataBlock>>;
    std::vector<BYTE> bytes;
    IUnknown* format = nullptr;  // owned
    LONG sizeOverride = -1;      // when >= 0, GetSize reports this
    ~TestBlock();
    STDMETHOD(GetBuffer)(BYTE** out) override;
    STDMETHOD(GetSize)(LONG* out) override;
    STDMETHOD(GetFormat)(IUnknown** out) override;
};

// A format record with the usual fields filled in.
tavel::FormatRecord MakeFormat(WORD tag, DWORD rate, WORD channels, WORD bits);

// A block of `size` bytes (pattern: byte i = (seed + i * 7) & 0xFF) in `format`;
// the caller owns the one reference.
TestBlock* MakeBlock(const tavel::FormatRecord& format, size_t size, BYTE seed = 1);
// Pattern byte used by MakeBlock.
inline BYTE PatternByte(BYTE seed, size_t i) { return static_cast<BYTE>(seed + i * 7); }

// A converter whose output the test scripts.
class TestConverter : public tavel::CComObjectRootEx<tavel::CComMultiThreadModel>, public IFormatConverter {
public:
    using Interfaces = tavel::InterfaceList<tavel::Iface<IFormatConverter>>;
    int resets = 0;
    int setOutputs = 0;
    int inputs = 0;
    HRESULT processResult = S_OK;
    // Called for each ProcessInput: returns the blocks to hand out (owned refs).
    std::function<std::vector<IUnknown*>(IDataBlock*)> convert;
    std::vector<IUnknown*> pending;
    ~TestConverter();
    STDMETHOD(Reset)() override;
    STDMETHOD(ProcessInput)(LONG, IDataBlock* block) override;
    STDMETHOD(GetOutput)(IUnknown** out) override;
    STDMETHOD(SetOutputFormat)(IAudioFormat*) override;
};

}  // namespace tavel_test
