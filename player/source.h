// Where tavelplay's audio comes from: a WAV file through the media library's
// reader, or a demo signal made on the spot. Blocks are data blocks of the
// media library, ready for SendData.
#pragma once
#include <windows.h>

#include <memory>
#include <string>

#include "com/comptr.h"

class Source {
public:
    virtual ~Source() = default;
    virtual double DurationMs() const = 0;
    // The next block of about `ms` milliseconds, or null at the end.
    virtual HRESULT Next(tavel::ComPtr<IUnknown>& block, double ms) = 0;
    // Moves the next block's start to `ms` from the beginning (clamped to the
    // length).
    virtual HRESULT SeekMs(double ms) = 0;
    // Where the next block starts, in milliseconds from the beginning.
    virtual double PositionMs() const = 0;
    // The file's data chunk claims more than the file holds (a recording cut
    // short): only what it holds plays.
    virtual bool DataCut() const { return false; }
};

HRESULT MakeDemoSource(std::unique_ptr<Source>& out);
HRESULT MakeWavSource(const std::wstring& path, std::unique_ptr<Source>& out);
