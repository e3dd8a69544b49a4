// Reading a data block's format: GetFormat, the IAudioFormat of the object it
// gives, GetWaveFormat into the caller's record. The control and the format
// converter read every block this way. What a host's failed call means is
// theirs to say (the control goes by what it was given, the converter refuses
// a block whose format it cannot be sure of), so the reading keeps the result
// of each call.
#pragma once
#include "media_interfaces.h"

#include <cstring>
#include <utility>

#include "com/comptr.h"
#include "media/format_record_layout.h"

namespace tavel {

struct BlockFormatRead {
    HRESULT getFormatHr = E_UNEXPECTED;  // GetFormat
    bool gaveObject = false;             // GetFormat handed out an object, whatever it returned
    HRESULT queryHr = E_NOINTERFACE;     // that object's answer for IAudioFormat; E_NOINTERFACE without one
    HRESULT getWaveFormatHr = E_UNEXPECTED;  // GetWaveFormat; E_UNEXPECTED when it was not called

    // Every call succeeded: the record holds what the format object wrote.
    bool Complete() const noexcept {
        return SUCCEEDED(getFormatHr) && gaveObject && SUCCEEDED(queryHr) && SUCCEEDED(getWaveFormatHr);
    }
};

// Clears `record`, then asks the block. GetWaveFormat is called whenever an
// object answering IAudioFormat came back, whatever GetFormat returned. The
// format object is handed to `format` when the caller asks for it (it is
// empty unless the query succeeded); otherwise it is released before return.
// A refused query leaves nothing the object wrote into its out pointer.
inline BlockFormatRead ReadBlockFormat(IDataBlock* block, BYTE (&record)[kFormatRecordBytes],
                                       ComPtr<IAudioFormat>* format = nullptr) noexcept {
    BlockFormatRead read;
    std::memset(record, 0, sizeof record);
    ComPtr<IUnknown> object;
    read.getFormatHr = block->GetFormat(object.Put());
    read.gaveObject = static_cast<bool>(object);
    if (!object) return read;
    ComPtr<IAudioFormat> audioFormat;
    read.queryHr = QueryStrict(object.Get(), audioFormat);
    if (FAILED(read.queryHr)) return read;
    read.getWaveFormatHr = audioFormat->GetWaveFormat(record, 0);
    if (format) *format = std::move(audioFormat);
    return read;
}

}  // namespace tavel
