// An event sink that owns its lifetime: made with new, holding its creator's
// reference, counted with interlocked operations, and deleted by the Release
// that gives back the last reference. For sinks a control may still call or
// release after their creator has let go of them: a firing that took the sink
// before its Unadvise holds it until the call has returned, and a control
// lets go of the sinks still connected only as it is destroyed.
#pragma once
#include "com/event_sink.h"

namespace tavel_test {

// Derived: the sink class itself (deleted as such), which befriends this
// class if its destructor is private.
template <class Derived, class Itf, const IID* piid>
class HeapEventSink : public tavel::StackEventSink<Itf, piid> {
public:
    STDMETHOD_(ULONG, Release)() noexcept override {
        // The count is decremented atomically: exactly one Release sees 0.
        const ULONG left = tavel::StackEventSink<Itf, piid>::Release();
        if (left == 0) delete static_cast<Derived*>(this);
        return left;
    }

protected:
    HeapEventSink() = default;
    ~HeapEventSink() = default;
    HeapEventSink(const HeapEventSink&) = delete;
    HeapEventSink& operator=(const HeapEventSink&) = delete;
};

}  // namespace tavel_test
