#include "login/IniValues.h"

#include "common/Text.h"

#include <QStringDecoder>
#include <optional>
#include <utility>

namespace trelvo {

namespace {

// What QSettings trims from a group's name.
constexpr std::string_view WhiteSpace = " \t\n\v\f\r";

// What QSettings passes over at the start of a line.
bool isLineSpace(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

bool isValueSpace(char16_t c) {
    return c == u' ' || c == u'\t';
}

// A key's %XX and %UXXXX escapes, and '\' for '/'.
QString unescapedKey(std::string_view key) {
    const QString decoded = QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
    QString result;
    for (qsizetype i = 0; i < decoded.size();) {
        const char16_t c = decoded.at(i).unicode();
        if (c == u'\\') {
            result += u'/';
            ++i;
            continue;
        }
        if (c != u'%' || i + 1 == decoded.size()) {
            result += QChar(c);
            ++i;
            continue;
        }
        const bool wide = decoded.at(i + 1) == u'U';
        const qsizetype first = i + (wide ? 2 : 1);
        const qsizetype digits = wide ? 4 : 2;
        char16_t unit = 0;
        bool ok = first + digits <= decoded.size();
        for (qsizetype d = 0; ok && d < digits; ++d) {
            const int digit = HexDigitValue(decoded.at(first + d).unicode());
            ok = digit >= 0;
            unit = static_cast<char16_t>((unit << 4) + digit);
        }
        if (!ok) {
            result += u'%';
            ++i;
            continue;
        }
        result += QChar(unit);
        i = first + digits;
    }
    return result;
}

char16_t simpleEscape(char c) {
    switch (c) {
    case 'a':
        return u'\a';
    case 'b':
        return u'\b';
    case 'f':
        return u'\f';
    case 'n':
        return u'\n';
    case 'r':
        return u'\r';
    case 't':
        return u'\t';
    case 'v':
        return u'\v';
    case '"':
    case '?':
    case '\'':
    case '\\':
        return static_cast<char16_t>(c);
    default:
        return 0;
    }
}

// A value's text with its escapes and quotes undone, as QSettings undoes
// them; nullopt for a list (a comma outside quotes), which is not a string.
// Spaces at either end count unless quoted or escaped.
std::optional<QString> unescapedValue(std::string_view text) {
    QString result;
    QStringDecoder fromUtf8(QStringDecoder::Utf8);
    bool inQuotes = false;
    bool quoted = false;
    std::size_t i = 0;
    const auto skipSpaces = [&] {
        while (i < text.size() && isValueSpace(static_cast<char16_t>(text[i])))
            ++i;
    };
    skipSpaces();
    qsizetype keep = 0; // spaces before this are never chopped
    const auto chop = [&] {
        if (!quoted) {
            while (result.size() > keep && isValueSpace(result.back().unicode()))
                result.chop(1);
        }
    };
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\\') {
            if (++i == text.size())
                return result;
            const char escaped = text[i++];
            if (const char16_t unit = simpleEscape(escaped); unit != 0) {
                result += QChar(unit);
            } else if (escaped == 'x' || (escaped >= '0' && escaped <= '7')) {
                // Digits run on for as long as they come; the unit keeps the low 16 bits.
                const bool hex = escaped == 'x';
                char16_t unit16 = hex ? 0 : static_cast<char16_t>(escaped - '0');
                const auto digitAt = [&](std::size_t at) {
                    const int digit = HexDigitValue(static_cast<unsigned char>(text[at]));
                    return hex ? digit : (digit >= 0 && digit < 8 ? digit : -1);
                };
                if (hex && (i == text.size() || digitAt(i) < 0)) {
                    if (i == text.size())
                        return result;
                    keep = result.size(); // "\x" without digits is dropped
                    continue;
                }
                while (i < text.size() && digitAt(i) >= 0) {
                    unit16 = static_cast<char16_t>((unit16 << (hex ? 4 : 3)) + digitAt(i));
                    ++i;
                }
                result += QChar(unit16);
                if (i == text.size())
                    return result;
            }
            // Any other escaped character is dropped.
            keep = result.size();
            continue;
        }
        if (c == '"') {
            ++i;
            quoted = true;
            inQuotes = !inQuotes;
            if (!inQuotes) {
                skipSpaces();
                keep = result.size();
            }
            continue;
        }
        if (c == ',' && !inQuotes)
            return std::nullopt;
        std::size_t end = i + 1;
        while (end < text.size() && text[end] != '\\' && text[end] != '"' && text[end] != ',')
            ++end;
        result += fromUtf8(QByteArrayView(text.data() + i, static_cast<qsizetype>(end - i)));
        i = end;
    }
    chop();
    return result;
}

// The type QSettings gives a value by its '@' prefix.
IniValue typedValue(const QString& text) {
    if (text.startsWith(u'@')) {
        if (text.endsWith(u')')) {
            if (text.startsWith(QLatin1String("@ByteArray(")))
                return QStringView(text).sliced(11).chopped(1).toLatin1();
            if (text.startsWith(QLatin1String("@String(")))
                return QStringView(text).sliced(8).chopped(1).toString();
            if (text.startsWith(QLatin1String("@Variant(")) || text == QLatin1String("@Invalid()"))
                return std::monostate{};
        }
        if (text.startsWith(QLatin1String("@@")))
            return text.sliced(1);
    }
    return text;
}

} // namespace

IniValues::IniValues(QStringList keys)
    : m_keys(std::move(keys))
    , m_values(static_cast<std::size_t>(m_keys.size())) {}

const IniValue& IniValues::value(const QString& key) const {
    static const IniValue none;
    const qsizetype at = m_keys.indexOf(key);
    return at < 0 ? none : m_values[static_cast<std::size_t>(at)];
}

void IniValues::takeLine(std::string_view line) {
    if (std::exchange(m_firstLine, false) && line.starts_with("\xef\xbb\xbf"))
        line.remove_prefix(3);
    while (!line.empty() && isLineSpace(line.front()))
        line.remove_prefix(1);
    if (line.empty() || line.front() == ';')
        return;

    // The line ends at a ';' outside quotes; its first '=' outside them ends the key.
    std::size_t equals = std::string_view::npos;
    bool inQuotes = false;
    std::size_t end = 0;
    for (; end < line.size(); ++end) {
        const char c = line[end];
        if (c == '\\') {
            ++end;
        } else if (c == '"') {
            inQuotes = !inQuotes;
        } else if (!inQuotes && c == '=' && equals == std::string_view::npos) {
            equals = end;
        } else if (!inQuotes && c == ';') {
            break;
        }
    }
    line = line.substr(0, std::min(end, line.size()));

    if (line.front() == '[') {
        const std::size_t close = line.find(']');
        const std::string_view name =
            Trim(line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1),
                 WhiteSpace);
        m_topLevel = QByteArrayView(name.data(), static_cast<qsizetype>(name.size()))
                         .compare("general", Qt::CaseInsensitive) == 0;
        return;
    }
    if (!m_topLevel || equals == std::string_view::npos || equals >= line.size())
        return;
    std::string_view key = line.substr(0, equals);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
        key.remove_suffix(1);
    const qsizetype at = m_keys.indexOf(unescapedKey(key));
    if (at < 0)
        return;
    const std::optional<QString> text = unescapedValue(line.substr(equals + 1));
    m_values[static_cast<std::size_t>(at)] = text ? typedValue(*text) : IniValue{};
}

} // namespace trelvo
