#pragma once
// The dialog model's texts are UTF-8; Qt's are QString.

#include <QString>
#include <string_view>

namespace trelvo {

inline QString FromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace trelvo
