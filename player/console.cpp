/*
 * Formats wide text, converts it to UTF-8 and writes the bytes unchanged, which relies on
 * InitConsoleOutput having switched off newline translation first.
 */
#include "player/console.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdarg>
#include <cwchar>
#include <string>
#include <vector>

namespace player {

void InitConsoleOutput() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

void Print(FILE* to, const wchar_t* format, ...) {
    std::vector<wchar_t> wide(512);
    // A negative result may mean the buffer was too small, so it grows fourfold from 512 up to
    // 2097152 characters; text that still fails is dropped. Each round restarts the argument list,
    // because vswprintf uses it up.
    for (;;) {
        va_list args;
        va_start(args, format);
        const int n = std::vswprintf(wide.data(), wide.size(), format, args);
        va_end(args);
        if (n >= 0 && static_cast<size_t>(n) < wide.size()) {
            wide.resize(static_cast<size_t>(n));
            break;
        }
        if (wide.size() > (1u << 20)) return;
        wide.resize(wide.size() * 4);
    }
    if (wide.empty()) return;
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                            nullptr, nullptr);
    if (bytes <= 0) return;
    std::string utf8(static_cast<size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &utf8[0], bytes, nullptr, nullptr);
    std::fwrite(utf8.data(), 1, utf8.size(), to);
    std::fflush(to);
}

}  // namespace player
