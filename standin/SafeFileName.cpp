/*
 * Turns a client's file name into one the store can use. Decoding has to come before SafeFileName,
 * since it can bring in quotes and line ends that SafeFileName must still see. NumberedFileName
 * expects a name already made safe and does no cleaning of its own. User names are not repaired
 * but accepted or refused as they are.
 */
#include "standin/SafeFileName.h"

#include "common/Text.h"

#include <algorithm>

namespace trelvo::standin {
namespace {

// Counts the dot too, so up to 15 bytes may follow it.
constexpr std::size_t MaxExtensionBytes = 16;

// Cuts `text` to at most `bytes` without splitting a UTF-8 sequence.
std::string_view CutUtf8(std::string_view text, std::size_t bytes) {
    if (text.size() <= bytes) {
        return text;
    }
    // text[end] is the first byte left out. While it is a continuation byte the cut moves back, up
    // to the lead byte: "aé" (61 C3 A9) cut to 2 bytes becomes "a".
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0u) == 0x80u) {
        --end;
    }
    return text.substr(0, end);
}

} // namespace

std::string DecodeFileNameParameter(std::string_view raw) {
    std::string decoded;
    decoded.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // Both digits must be present, so a trailing "%2" is copied as it stands. Output is not
        // decoded again: "%2522" stays "%2522".
        if (raw[i] == '%' && i + 2 < raw.size()) {
            const std::string_view code = raw.substr(i + 1, 2);
            if (code == "22") {
                decoded += '"';
                i += 2;
                continue;
            }
            if (code == "0D" || code == "0d") {
                decoded += '\r';
                i += 2;
                continue;
            }
            if (code == "0A" || code == "0a") {
                decoded += '\n';
                i += 2;
                continue;
            }
        }
        decoded += raw[i];
    }
    return decoded;
}

std::string SafeFileName(std::string_view name) {
    // Browsers of old sent the whole client path; only its last part names the file.
    if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }

    std::string safe;
    safe.reserve(name.size());
    while (!name.empty()) {
        const auto [length, code] = DecodeUtf8(name);
        // What a log or a terminal must escape (controls, overrides that turn
        // "gnp.exe" into "exe.png") has no place in a stored name either.
        if (length == 0 || ShownEscaped(code)) {
            safe += '_';
            // An invalid byte has length 0; dropping at least one byte keeps the loop moving.
            name.remove_prefix(std::max<std::size_t>(length, 1));
            continue;
        }
        safe.append(name.substr(0, length));
        name.remove_prefix(length);
    }
    // No "." or "..", and nothing that hides among the store's own dot files.
    for (char& c : safe) {
        if (c != '.') {
            break;
        }
        c = '_';
    }

    if (safe.size() > MaxStoredNameBytes) {
        const auto dot = safe.rfind('.');
        std::string_view extension;
        if (dot != std::string::npos && safe.size() - dot <= MaxExtensionBytes) {
            extension = std::string_view(safe).substr(dot);
        }
        // The extension is a view into safe, so the result is built apart before safe is replaced.
        // With ".jpeg" the front part gets 200 - 5 = 195 bytes.
        std::string cut(CutUtf8(safe, MaxStoredNameBytes - extension.size()));
        cut.append(extension);
        safe = std::move(cut);
    }
    return safe;
}

std::string NumberedFileName(std::string_view safeName, unsigned attempt) {
    if (attempt == 0) {
        return std::string(safeName);
    }
    // Only the last dot counts: "a.tar.gz" becomes "a.tar-1.gz", and "scan" becomes "scan-1".
    const auto dot = safeName.rfind('.');
    const auto stem =
        dot == std::string_view::npos || dot == 0 ? safeName : safeName.substr(0, dot);
    const auto extension = safeName.substr(stem.size());
    std::string numbered(stem);
    numbered.append("-").append(std::to_string(attempt)).append(extension);
    return numbered;
}

bool IsValidUserName(std::string_view name) {
    if (name.empty() || name.size() > 64 || name[0] == '.' || name[0] == '-') {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
}

} // namespace trelvo::standin
