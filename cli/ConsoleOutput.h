#pragma once
// Everything the console view writes, handed to a thread of its own. While a
// view's call runs, every file of the run that has something to tell waits:
// a terminal held with Ctrl-S or a pipe nobody reads must hold this thread,
// never the run's.

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace trelvo::cli {

class ConsoleOutput {
public:
    // Up to `lineRoom` bytes of lines may wait unwritten before a new line
    // waits for room; with 0 each line waits until it is written.
    explicit ConsoleOutput(std::size_t lineRoom);
    // Writes what is still to write, then ends the thread.
    ~ConsoleOutput();
    ConsoleOutput(const ConsoleOutput&) = delete;
    ConsoleOutput& operator=(const ConsoleOutput&) = delete;

    // Bytes for `stream`, never dropped, and kept in order with every other
    // line, whichever stream it goes to. A progress block on screen is erased
    // first and drawn again beneath.
    void line(std::FILE* stream, std::string bytes);
    // The progress block: these lines on `stream`, drawn in place of the
    // block before (none erases it). Only the newest waits to be drawn: one
    // that the writer is too slow for is dropped for the next.
    void block(std::FILE* stream, std::vector<std::string> lines);
    // Returns once all that was handed over is written, or dropped after a
    // Cancel.
    void drain();

private:
    struct Text {
        std::FILE* stream;
        std::string bytes;
    };
    struct Block {
        std::FILE* stream;
        std::vector<std::string> lines;
    };

    void run();
    // What the writer alone knows: the block as it is on screen.
    void erase();
    void draw(const Block& block);

    const std::size_t m_lineRoom;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Text> m_texts;
    std::optional<Block> m_block;
    std::size_t m_pendingBytes = 0; // of the lines in m_texts and being written
    bool m_writing = false;
    bool m_stop = false;

    // The writer thread's own.
    Block m_shown{nullptr, {}};
    std::size_t m_shownLines = 0;

    std::thread m_writer; // last: starts once the rest is ready
};

} // namespace trelvo::cli
