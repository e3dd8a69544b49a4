// Text out of tavelplay: UTF-8 with plain LF line ends on both streams, so
// what a script reads from standard output is exactly the lines printed.
#pragma once
#include <cstdio>

namespace player {

// Puts both standard streams into binary mode; call once at start.
void InitConsoleOutput();
void Print(FILE* to, const wchar_t* format, ...);

}  // namespace player
