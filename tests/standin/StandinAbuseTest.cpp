// The stand-in against clients that misbehave: password guessing, slow and
// idle connections, floods of headers, bodies past the limit, a staging
// folder swapped for a link and forms sent from elsewhere. Everything but the
// login gate's own cases goes over real loopback connections.

#include "standin/LoginGate.h"
#include "standin/StandinService.h"
#include "tests/standin/RawClient.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/RunningStandin.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

namespace trelvo::standin {
namespace {

using namespace std::chrono_literals;
using test::Hang;
using test::RawClient;
using test::RunningStandin;
using test::StatusOfReply;

// Builds the whole request in one string. The body comes first because Content-Length needs its
// size, and the boundary in the header must match the KKT that UploadForm writes. Connection:
// close lets Exchange read up to the end of the connection instead of parsing the reply's length.
std::string UploadRequest(const std::string& user, const std::string& password,
                          const std::string& name, const std::string& bytes) {
    const std::string body = test::UploadForm(user, password, name, bytes);
    return "POST /quickuploaddesktop.php HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
           "Content-Type: multipart/form-data; boundary=KKT\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Each line in `headers` must bring its own CRLF, since the blank line that ends the head is added
// straight after it.
std::string PageRequest(const std::string& path, const std::string& headers = {}) {
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + headers +
           "\r\n";
}

// NoAnswer is kept apart from the rest so that a dropped connection cannot pass for an accepted
// upload, which is also recognised by the lack of a marker.
enum class Verdict { Accepted, LoginRejected, ProcessingError, NoAnswer };

// What an uploader makes of a reply: only the markers count.
Verdict VerdictOf(const std::string& reply) {
    // StatusOfReply gives 0 for an empty reply or one that does not start with an HTTP/1.1 status
    // line.
    if (StatusOfReply(reply) == 0) {
        return Verdict::NoAnswer;
    }
    // The status plays no part from here on: a 431 or 408 page without TGERROR counts as Accepted.
    // Tests that care about the status compare it separately.
    if (reply.find("TGERROR") == std::string::npos) {
        return Verdict::Accepted;
    }
    // Both kinds of failure carry TGERROR; PROCESS in addition marks the processing error.
    return reply.find("PROCESS") == std::string::npos ? Verdict::LoginRejected
                                                      : Verdict::ProcessingError;
}

// One request from `from`, and its answer up to the close.
std::string Exchange(int port, const std::string& request, const std::string& from = "127.0.0.1") {
    // The result of send is ignored on purpose: the service may answer and close before it has
    // read the whole request, and that answer is what the test wants. If the connection is not
    // closed within Hang, whatever has arrived is returned, possibly nothing.
    RawClient client(port, from);
    client.send(request);
    return client.readUntilClosed(Hang).value_or(client.received());
}

// Time-outs short enough for a test.
void QuickTimeouts(StandinSettings& settings) {
    // One second each is well below the ten seconds of Hang, so a test that waits for the service
    // to close a connection sees the time-out and not its own deadline.
    settings.keepAliveTimeout = 1s;
    settings.connections.headTimeout = 1s;
    settings.connections.readTimeout = 1s;
}

// --- the login gate on its own --------------------------------------------

TEST(LoginGateTest, RunsTheCostlyCheckOnlyForLoginsNotRememberedAsGood) {
    struct Case {
        const char* what;
        std::chrono::seconds remember;
        bool passwordRight;
        int attempts;
        int costlyChecks;
    };
    // With 300 s the first of five good logins runs the check and the other four are answered from
    // memory. With 0 s nothing is kept, so three logins cost three checks, as do three failures.
    const Case cases[] = {
        {"a good login, remembered", 300s, true, 5, 1},
        {"a good login, remembered for no time", 0s, true, 3, 3},
        {"a failed login is never remembered", 300s, false, 3, 3},
    };
    for (const auto& c : cases) {
        // The free failures are set far above the three attempts, so that no wait steps in and
        // hides a check that should have run.
        LoginGate gate(
            {.remember = c.remember, .freeFailuresPerAccount = 100, .freeFailuresPerAddress = 100});
        int checks = 0;
        for (int i = 0; i < c.attempts; ++i) {
            const auto verdict = gate.check("127.0.0.1", "ann", "secret", [&] {
                ++checks;
                return c.passwordRight;
            });
            EXPECT_EQ(verdict.kind,
                      c.passwordRight ? LoginVerdict::Kind::Accepted : LoginVerdict::Kind::Rejected)
                << c.what;
        }
        EXPECT_EQ(checks, c.costlyChecks) << c.what;
    }

    // A remembered login is that user with that password only.
    LoginGate gate;
    // The lambda counts its runs, so `checks` tells a remembered answer from a freshly checked
    // one.
    int checks = 0;
    auto check = [&](const char* user, const char* password) {
        return gate.check("127.0.0.1", user, password, [&] {
            ++checks;
            return std::string_view(password) == "secret";
        });
    };
    check("ann", "secret");
    // The last two pairs join to the same text as the good login, annsecret, but split it
    // elsewhere. A memory keyed on user and password simply run together would accept them.
    EXPECT_EQ(check("ann", "secret!").kind, LoginVerdict::Kind::Rejected);
    EXPECT_EQ(check("annsecret", "").kind, LoginVerdict::Kind::Rejected);
    EXPECT_EQ(check("an", "nsecret").kind, LoginVerdict::Kind::Rejected);
    // One check for the good login and one for each of the three others: none of them was taken
    // for the remembered one.
    EXPECT_EQ(checks, 4);
}

TEST(LoginGateTest, RunsNoMoreCostlyChecksAtOnceThanAllowed) {
    // Eight threads compete for two places. Each uses a user name of its own, so no login can be
    // answered from another's remembered result.
    LoginGate gate({.parallelChecks = 2});
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::vector<std::thread> threads;
    threads.reserve(8);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            gate.check("127.0.0.1", "user" + std::to_string(i), "secret", [&] {
                const int now = ++running;
                int seen = most.load();
                // Raises `most` to `now` unless another thread has already stored a higher value.
                // A failed exchange reloads `seen`, so the loop ends as soon as either is true.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                // Holds the check open long enough for the others to overlap with it; without the
                // pause they could run one after another and the limit would not be tried.
                std::this_thread::sleep_for(30ms);
                --running;
                return true;
            });
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_LE(most.load(), 2);
    // Shows that checks ran at all, since a count of zero would also satisfy the upper bound. Two
    // at once is not demanded, because that depends on scheduling.
    EXPECT_GE(most.load(), 1);
}

// The gate's own time, moved on by hand.
class ManualClock {
public:
    // The returned function refers to this object, so the clock must outlive every gate that uses
    // it. The tests declare the clock first for that reason.
    LoginGate::Now now() {
        return [this] { return m_now; };
    }
    void advance(LoginGate::Clock::duration by) { m_now += by; }

private:
    // Starts a day after the clock's epoch, so that a default time point lies well in the past and
    // not at the present moment.
    LoginGate::Clock::time_point m_now = LoginGate::Clock::time_point() + 24h;
};

TEST(LoginGateTest, MakesRepeatedFailuresWaitLongerEachTime) {
    ManualClock clock;
    // One free failure for the account and a hundred for the address, so that only the account's
    // count can cause the waits in this part.
    LoginGate gate({.freeFailuresPerAccount = 1, .freeFailuresPerAddress = 100}, clock.now());
    int checks = 0;
    auto check = [&](const char* user, const char* password) {
        return gate.check("127.0.0.1", user, password, [&] {
            ++checks;
            return std::string_view(password) == "secret";
        });
    };
    // The order of these calls matters. The first failure is free, the second is still answered as
    // rejected but starts a wait of 1 s, and from the third on the gate answers without looking at
    // the password.
    EXPECT_EQ(check("ann", "guess 1").kind, LoginVerdict::Kind::Rejected); // free
    EXPECT_EQ(check("ann", "guess 2").kind, LoginVerdict::Kind::Rejected); // starts a wait
    const auto first = check("ann", "guess 3");
    EXPECT_EQ(first.kind, LoginVerdict::Kind::Waiting);
    EXPECT_EQ(first.retryAfter, 1s);
    EXPECT_EQ(check("ann", "secret").kind, LoginVerdict::Kind::Waiting) << "even the right one";
    EXPECT_EQ(check("bob", "secret").kind, LoginVerdict::Kind::Accepted) << "another account";
    // The three are guess 1, guess 2 and bob's login; guess 3 and ann's right password never
    // reached the check.
    EXPECT_EQ(checks, 3) << "no costly check while waiting";

    // Just past the 1 s wait. Guess 4 is checked again, fails and starts the next wait, which
    // guess 5 is told is 2 s.
    clock.advance(1100ms);
    EXPECT_EQ(check("ann", "guess 4").kind, LoginVerdict::Kind::Rejected);
    EXPECT_EQ(check("ann", "guess 5").retryAfter, 2s) << "the wait doubles";

    // An address that keeps failing waits, whichever account it tries next.
    LoginGate byAddress({.freeFailuresPerAccount = 100, .freeFailuresPerAddress = 1}, clock.now());
    auto from = [&](const char* address, const char* user) {
        return byAddress.check(address, user, "wrong", [] { return false; }).kind;
    };
    // The limits are turned round here: each account fails once at most per address, but the
    // address has one free failure. Its second failure, with b, starts the wait that c meets,
    // while the same c from another address is still checked.
    EXPECT_EQ(from("127.0.0.2", "a"), LoginVerdict::Kind::Rejected);
    EXPECT_EQ(from("127.0.0.2", "b"), LoginVerdict::Kind::Rejected);
    EXPECT_EQ(from("127.0.0.2", "c"), LoginVerdict::Kind::Waiting);
    EXPECT_EQ(from("127.0.0.3", "c"), LoginVerdict::Kind::Rejected);
}

// Each failure after a wait doubles the next one up to the longest; a wait is
// told rounded up and ends on the dot; failures long past are forgotten.
TEST(LoginGateTest, BacksOffByDoublingUpToTheLongestWaitAndForgetsOldFailures) {
    ManualClock clock;
    // The waits are spelled out because the steps below depend on them: 1 s doubled gives 2, 4, 8
    // and 16, and the next, 32, is held at 30.
    LoginGate gate({.freeFailuresPerAccount = 2,
                    .freeFailuresPerAddress = 100,
                    .firstWait = 1s,
                    .longestWait = 30s},
                   clock.now());
    auto guess = [&] { return gate.check("127.0.0.1", "ann", "wrong", [] { return false; }); };
    // Uses up the two free failures, so that the first guess in the loop is the third failure and
    // starts the first wait.
    ASSERT_EQ(guess().kind, LoginVerdict::Kind::Rejected);
    ASSERT_EQ(guess().kind, LoginVerdict::Kind::Rejected);

    for (const auto expected : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
        EXPECT_EQ(guess().kind, LoginVerdict::Kind::Rejected) << "this failure starts a wait";
        // A guess made while waiting is not counted as a failure. If it were, the two made in each
        // round would push the next wait past the expected value.
        const auto waiting = guess();
        ASSERT_EQ(waiting.kind, LoginVerdict::Kind::Waiting) << expected.count();
        EXPECT_EQ(waiting.retryAfter, expected);
        clock.advance(expected - 1ms);
        const auto almost = guess();
        EXPECT_EQ(almost.kind, LoginVerdict::Kind::Waiting) << expected.count();
        EXPECT_EQ(almost.retryAfter, 1s) << "1 ms left is told as a whole second";
        // Brings the clock to the exact end of the wait. The next round's first guess must then be
        // checked, which shows that the wait does not include its last moment.
        clock.advance(1ms);
    }

    // A quarter of an hour after the last failure the count starts afresh.
    clock.advance(15min + 1s);
    // Two free failures again, then a third that starts a wait. The fourth guess is told 1 s and
    // not 30 s, so the doubling has started over as well.
    EXPECT_EQ(guess().kind, LoginVerdict::Kind::Rejected);
    EXPECT_EQ(guess().kind, LoginVerdict::Kind::Rejected);
    EXPECT_EQ(guess().kind, LoginVerdict::Kind::Rejected);
    EXPECT_EQ(guess().retryAfter, 1s);
}

TEST(LoginGateTest, ForgetsARememberedLoginWhenItsTimeIsUp) {
    ManualClock clock;
    LoginGate gate({.remember = 300s}, clock.now());
    int checks = 0;
    auto login = [&] {
        return gate.check("127.0.0.1", "ann", "secret", [&] {
            ++checks;
            return true;
        });
    };
    login();
    // The login at 299 s is answered from memory and does not extend it. One second later, 300 s
    // after the check itself, the login has to be checked again.
    clock.advance(299s);
    login();
    EXPECT_EQ(checks, 1) << "remembered within its time";
    clock.advance(1s);
    login();
    EXPECT_EQ(checks, 2) << "checked again once its time is up";
}

// --- logins through the service --------------------------------------------

TEST(StandinLoginTest, RemembersAGoodLoginAndNeverAFailedOne) {
    RunningStandin server;
    server.addAccount("ann", "ann's password");
    const int port = server.port();
    // This upload runs the real check and leaves the login remembered. It must succeed before the
    // accounts file is emptied, as nothing could be verified afterwards.
    ASSERT_EQ(VerdictOf(Exchange(port, UploadRequest("ann", "ann's password", "a.png", "a"))),
              Verdict::Accepted);
    // With the accounts file gone the remembered login still counts, and nothing else does.
    std::ofstream(server.service().accounts().file(), std::ios::trunc).flush();
    EXPECT_EQ(VerdictOf(Exchange(port, UploadRequest("ann", "ann's password", "b.png", "b"))),
              Verdict::Accepted);
    // The right user with another password is not covered by the remembered login, so it goes to
    // the empty accounts file and fails.
    EXPECT_EQ(VerdictOf(Exchange(port, UploadRequest("ann", "other password", "c.png", "c"))),
              Verdict::LoginRejected);

    // Carl fails because he has no account yet. The same request succeeds once the account is
    // added, so the earlier refusal was not kept.
    EXPECT_EQ(VerdictOf(Exchange(port, UploadRequest("carl", "carl's password", "d.png", "d"))),
              Verdict::LoginRejected);
    server.addAccount("carl", "carl's password");
    EXPECT_EQ(VerdictOf(Exchange(port, UploadRequest("carl", "carl's password", "d.png", "d"))),
              Verdict::Accepted);
    // The refused c.png left no file behind. Carl's upload is not listed because each user has a
    // separate folder.
    EXPECT_EQ(server.files("ann"), (std::vector<std::string>{"a.png", "b.png"}));
}

TEST(StandinLoginTest, AnswersGuessingWithAWaitUnderTheProcessingMarker) {
    // The two limits differ by one, so that the account's wait and the address's wait start at
    // different steps and can be told apart.
    RunningStandin server([](StandinSettings& settings) {
        settings.logins.freeFailuresPerAccount = 3;
        settings.logins.freeFailuresPerAddress = 4;
    });
    server.addAccount("ann", "ann's password");
    server.addAccount("bob", "bob's password");
    struct Step {
        const char* from;
        const char* user;
        const char* password;
        Verdict verdict;
        int status;
    };
    const Step steps[] = {
        {"127.0.0.2", "ann", "guess 1", Verdict::LoginRejected, 403},
        {"127.0.0.2", "ann", "guess 2", Verdict::LoginRejected, 403},
        {"127.0.0.2", "ann", "guess 3", Verdict::LoginRejected, 403},
        {"127.0.0.2", "ann", "guess 4", Verdict::LoginRejected, 403}, // starts ann's wait
        {"127.0.0.2", "ann", "guess 5", Verdict::ProcessingError, 429},
        {"127.0.0.3", "ann", "ann's password", Verdict::ProcessingError, 429},
        {"127.0.0.2", "bob", "guess 1", Verdict::LoginRejected, 403}, // starts the address's wait
        {"127.0.0.2", "bob", "bob's password", Verdict::ProcessingError, 429},
        {"127.0.0.3", "bob", "bob's password", Verdict::Accepted, 200},
    };
    for (const auto& step : steps) {
        const std::string reply = Exchange(
            server.port(), UploadRequest(step.user, step.password, "x.png", "x"), step.from);
        EXPECT_EQ(VerdictOf(reply), step.verdict)
            << step.from << " " << step.user << " " << step.password << "\n"
            << reply;
        EXPECT_EQ(StatusOfReply(reply), step.status) << step.user << " " << step.password;
        // A held-back login must also say how long to wait. Only the header's presence is tested,
        // as its value depends on how fast the steps run.
        if (step.status == 429) {
            EXPECT_NE(reply.find("Retry-After: "), std::string::npos);
        }
    }
    // Ann's right password came only during her wait, so nothing of hers was stored.
    EXPECT_TRUE(server.files("ann").empty());
    EXPECT_EQ(server.files("bob"), std::vector<std::string>{"x.png"});
}

// --- heads and bodies --------------------------------------------------------

TEST(StandinConnectionTest, BoundsEachRequestHeadAndRefusesBodiesPastTheLimit) {
    // The short time-outs are needed by the head that never ends, which is answered with 408 only
    // once its time is up.
    RunningStandin server([](StandinSettings& settings) {
        QuickTimeouts(settings);
        settings.maxUploadBytes = std::uint64_t{64} * 1024;
    });
    server.addAccount("ann", "ann's password");
    // Makes `count` distinct header lines whose values are `size` bytes long, so that the number
    // of headers and the size of the head can be pushed past their limits separately.
    auto headers = [](int count, std::size_t size) {
        std::string lines;
        for (int i = 0; i < count; ++i) {
            lines += "X-Filler-" + std::to_string(i) + ": " + std::string(size, 'v') + "\r\n";
        }
        return lines;
    };
    struct Case {
        const char* what;
        std::string request;
        int status;
        Verdict verdict;
    };
    // PageRequest adds Host and Connection itself, so 98 fillers make exactly 100 headers and 99
    // make 101. The verdict depends on the path: errors on the upload address carry the processing
    // marker, while the same status on a page has no marker and so reads as Accepted. The
    // announced lengths are 100 MiB against a limit of 64 KiB, and 100 KiB for the account form.
    const Case cases[] = {
        {"a hundred headers", PageRequest("/", headers(98, 8)), 200, Verdict::Accepted},
        {"one header too many", PageRequest("/", headers(99, 8)), 431, Verdict::Accepted},
        {"a head over 16 KiB", PageRequest("/", headers(1, std::size_t{17} * 1024)), 431,
         Verdict::Accepted},
        {"a flood of header lines", PageRequest("/", headers(100000, 1)), 431, Verdict::Accepted},
        {"too many headers on the upload",
         "POST /quickuploaddesktop.php HTTP/1.1\r\n" + headers(200, 1) + "\r\n", 431,
         Verdict::ProcessingError},
        {"a head that never ends", "GET / HTTP/1.1\r\nHost: localhost\r\n", 408, Verdict::Accepted},
        {"an upload announced past the limit, body never sent",
         "POST /quickuploaddesktop.php HTTP/1.1\r\nHost: localhost\r\n"
         "Content-Type: multipart/form-data; boundary=KKT\r\nContent-Length: 104857600\r\n\r\n",
         413, Verdict::ProcessingError},
        {"an account form announced past its limit",
         "POST /createaccount.php HTTP/1.1\r\nHost: localhost\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 102400\r\n\r\n",
         413, Verdict::Accepted},
        {"a length that is no number",
         "POST /quickuploaddesktop.php HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1e9\r\n\r\n",
         400, Verdict::ProcessingError},
    };
    for (const auto& c : cases) {
        RawClient client(server.port());
        // Not every byte need be taken: the service may answer a flood and close while the client
        // is still sending.
        client.send(c.request);
        // The requests here mostly do not ask for the connection to be closed, so an end within
        // Hang shows that the service closed it on its own account.
        const auto reply = client.readUntilClosed(Hang);
        ASSERT_TRUE(reply) << c.what << ": the connection was not closed";
        EXPECT_EQ(StatusOfReply(*reply), c.status) << c.what << "\n" << reply->substr(0, 300);
        EXPECT_EQ(VerdictOf(*reply), c.verdict) << c.what;
    }

    // A body in chunks is cut off once it passes the limit, and the connection closed.
    RawClient chunked(server.port());
    // Opens the file part and leaves it open, so that the pieces sent after it all count as the
    // file's contents. The login is a good one, so the refusal can only come from the size.
    const std::string form =
        "--KKT\r\nContent-Disposition: form-data; name=\"fld1\"\r\n\r\nann\r\n"
        "--KKT\r\nContent-Disposition: form-data; name=\"fld2\"\r\n\r\nann's password\r\n"
        "--KKT\r\nContent-Disposition: form-data; name=\"uploadedfile\"; "
        "filename=\"big.png\"\r\n\r\n";
    std::string piece(std::size_t{16} * 1024, 'x');
    auto chunk = [](const std::string& bytes) {
        char size[32];
        // A chunk starts with its size in hex: a 16 KiB piece is announced as 4000.
        static_cast<void>(std::snprintf(size, sizeof size, "%zx\r\n", bytes.size()));
        return size + bytes + "\r\n";
    };
    chunked.send("POST /quickuploaddesktop.php HTTP/1.1\r\nHost: localhost\r\n"
                 "Content-Type: multipart/form-data; boundary=KKT\r\n"
                 "Transfer-Encoding: chunked\r\n\r\n" +
                 chunk(form));
    // Offers up to 1 MiB, sixteen times the limit, and stops early once the service takes no more.
    // The closing zero-size chunk is never sent, so the answer cannot come from a completed body.
    for (int i = 0; i < 64 && chunked.send(chunk(piece)); ++i) {
    }
    const auto cut = chunked.readUntilClosed(Hang);
    ASSERT_TRUE(cut) << "the connection was not closed";
    EXPECT_EQ(StatusOfReply(*cut), 413) << cut->substr(0, 300);
    EXPECT_EQ(VerdictOf(*cut), Verdict::ProcessingError);
    // The part of big.png that did arrive must not turn up as a stored file.
    EXPECT_TRUE(server.files("ann").empty());
}

TEST(StandinConnectionTest, AnswersANewClientWhileSixtyFourSlowOnesHoldConnections) {
    RunningStandin server(QuickTimeouts);
    server.addAccount("ann", "ann's password");
    // Eight addresses with eight connections each: half send their head a line at a time,
    // half sit idle.
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int address = 0; address < 8; ++address) {
        for (int i = 0; i < 8; ++i) {
            slow.push_back(std::make_unique<RawClient>(server.port(),
                                                       "127.0.0." + std::to_string(10 + address)));
        }
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        // Even places trickle and odd ones stay silent, which makes four of each kind per address.
        for (std::size_t i = 0; i < slow.size(); i += 2) {
            slow[i]->send("GET / HTTP/1.1\r\n");
        }
        while (!done) {
            // A new line every 200 ms keeps each read well within its 1 s time-out, so only the
            // deadline for the whole head can end these connections. The blank line that would
            // finish the head is never sent.
            for (std::size_t i = 0; i < slow.size(); i += 2) {
                slow[i]->send("X-Slow: 1\r\n");
            }
            std::this_thread::sleep_for(200ms);
        }
    });

