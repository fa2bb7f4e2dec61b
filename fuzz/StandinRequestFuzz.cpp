// The stand-in service's request handling with arbitrary requests, multipart
// uploads with arbitrary login values, file names and bytes, account forms
// and file reads. Input: a mode byte, then (by mode) the raw request; or a
// flag byte, user, password and file name as fields and the file's bytes; or
// user and password as fields; or the raw path of a file read. Nothing may be
// written outside the storage folder but the accounts file, nothing may
// escape it through a link, and no reply may carry what lies outside it.

#include "fuzz/FuzzTargets.h"
#include "standin/SafeFileName.h"
#include "standin/StandinService.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace trelvo::fuzz {
namespace {

namespace fs = std::filesystem;
using standin::StandinService;

constexpr std::string_view Secret = "OUTSIDE-THE-STORE-6d1f0c";
constexpr std::string_view Account = "fuzzer";
constexpr std::string_view AccountPassword = "fuzzer-password";
constexpr std::string_view Boundary = "FuzzB0undaryQ7";

std::string Text(Input bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string ReadAll(const fs::path& file) {
    std::ostringstream bytes;
    bytes << std::ifstream(file, std::ios::binary).rdbuf();
    return bytes.str();
}

std::string PercentEncode(std::string_view text) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        encoded += '%';
        encoded += Hex[byte >> 4];
        encoded += Hex[byte & 15];
    }
    return encoded;
}

// Every %XX undone, as a form or a path is read.
std::string PercentDecode(std::string_view text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto hex = [&](std::size_t at) {
            const char c = text[at];
            return c >= '0' && c <= '9'   ? c - '0'
                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                          : -1;
        };
        if (text[i] == '%' && i + 2 < text.size() && hex(i + 1) >= 0 && hex(i + 2) >= 0) {
            decoded += static_cast<char>(hex(i + 1) * 16 + hex(i + 2));
            i += 2;
        } else {
            decoded += text[i] == '+' ? ' ' : text[i];
        }
    }
    return decoded;
}

std::string Request(std::string_view method, std::string_view target, std::string_view type,
                    std::string_view body) {
    std::string request =
        std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: standin\r\n";
    if (method == "POST") {
        request += "Origin: http://standin\r\n"; // as the service's own page sends it
    }
    if (!type.empty()) {
        request += "Content-Type: " + std::string(type) + "\r\n";
    }
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    request += body;
    return request;
}

std::string UploadForm(std::string_view user, std::string_view password, std::string_view name,
                       std::string_view bytes) {
    const std::string delimiter = "--" + std::string(Boundary);
    std::string body = delimiter + "\r\nContent-Disposition: form-data; name=\"fld1\"\r\n\r\n";
    body += std::string(user) + "\r\n" + delimiter + "\r\n";
    body += "Content-Disposition: form-data; name=\"fld2\"\r\n\r\n";
    body += std::string(password) + "\r\n" + delimiter + "\r\n";
    body += "Content-Disposition: form-data; name=\"uploadedfile\"; filename=\"" +
            std::string(name) + "\"\r\n";
    body += "Content-Type: image/jpeg\r\nContent-Transfer-Encoding: binary\r\n\r\n";
    body += std::string(bytes) + "\r\n" + delimiter + "\r\n";
    body += "Content-Disposition: form-data; name=\"upload\"\r\n\r\nupload\r\n\r\n" + delimiter +
            "--\r\n\r\n";
    return Request("POST", standin::UploadRoute,
                   "multipart/form-data; boundary=" + std::string(Boundary), body);
}

