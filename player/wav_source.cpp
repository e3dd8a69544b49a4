// A WAV file read through the media library's reader.
#include "player/source.h"

HRESULT MakeWavSource(const std::wstring&, std::unique_ptr<Source>& out) {
    out.reset();
    return E_NOTIMPL;  // the reader class lands in the media library
}
