#pragma once
// A blocking queued call from a worker thread onto the GUI thread. Unlike
// Qt::BlockingQueuedConnection, the owner can release a waiting worker when
// it closes, so a GUI thread that joins its worker never waits on a worker
// that waits on it. The hand-over goes through a std::mutex, which thread
// sanitizers can follow through Qt's uninstrumented event queue.

#include <QObject>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace trelvo {

class GuiCallQueue : public QObject {
    Q_OBJECT

public:
    explicit GuiCallQueue(QObject* parent = nullptr);
    ~GuiCallQueue() override;
    GuiCallQueue(const GuiCallQueue&) = delete;
    GuiCallQueue& operator=(const GuiCallQueue&) = delete;

    // From any thread but the GUI thread: runs `call` on the GUI thread and
    // returns once it has run. Returns false at once, without running it,
    // when the queue has been closed. A call that may outlive its waiter
    // (close() while it runs) must own everything it uses.
    bool run(std::function<void()> call);

    // GUI thread: releases every waiting caller; later calls do not run.
    void close();

    // GUI thread: returns true once a caller waits for a call this thread has
    // not yet taken, or false when none does within `timeout`. While this
    // thread serves no events, such a caller stays waiting.
    bool waitForCaller(std::chrono::milliseconds timeout);

private:
    Q_INVOKABLE void drain();

    struct Pending {
        std::function<void()> call;
        bool finished = false;
    };

    std::mutex m_mutex;
    std::condition_variable m_finished;
    std::condition_variable m_queued;
    std::deque<std::shared_ptr<Pending>> m_queue;
    bool m_closed = false;
};

} // namespace trelvo