    // Comes from an address with no other connections, so the cap per address plays no part. Up to
    // the join below the checks are EXPECTs: a failed ASSERT would return with the thread still
    // joinable, and destroying it would end the program.
    const std::string page = Exchange(server.port(), PageRequest("/"), "127.0.0.99");
    EXPECT_EQ(StatusOfReply(page), 200);
    EXPECT_EQ(
        VerdictOf(Exchange(server.port(), UploadRequest("ann", "ann's password", "new.png", "new"),
                           "127.0.0.99")),
        Verdict::Accepted);

    // The service ends every slow connection itself: a head has a deadline of its own.
    int ended = 0;
    // Reads while the other thread still sends on the same clients. That works because send
    // touches only the socket, while the received bytes belong to this thread.
    for (auto& client : slow) {
        const auto reply = client->readUntilClosed(Hang);
        ended += reply.has_value();
        // A connection may be closed without a word, and that counts as ended too; but if there is
        // a reply, it must be a 408.
        if (reply && !reply->empty()) {
            EXPECT_EQ(StatusOfReply(*reply), 408);
        }
    }
    // Set only after every connection has been read, so the slow clients keep sending until the
    // service has cut them off. The join must come before `slow` is destroyed, since the thread
    // uses it.
    done = true;
    trickle.join();
    EXPECT_EQ(ended, 64);
}

TEST(StandinConnectionTest, CapsConnectionsPerAddressAndClosesIdleOnes) {
    RunningStandin server(QuickTimeouts);
    std::vector<std::unique_ptr<RawClient>> held;
    held.reserve(16);
    for (int i = 0; i < 16; ++i) {
        held.push_back(std::make_unique<RawClient>(server.port(), "127.0.0.20"));
    }
    // Any reply at all shows the connection was taken up; send a request on each.
    for (auto& client : held) {
        // Without Connection: close the service keeps the connection open after its reply, so it
        // goes on counting towards the address's cap.
        client->send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
        // Waits for the head only. Reading to the close would use up the keep-alive time and free
        // the place again.
        ASSERT_TRUE(client->readHead(Hang)) << client->received();
        EXPECT_EQ(StatusOfReply(client->received()), 200);
    }
    // The seventeenth connection from this address is turned away with 503, while another address
    // is served as usual.
    EXPECT_EQ(StatusOfReply(Exchange(server.port(), PageRequest("/"), "127.0.0.20")), 503);
    EXPECT_EQ(StatusOfReply(Exchange(server.port(), PageRequest("/"), "127.0.0.21")), 200);

    // Kept alive but idle: closed by the service after its keep-alive time-out.
    for (auto& client : held) {
        EXPECT_TRUE(client->readUntilClosed(Hang)) << "an idle connection was kept";
    }
    // The sixteen closed connections have given their places back, so the address is served again.
    EXPECT_EQ(StatusOfReply(Exchange(server.port(), PageRequest("/"), "127.0.0.20")), 200);
}

// --- the staging folder ------------------------------------------------------

TEST(StandinStagingTest, NeverWritesThroughALink) {
    // A staging folder that is a link from the start: the service does not start.
    {
        test::TempDir dir;
        const std::filesystem::path root(dir.path());
        std::filesystem::create_directories(root / "store");
        std::filesystem::create_directories(root / "elsewhere");
        std::filesystem::create_directory_symlink(root / "elsewhere", root / "store" / ".incoming");
        // Works on a folder prepared by hand, since the link has to be there before the service
        // first looks at its store.
        StandinService service({root / "store", {}, DefaultMaxUploadBytes, HashCost::Minimum});
        std::string error;
        EXPECT_FALSE(service.prepare(error));
        // The message must name the staging folder, so that whoever starts the service knows what
        // to put right.
        EXPECT_NE(error.find(".incoming"), std::string::npos) << error;
    }
    // Swapped for a link while the service runs: uploads still go through the folder it opened.
    RunningStandin server;
    server.addAccount("ann", "ann's password");
    const auto elsewhere = server.folder() / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    // Moving the folder changes its name but not the folder itself, so a handle already open on it
    // still works. The link then takes over the old name, and anything that looked the folder up
    // by path would end in `elsewhere`.
    std::filesystem::rename(server.store() / ".incoming", server.folder() / "old-incoming");
    std::filesystem::create_directory_symlink(elsewhere, server.store() / ".incoming");
    EXPECT_EQ(VerdictOf(Exchange(server.port(),
                                 UploadRequest("ann", "ann's password", "cat.png", "meow"))),
              Verdict::Accepted);
    EXPECT_EQ(server.stored("ann", "cat.png"), "meow");
    // Nothing went through the link, and the old folder is empty as well because the finished
    // upload was moved out of it into ann's folder.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_TRUE(std::filesystem::is_empty(server.folder() / "old-incoming"));
}

// --- the account page --------------------------------------------------------

TEST(StandinAccountPageTest, TakesTheFormOnlyFromItsOwnPageInTheBodyAndAtAMeasuredRate) {
    RunningStandin server;
    // The origin a browser would send for the service's own page. The port is part of it and
    // differs between runs, so it cannot be a constant.
    const std::string self = "http://127.0.0.1:" + std::to_string(server.port());
    // Sends Host with the same address and port as `self`, so the service can compare Origin or
    // Referer with it. Lines in `headers` need their own CRLF, and `query` its question mark.
    auto post = [&](const std::string& headers, const std::string& form,
                    const std::string& query = {}, const std::string& from = "127.0.0.1") {
        return StatusOfReply(Exchange(
            server.port(),
            "POST /createaccount.php" + query +
                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
                headers + "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form,
            from));
    };
    auto form = [](const std::string& user) {
        // In this form encoding a plus sign stands for a space, so the password is "a long
        // secret", given twice alike.
        return "user=" + user + "&password=a+long+secret&confirm=a+long+secret";
    };
    struct Case {
        const char* what;
        std::string headers;
        std::string user;
        std::string query;
        int status;
    };
    // The lookalike begins with the service's full address and goes on from there, so comparing
    // only the beginning would let it in. Each case has its own user name, so that the list of
    // accounts shows afterwards which ones got through.
    const Case cases[] = {
        {"neither Origin nor Referer", "", "none", "", 403},
        {"another site's Origin", "Origin: http://evil.example\r\n", "evil", "", 403},
        {"another site's Referer", "Referer: http://evil.example/createaccount.php\r\n", "evil2",
         "", 403},
        {"a lookalike Origin", "Origin: " + self + ".evil.example\r\n", "look", "", 403},
        {"its own Origin", "Origin: " + self + "\r\n", "origin", "", 200},
        {"its own page as Referer", "Referer: " + self + "/createaccount.php\r\n", "referer", "",
         200},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(post(c.headers, form(c.user)), c.status) << c.what;
    }
    // The Origin is right and the body empty, so the 400 comes from the fields themselves: those
    // in the address are not read as the form.
    EXPECT_EQ(post("Origin: " + self + "\r\n", "", "?" + form("query")), 400)
        << "fields in the address";
    // Exactly the two accepted forms made accounts; neither the refused ones nor the one in the
    // address left a user behind.
    EXPECT_EQ(server.service().accounts().users(), (std::vector<std::string>{"origin", "referer"}));

    // A burst from one address, then it must wait; another address is not held up.
    int created = 0;
    int refused = 0;
    for (int i = 0; i < 10; ++i) {
        // Uses an address that has not posted before, so the forms sent above do not count towards
        // its burst.
        const int status =
            post("Origin: " + self + "\r\n", form("burst" + std::to_string(i)), {}, "127.0.0.30");
        created += status == 200;
        refused += status == 429;
    }
    // Six and four make up the ten forms sent, so none of them got any other status.
    EXPECT_EQ(created, 6);
    EXPECT_EQ(refused, 4);
    EXPECT_EQ(post("Origin: " + self + "\r\n", form("other"), {}, "127.0.0.31"), 200);
}

} // namespace
} // namespace trelvo::standin
