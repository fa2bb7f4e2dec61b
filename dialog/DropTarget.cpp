#include "dialog/DropTarget.h"

#include <QByteArray>
#include <QMimeData>
#include <QString>
#include <QUrl>
#include <system_error>

namespace trelvo {
namespace {

const QString UriListType = QStringLiteral("text/uri-list");

// A file: URL's path as the bytes the file system knows, decoded from the
// line itself rather than through QUrl's UTF-16.
std::optional<std::filesystem::path> LocalPath(const QByteArray& line) {
    const QUrl url = QUrl::fromEncoded(line, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("file") || url.hasQuery() ||
        url.hasFragment()) {
        return std::nullopt;
    }
    // A host other than this machine's is a share that only looks local.
    if (const QString host = url.host(); !host.isEmpty() && host != QLatin1String("localhost")) {
        return std::nullopt;
    }
    constexpr qsizetype SchemeLength = 5; // "file:"
    QByteArray encoded = line.mid(SchemeLength);
    if (encoded.startsWith("//")) {
        const qsizetype pathStart = encoded.indexOf('/', 2);
        encoded = pathStart < 0 ? QByteArray() : encoded.mid(pathStart);
    }
    const QByteArray path = QByteArray::fromPercentEncoding(encoded);
    if (!path.startsWith('/') || path.contains('\0')) {
        return std::nullopt;
    }
    return std::filesystem::path(path.toStdString());
}

} // namespace

std::optional<std::vector<std::filesystem::path>> DroppedLocalFiles(const QMimeData& data) {
    if (!data.hasFormat(UriListType)) {
        return std::nullopt;
    }
    std::vector<std::filesystem::path> paths;
    // One URL a line, lines ending in CR LF; lines starting with '#' are comments.
    const QList<QByteArray> lines = data.data(UriListType).split('\n');
    for (QByteArray line : lines) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith('#')) {
            continue;
        }
        auto path = LocalPath(line);
        if (!path) {
            return std::nullopt;
        }
        paths.push_back(std::move(*path));
    }
    if (paths.empty()) {
        return std::nullopt;
    }
    return paths;
}

bool AllRegularFiles(const std::vector<std::filesystem::path>& paths) {
    for (const auto& path : paths) {
        std::error_code error;
        if (!std::filesystem::is_regular_file(path, error)) {
            return false;
        }
    }
    return true;
}

} // namespace trelvo
