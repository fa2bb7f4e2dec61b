#include "dialog/GuiCallQueue.h"

#include <QPointer>

namespace trelvo {

GuiCallQueue::GuiCallQueue(QObject* parent)
    : QObject(parent) {}

GuiCallQueue::~GuiCallQueue() {
    close();
}

bool GuiCallQueue::run(std::function<void()> call) {
    auto pending = std::make_shared<Pending>();
    pending->call = std::move(call);
    {
        const std::lock_guard lock(m_mutex);
        if (m_closed) {
            return false;
        }
        m_queue.push_back(pending);
    }
    m_queued.notify_all();
    // By name: Qt builds the event itself, so nothing our thread wrote is
    // read on the other side except through m_mutex.
    QMetaObject::invokeMethod(this, "drain", Qt::QueuedConnection);

    std::unique_lock lock(m_mutex);
    m_finished.wait(lock, [&] { return pending->finished || m_closed; });
    return pending->finished;
}

void GuiCallQueue::close() {
    {
        const std::lock_guard lock(m_mutex);
        m_closed = true;
        m_queue.clear();
    }
    m_finished.notify_all();
}

bool GuiCallQueue::waitForCaller(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_queued.wait_for(lock, timeout, [&] { return !m_queue.empty(); });
}

void GuiCallQueue::drain() {
    for (;;) {
        std::shared_ptr<Pending> next;
        {
            const std::lock_guard lock(m_mutex);
            if (m_queue.empty()) {
                return;
            }
            next = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // Outside the lock: a call may run a nested event loop (a message box)
        // that drains again.
        const QPointer<GuiCallQueue> self(this);
        next->call();
        if (!self) {
            return; // closed and destroyed inside the call; its caller was released
        }
        {
            const std::lock_guard lock(m_mutex);
            next->finished = true;
        }
        m_finished.notify_all();
    }
}

} // namespace trelvo
