#pragma once
// What makes a wait of the engine give way. Mostly the user's Cancel alone;
// a run that sends several files at once adds its own stop, for the files it
// no longer wants sent once the server has rejected the login.

#include <atomic>

namespace trelvo {

class AbortSignal {
public:
    // Every wait that gives way to a Cancel takes one, so a flag converts.
    AbortSignal(const std::atomic<bool>& cancel) // NOLINT(google-explicit-constructor)
        : m_cancel(&cancel) {}
    AbortSignal(const std::atomic<bool>& cancel, const std::atomic<bool>& stop)
        : m_cancel(&cancel)
        , m_stop(&stop) {}

    bool load() const { return m_cancel->load() || (m_stop != nullptr && m_stop->load()); }

private:
    const std::atomic<bool>* m_cancel;
    const std::atomic<bool>* m_stop = nullptr;
};

} // namespace trelvo
