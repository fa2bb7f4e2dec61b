// What reaching a second address behind a silent first one costs, against a
// server whose only address answers. Loopback only; the resolver is a
// stand-in. (bench/run-reach-bench also times a proxy against going direct.)

#include "tests/support/LoopbackServer.h"
#include "tests/support/ReachFixtures.h"
#include "tests/support/RecordingView.h"
#include "upload/UploadFile.h"
#include "upload/UploadHost.h"
#include "upload/platform/Platform.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace trelvo;
using Clock = std::chrono::steady_clock;

std::vector<platform::IpAddress> g_answer;

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Seconds for one file, or a negative value when it was not accepted.
double Upload(const std::string& server, const std::string& path) {
    test::RecordingView view;
    const std::atomic<bool> abort{false};
    TransferOptions options;
    options.pieceSize = std::size_t{256} * 1024; // as trelvo-upload sends
    const auto started = Clock::now();
    const auto outcome =
        TransferFile(view, test::EndpointOf(server), "ann", "secret", path, abort, options);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return outcome.accepted() ? seconds : -1.0;
}

} // namespace

int main() {
    test::TempDir dir;
    platform::SetNameLookupForTesting(
        [](const std::string&) { return platform::LookupAnswer{g_answer}; });
    constexpr int Runs = 9;

    {
        const std::string small = dir.write("small.jpg", std::string(4096, 'x'));
        test::LoopbackServer server;
        const std::string name = "two.test:" + std::to_string(server.port());
        std::vector<double> direct;
        std::vector<double> behindSilent;
        direct.reserve(Runs);
        behindSilent.reserve(Runs);
        g_answer = {platform::IpAddress::V4(127, 0, 0, 1)};
        for (int i = 0; i < Runs; ++i) {
            direct.push_back(Upload(name, small));
        }
        const test::SilentListener silent(server.port());
        g_answer = {platform::IpAddress::V4(127, 0, 0, 2), platform::IpAddress::V4(127, 0, 0, 1)};
        for (int i = 0; i < Runs; ++i) {
            behindSilent.push_back(Upload(name, small));
        }
        std::printf("4 KiB upload, only address:            median %.4f s\n", Median(direct));
        std::printf("4 KiB upload, second behind a silent:  median %.3f s (max %.3f s)\n",
                    Median(behindSilent),
                    *std::max_element(behindSilent.begin(), behindSilent.end()));
    }
    platform::SetNameLookupForTesting(nullptr);
    return 0;
}
