#pragma once
// The properties each fuzz target checks, as plain functions: libFuzzer drives
// them in the fuzz build, and the corpus replay test drives them in every build.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace trelvo::fuzz {

using Input = std::span<const std::uint8_t>;

// A broken property is a crash, so libFuzzer keeps the input that broke it.
[[noreturn]] inline void PropertyBroken(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
    std::abort();
}

#define TRELVO_FUZZ_CHECK(condition)                                                               \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            ::trelvo::fuzz::PropertyBroken(#condition, __FILE__, __LINE__);                        \
        }                                                                                          \
    } while (false)

// Reads length-prefixed fields off the front of the input, so the fuzzer can
// grow or shrink one field without disturbing the others.
class FieldReader {
public:
    explicit FieldReader(Input input)
        : m_rest(input) {}

    std::uint64_t integer(std::size_t bytes) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < bytes && !m_rest.empty(); ++i) {
            value |= static_cast<std::uint64_t>(m_rest.front()) << (8 * i);
            m_rest = m_rest.subspan(1);
        }
        return value;
    }

    Input field() {
        const auto wanted = integer(2);
        const auto length = std::min<std::size_t>(wanted, m_rest.size());
        const Input bytes = m_rest.first(length);
        m_rest = m_rest.subspan(length);
        return bytes;
    }

    Input rest() const { return m_rest; }

private:
    Input m_rest;
};

int FuzzRequestBuilder(Input input);
int FuzzReplyReader(Input input);
int FuzzStandinRequest(Input input);

} // namespace trelvo::fuzz