// A scratch root for the whole process: the store, the accounts file beside
// it, and a folder outside that holds a secret and must never change.
class Sandbox {
public:
    Sandbox() {
        const fs::path base =
            fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "trelvo-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        m_root = pattern;
        fs::create_directory(m_root / "outside");
        std::ofstream(m_root / "outside" / "secret.txt") << Secret;
        standin::StandinSettings settings;
        settings.store = m_root / "store";
        settings.hashCost = standin::HashCost::Minimum;
        settings.maxUploadBytes = std::uint64_t{64} * 1024;
        // Every input comes from one address: no back-off or rate limit may shut the
        // later ones out of the routes behind them.
        settings.logins.freeFailuresPerAccount = ~0u;
        settings.logins.freeFailuresPerAddress = ~0u;
        settings.accountBurst = ~0u;
        m_service = std::make_unique<StandinService>(settings);
        std::string error;
        if (!m_service->prepare(error) || m_service->accounts().add(Account, AccountPassword) !=
                                              standin::AddAccountResult::Added) {
            std::abort();
        }
        m_accounts = ReadAll(accountsFile());
    }
    ~Sandbox() {
        m_service.reset();
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    StandinService& service() { return *m_service; }
    fs::path store() const { return m_root / "store"; }
    fs::path accountsFile() const { return m_service->accounts().file(); }

    void check(std::string_view request, std::string_view reply) const {
        // A reply may echo what the request said, and the fuzzer learns the
        // secret from this very check: only a secret the request did not
        // carry counts as leaked.
        const std::string decoded = PercentDecode(request);
        for (const std::string_view secret : {Secret, std::string_view("$argon2")}) {
            if (request.find(secret) == std::string_view::npos &&
                decoded.find(secret) == std::string::npos) {
                TRELVO_FUZZ_CHECK(reply.find(secret) == std::string_view::npos);
            }
        }

        // Beside the store: the accounts file and the untouched outside folder only.
        for (const auto& entry : fs::directory_iterator(m_root)) {
            const fs::path& path = entry.path();
            TRELVO_FUZZ_CHECK(path == store() || path == accountsFile() ||
                              path == m_root / "outside");
        }
        TRELVO_FUZZ_CHECK(std::distance(fs::directory_iterator(m_root / "outside"),
                                        fs::directory_iterator{}) == 1);
        struct stat secret {};
        TRELVO_FUZZ_CHECK(::lstat((m_root / "outside" / "secret.txt").c_str(), &secret) == 0);
        TRELVO_FUZZ_CHECK(S_ISREG(secret.st_mode) && secret.st_nlink == 1);
        TRELVO_FUZZ_CHECK(ReadAll(m_root / "outside" / "secret.txt") == Secret);

        // Inside: plain folders and files, none of them a link to anything else.
        for (const auto& entry : fs::recursive_directory_iterator(store())) {
            struct stat info {};
            TRELVO_FUZZ_CHECK(::lstat(entry.path().c_str(), &info) == 0);
            TRELVO_FUZZ_CHECK(S_ISDIR(info.st_mode) ||
                              (S_ISREG(info.st_mode) && info.st_nlink == 1));
        }

        // No half-received upload is left lying in the staging folder.
        TRELVO_FUZZ_CHECK(fs::is_empty(store() / ".incoming"));

        // Every account line names a valid user.
        std::istringstream lines(ReadAll(accountsFile()));
        for (std::string line; std::getline(lines, line);) {
            TRELVO_FUZZ_CHECK(standin::IsValidUserName(line.substr(0, line.find(':'))));
        }
    }

    // Back to the state after start-up, so each input starts alike and the
    // store does not grow without end.
    void reset() {
        fs::remove_all(store());
        std::string error;
        TRELVO_FUZZ_CHECK(m_service->prepare(error));
        if (ReadAll(accountsFile()) != m_accounts) {
            std::ofstream(accountsFile(), std::ios::binary | std::ios::trunc) << m_accounts;
        }
    }

private:
    fs::path m_root;
    std::unique_ptr<StandinService> m_service;
    std::string m_accounts;
};

Sandbox& TheSandbox() {
    static Sandbox sandbox;
    return sandbox;
}

} // namespace

int FuzzStandinRequest(Input input) {
    Sandbox& sandbox = TheSandbox();
    FieldReader reader(input);
    const auto mode = reader.integer(1) % 4;
    std::string request;
    if (mode == 0) {
        request = Text(reader.rest());
    } else if (mode == 1) {
        const bool realAccount = (reader.integer(1) & 1) != 0;
        std::string user = Text(reader.field());
        std::string password = Text(reader.field());
        const std::string name = Text(reader.field());
        if (realAccount) {
            user = Account;
            password = AccountPassword;
        }
        request = UploadForm(user, password, name, Text(reader.rest()));
    } else if (mode == 2) {
        const std::string user = Text(reader.field());
        const std::string password = Text(reader.field());
        request = Request("POST", standin::AccountRoute, "application/x-www-form-urlencoded",
                          "user=" + PercentEncode(user) + "&password=" + PercentEncode(password) +
                              "&confirm=" + PercentEncode(password));
    } else {
        request = Request("GET", "/files/" + Text(reader.rest()), "", "");
    }
    const std::string reply = sandbox.service().handle(request);
    sandbox.check(request, reply);
    sandbox.reset();
    return 0;
}

} // namespace trelvo::fuzz
