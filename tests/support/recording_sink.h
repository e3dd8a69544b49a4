// An event sink that records what it receives, from whichever thread the
// control calls it on, and can run a handler inside each event.
#pragma once
#include <windows.h>
#include <ocidl.h>

#include <functional>
#include <mutex>
#include <vector>

#include "com/event_sink.h"
#include "tavelstrom.h"

namespace tavel_test {

struct ReceivedEvent {
    int sink;
    DISPID dispid;
    DWORD threadId;
};

// Shared by the sinks of one test, so the order across sinks is visible.
class EventLog {
public:
    void Add(const ReceivedEvent& e) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(e);
    }
    std::vector<ReceivedEvent> Take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<ReceivedEvent> out;
        out.swap(m_events);
        return out;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events.size();
    }
    // Waits until at least n events are logged (or the time is up).
    bool WaitFor(size_t n, DWORD timeoutMs = 3000);

private:
    std::mutex m_mutex;
    std::vector<ReceivedEvent> m_events;
};

class RecordingSink final : public tavel::StackEventSink<_IRIRevuvu2Events, &DIID__IRIRevuvu2Events> {
public:
    RecordingSink(int id, EventLog& log) : m_id(id), m_log(log) {}
    STDMETHOD(Invoke)(DISPID dispid, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) noexcept override;

    // Runs inside each event, on the control's dispatcher thread.
    std::function<void(DISPID)> onEvent;

private:
    int m_id;
    EventLog& m_log;
};

// Connects a sink to the control; returns the cookie (0 on failure).
DWORD Connect(IUnknown* control, IUnknown* sink);

}  // namespace tavel_test
