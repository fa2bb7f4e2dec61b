#include "common/Text.h"
#include "login/LoginStore.h"

#include <cstdlib>

namespace trelvo {

LoginStore LoginStore::fromEnvironment() {
#ifdef _WIN32
    return LoginStore();
#else
    const char* folder = std::getenv(SettingsFolderVariable.data());
    return folder == nullptr || *folder == '\0' ? LoginStore()
                                                : LoginStore(std::filesystem::path(folder));
#endif
}

namespace {

bool isHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLowSurrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

} // namespace

void PrintTo(const SavedLogin& login, std::ostream* out) {
    *out << "{user name of " << login.userName.size() << " units, password of "
         << login.password.size() << " units}";
}

std::string Utf8Of(std::u16string_view text) {
    constexpr char32_t Replacement = 0xFFFD;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (isHighSurrogate(unit) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
            AppendUtf8(out, FromSurrogatePair(unit, text[i + 1]));
            ++i;
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            AppendUtf8(out, Replacement);
        } else {
            AppendUtf8(out, unit);
        }
    }
    return out;
}

SavedLogin LoadSavedLogin(const LoginStore& store) {
    return store.load();
}

// The store's result is returned unchanged, so the caller can tell missing rights from an
// unwritable store.
LoginSaveResult SaveLogin(std::u16string_view userName, std::u16string_view password,
                          const LoginStore& store) {
    return store.save(userName, password);
}

} // namespace trelvo
