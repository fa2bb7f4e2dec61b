#pragma once
// The top-level values of an INI file that QSettings wrote, read one line at
// a time, so that the file never has to be held whole. It reads what the
// store writes: keys before any group or in [General], strings with QSettings'
// escapes and quotes, and byte arrays as @ByteArray(...). A value QSettings
// would read as anything else (a list, a @Variant) is read as no value. A
// value that QSettings would continue onto the next line (a quote or an
// escaped line end left open) ends with its line here.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <string_view>
#include <variant>
#include <vector>

namespace trelvo {

// What a value was written as: absent or unreadable, a string, or bytes.
using IniValue = std::variant<std::monostate, QString, QByteArray>;

class IniValues {
public:
    // Only these keys are kept (case matters, as in QSettings on this system).
    explicit IniValues(QStringList keys);

    // One line of the file, without its end.
    void takeLine(std::string_view line);

    // The last value the file gave `key`; none when it gave none.
    const IniValue& value(const QString& key) const;

private:
    QStringList m_keys;
    std::vector<IniValue> m_values;
    bool m_topLevel = true;
    bool m_firstLine = true;
};

} // namespace trelvo
