#include "cli/ConsoleOutput.h"

#include "cli/Interrupt.h"

#include <string_view>

namespace trelvo::cli {
namespace {

// A write that cannot be made once the run is cancelled is dropped: the run
// ends by its own rules, not when a reader comes.
void Write(std::FILE* stream, std::string_view bytes) {
    static_cast<void>(WriteUnlessCancelled(stream, bytes));
}

// Back to the start of a block's first line, `lines` lines of it on screen
// with the cursor at the end of the last.
std::string ToBlockStart(std::size_t lines) {
    std::string move = "\r";
    if (lines > 1) {
        move.append("\x1b[").append(std::to_string(lines - 1)).append("A");
    }
    return move;
}

} // namespace

ConsoleOutput::ConsoleOutput(std::size_t lineRoom)
    : m_lineRoom(lineRoom)
    , m_writer([this] { run(); }) {}

ConsoleOutput::~ConsoleOutput() {
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    m_writer.join();
}

void ConsoleOutput::line(std::FILE* stream, std::string bytes) {
    std::unique_lock lock(m_mutex);
    m_pendingBytes += bytes.size();
    m_texts.push_back({stream, std::move(bytes)});
    m_changed.notify_all();
    // Only a reader that stopped for a whole batch's lines gets here with
    // room to spare; the run then keeps pace with it rather than hold its
    // lines without end.
    m_changed.wait(lock, [this] { return m_pendingBytes <= m_lineRoom; });
}

void ConsoleOutput::block(std::FILE* stream, std::vector<std::string> lines) {
    {
        const std::lock_guard lock(m_mutex);
        m_block = Block{stream, std::move(lines)};
    }
    m_changed.notify_all();
}

void ConsoleOutput::drain() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_texts.empty() && !m_block && !m_writing; });
}

void ConsoleOutput::run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_stop || !m_texts.empty() || m_block; });
        if (m_texts.empty() && !m_block) {
            return; // stopped, with nothing left to write
        }
        // Taken together, so that a block set before its lines is never drawn
        // beneath lines that were meant to follow it.
        std::deque<Text> texts;
        texts.swap(m_texts);
        std::optional<Block> block = std::exchange(m_block, std::nullopt);
        m_writing = true;
        lock.unlock();
        if (!texts.empty()) {
            erase();
        }
        std::size_t written = 0;
        for (const auto& text : texts) {
            Write(text.stream, text.bytes);
            written += text.bytes.size();
        }
        if (block) {
            draw(*block);
        } else if (!texts.empty()) {
            draw(m_shown);
        }
        lock.lock();
        m_pendingBytes -= written;
        m_writing = false;
        m_changed.notify_all();
    }
}

void ConsoleOutput::erase() {
    if (m_shownLines > 0) {
        Write(m_shown.stream, ToBlockStart(m_shownLines) + "\x1b[J");
        m_shownLines = 0;
    }
}

void ConsoleOutput::draw(const Block& block) {
    if (block.lines.empty()) {
        erase();
        m_shown = block;
        return;
    }
    // In one write, so that a Cancel never leaves half a block.
    std::string bytes = m_shownLines > 0 ? ToBlockStart(m_shownLines) : std::string("\r");
    for (std::size_t i = 0; i < block.lines.size(); ++i) {
        if (i > 0) {
            bytes += "\n\r";
        }
        bytes += block.lines[i];
        bytes += "\x1b[K";
    }
    if (block.lines.size() < m_shownLines) {
        bytes += "\x1b[J"; // the lines of the block before that are left below
    }
    Write(block.stream, bytes);
    if (&block != &m_shown) {
        m_shown = block;
    }
    m_shownLines = block.lines.size();
}

} // namespace trelvo::cli
