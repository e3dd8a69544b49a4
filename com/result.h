// Early-return helpers for HRESULT code paths.
#pragma once
#include <windows.h>
#include <new>

#define RETURN_IF_FAILED(expr)                   \
    do {                                         \
        const HRESULT tavel_hr_ = (expr);        \
        if (FAILED(tavel_hr_)) return tavel_hr_; \
    } while (0)

namespace tavel {

// Map whatever an internal helper threw into an HRESULT, so that no
// exception ever crosses an interface method.
template <class F>
HRESULT GuardExceptions(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

}  // namespace tavel
