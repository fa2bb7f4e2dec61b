#pragma once
// A stand-in service serving on 127.0.0.1 from a thread of the test, with a
// store and accounts in a temporary folder.

#include "standin/StandinService.h"
#include "tests/support/LoopbackServer.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace trelvo::test {

// A whole file's bytes, or nothing when it cannot be read.
inline std::optional<std::string> ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    // The size query reports through `error` instead of throwing, so a missing file ends here as
    // nullopt.
    if (!in || error) {
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    // A file that yields fewer bytes than its size said sets the fail bit and gives nullopt. An
    // empty file reads zero bytes successfully and gives an empty string.
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
        return std::nullopt;
    }
    return bytes;
}

class RunningStandin {
public:
    // Delegates to the constructor below. The lambda may capture the parameters by reference,
    // because it is called only while the object is being built.
    explicit RunningStandin(std::uint64_t maxUploadBytes = standin::DefaultMaxUploadBytes,
                            std::chrono::seconds keepAliveTimeout = std::chrono::seconds(5))
        : RunningStandin([&](standin::StandinSettings& settings) {
            settings.maxUploadBytes = maxUploadBytes;
            settings.keepAliveTimeout = keepAliveTimeout;
        }) {}

    // `adjust` changes the settings before the service starts.
    explicit RunningStandin(const std::function<void(standin::StandinSettings&)>& adjust)
        : m_service(Settings(m_dir, adjust)) {
        std::string error;
        if (!m_service.prepare(error)) {
            throw std::runtime_error(error);
        }
        // Port 0 asks for a free one, and the result is the port chosen; zero or less is treated
        // as failure.
        m_port = m_service.bind("127.0.0.1", 0);
        if (m_port <= 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        // Started after the checks that can throw: a constructor that throws with a joinable
        // thread member would end the program.
        m_thread = std::thread([this] { m_service.run(); });
        while (!m_service.isRunning()) {
            std::this_thread::yield();
        }
    }
    ~RunningStandin() {
        // run() occupies the thread, so the service has to be stopped before the join can return.
        m_service.stop();
        m_thread.join();
    }
    RunningStandin(const RunningStandin&) = delete;
    RunningStandin& operator=(const RunningStandin&) = delete;

    standin::StandinService& service() { return m_service; }
    int port() const { return m_port; }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::filesystem::path store() const { return m_service.uploads().root(); }

    void addAccount(const std::string& user, const std::string& password) {
        // Each result other than Added throws, so a test does not go on without its account.
        if (m_service.accounts().add(user, password) != standin::AddAccountResult::Added) {
            throw std::runtime_error("cannot add account " + user);
        }
    }

    // The names the account holds, sorted.
    std::vector<std::string> files(const std::string& user) const {
        std::vector<std::string> names;
        // The order is the one list() gives.
        for (const auto& file : m_service.uploads().list(user)) {
            names.push_back(file.name);
        }
        return names;
    }

    // The stored copy's bytes, or nothing when there is no such file.
    std::optional<std::string> stored(const std::string& user, const std::string& name) const {
        // Relies on the store's layout of one folder per user: "ann" and "a.txt" give ann/a.txt
        // under the root.
        return ReadFileBytes(store() / user / name);
    }

    const std::filesystem::path& folder() const { return m_folder; }

private:
    // Static because it runs while members are still being initialised; it gets the one member it
    // needs, m_dir, as an argument.
    static standin::StandinSettings
    Settings(const TempDir& dir, const std::function<void(standin::StandinSettings&)>& adjust) {
        standin::StandinSettings settings;
        settings.store = std::filesystem::path(dir.path()) / "store";
        settings.hashCost = standin::HashCost::Minimum;
        // Runs last, so a test can override the store and the hash cost as well.
        adjust(settings);
        return settings;
    }

    // Declared first, so the folder exists before the service is built and is removed only after
    // the service is gone.
    TempDir m_dir;
    std::filesystem::path m_folder{m_dir.path()};
    standin::StandinService m_service;
    int m_port = 0;
    std::thread m_thread;
};

} // namespace trelvo::test
