/*
 * Runs the save and disconnect tasks against a fake credential proxy on loopback and checks what
 * was sent, what the YAML file holds afterwards and what was logged. ProxyFixture ties the pieces
 * together: its context directs the tasks to a temporary folder and to the fake's port. A test
 * scripts the replies first, then calls save_config_task or disconnect_task, which return their
 * result directly, and reads the recorded requests last. RawPeer replaces the fake where the bytes
 * on the wire matter. The final test runs the same tasks on threads and gathers their results in a
 * queue.
 */
#include "discovery/proxy.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "discovery/files.hpp"
#include "temp_tree.hpp"
#include "zorvan/testing/fake_credential_proxy.hpp"
#include "zorvan/testing/log_capture.hpp"

namespace plugbay {
namespace {

using testing::TempTree;
using zorvan::testing::FakeCredentialProxy;
using zorvan::testing::LogCapture;
using zorvan::testing::ProxyReply;
using namespace std::chrono_literals;

// The context keeps a pointer to the sections beside it, so a fixture has to stay where it was
// built; a copy would still point into the original.
struct ProxyFixture {
    TempTree tree;
    ConfigSections sections;
    std::unique_ptr<FakeCredentialProxy> proxy;
    TaskContext context;

    ProxyFixture() {
        auto started = FakeCredentialProxy::start();
        EXPECT_TRUE(started) << started.error();
        proxy = std::move(*started);
        // Held by address, which is why a section that a test inserts later is visible to the
        // tasks without further setup.
        context.sections = &sections;
        context.user_folder = tree / ".nuvi";
        context.proxy.base_url = proxy->url();
        // Secret first, plain second, a third secret that is never saved.
        sections.insert("svc", McpConfigSection{"svc.yaml", false,
                                                {{"Key", "api_key", true, "svc-key"},
                                                 {"Book", "book", false, std::nullopt},
                                                 {"Other", "other", true, "svc-other"}}});
    }
    std::string file() const { return TempTree::read(tree / ".nuvi" / "svc.yaml"); }
};

// Folds the outcome and the message into one string, so a table needs only one expected text per
// case.
std::string reply_text(const ConfigResult& r) { return (r.ok ? "ok: " : "failed: ") + r.message; }

TEST(Proxy, StoresANewSecretWithExactlyTheseBytes) {
    ProxyFixture f;
    // The capture has to exist before the task runs, or the records of interest would be gone.
    LogCapture log("plugbay::discovery");
    auto result = save_config_task(f.context, "svc", "s3cret-value", "my book");
    EXPECT_EQ(result, (ConfigResult{"svc", "Configuration saved.", true}));
    auto requests = f.proxy->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/credentials/store");
    const std::string body = R"({"credential_id":"svc-key","value":"s3cret-value"})";
    // The whole list is compared, so an extra header or a different order fails as well as a wrong
    // value.
    EXPECT_EQ(requests[0].headers,
              (std::vector<std::pair<std::string, std::string>>{
                  {"Host", "127.0.0.1:" + std::to_string(f.proxy->port())},
                  {"Content-Type", "application/json"},
                  {"Content-Length", std::to_string(body.size())}}));
    EXPECT_EQ(requests[0].body, body);
    // The file gets the marker for the secret and the text itself for the plain field. The third
    // field, which was given no value, adds no line.
    EXPECT_EQ(f.file(), "api_key: [configured]\nbook: my book\n");
    EXPECT_FALSE(log.mentions("s3cret")) << "no secret in any log record";
}

// A one-shot HTTP peer that keeps the request's bytes exactly as they arrived.
class RawPeer {
  public:
    // Binding and listening happen here, before the thread starts. The port is therefore known
    // when the constructor returns, and a client can connect even if the thread has not reached
    // accept() yet.
    RawPeer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port is left at zero, so the kernel picks a free one. getsockname() reads it back
        // below.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 1), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buffer[4096];
            // TCP may deliver a request in pieces, so the loop reads until the headers and the
            // announced body are complete. For the 39-byte body of the test below, that is 4 + 39
            // bytes beyond the start of the blank line.
            while (true) {
                auto end = bytes_.find("\r\n\r\n");
                if (end != std::string::npos) {
                    auto cl = bytes_.find("Content-Length: ");
                    // 16 is the length of "Content-Length: ", and stoul stops at the carriage
                    // return after the digits. Without that header the request ends at the blank
                    // line.
                    std::size_t length = cl == std::string::npos ? 0 : std::stoul(bytes_.substr(cl + 16));
                    if (bytes_.size() >= end + 4 + length) break;
                }
                ssize_t n = ::read(c, buffer, sizeof buffer);
                // An early close or a read error ends the loop too; the bytes received so far are
                // kept for the comparison.
                if (n <= 0) break;
                bytes_.append(buffer, static_cast<std::size_t>(n));
            }
            // The announced length is that of {"ok":true}, 11 bytes. It must be kept in step with
            // the body, or the client would wait for more or cut the reply short.
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";
            (void)!::write(c, reply.data(), reply.size());
            ::close(c);
        });
    }
    // If no client ever connected, the thread is still blocked in accept(), and the shutdown wakes
    // it so that the join can return. The descriptor is closed only after the join, when the
    // thread can no longer use its number.
    ~RawPeer() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    // The thread fills bytes_ without a lock, so joining it is what makes the read valid. The call
    // blocks until a request has been served, and the destructor then finds nothing left to join.
    std::string take() {
        if (thread_.joinable()) thread_.join();
        return bytes_;
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::string bytes_;
};

TEST(Proxy, SendsExactlyTheseBytesOnTheWire) {
    ProxyFixture f;
    RawPeer peer;
    f.context.proxy.base_url = "http://127.0.0.1:" + std::to_string(peer.port());
    EXPECT_TRUE(save_config_task(f.context, "svc", "v", "").ok);
    const std::string body = R"({"credential_id":"svc-key","value":"v"})";
    // The comparison covers the entire request, so it also fixes the header order and the absence
    // of anything after the body.
    EXPECT_EQ(peer.take(), "POST /credentials/store HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) +
                               "\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST(Proxy, JudgesTheStoreReply) {
    struct Case {
        std::string name;
        ProxyReply reply;
        std::string expected;  // whole text, or prefix when it ends with "…"
    };
    // 70 KiB is 71680 bytes, above the limit of 65536. The filler is only spaces, which JSON
    // allows after a value, so the reply fails for its size and not for its syntax.
    const std::string big(70 * 1024, ' ');
    // The body decides, not the HTTP status: a 500 with ok set to true is a success, and a 200
    // without it is a failure. Only the boolean true counts, and an error is quoted only if it is
    // a string.
    const std::vector<Case> cases = {
        {"500 with ok true", {ProxyReply::Kind::Answer, 500, R"({"ok":true})", {}}, "ok: Configuration saved."},
        {"ok as a string", {ProxyReply::Kind::Answer, 200, R"({"ok":"true"})", {}},
         "failed: Error: Failed to store credential: unknown error"},
        {"ok false without error", {ProxyReply::Kind::Answer, 200, R"({"ok":false})", {}},
         "failed: Error: Failed to store credential: unknown error"},
        {"error text", {ProxyReply::Kind::Answer, 400, R"( {"ok":false,"error":"vault locked"} )", {}},
         "failed: Error: Failed to store credential: vault locked"},
        {"error not a string", {ProxyReply::Kind::Answer, 200, R"({"error":5})", {}},
         "failed: Error: Failed to store credential: unknown error"},
        {"array", {ProxyReply::Kind::Answer, 200, R"([true])", {}},
         "failed: Error: Failed to store credential: unknown error"},
        {"html page", {ProxyReply::Kind::Answer, 502, "<html>bad gateway</html>", {}},
         "failed: Error: Bad response from proxy: …"},
        {"trailing text", {ProxyReply::Kind::Answer, 200, R"({"ok":true} x)", {}},
         "failed: Error: Bad response from proxy: …"},
        {"reply above 64 KiB", {ProxyReply::Kind::Answer, 200, R"({"ok":true})" + big, {}},
         "failed: Error: Bad response from proxy: reply larger than 65536 bytes"},
        {"closed without reply", {ProxyReply::Kind::Close, 200, "", {}},
         "failed: Error: Credential proxy unreachable: …"},
    };
    for (const auto& c : cases) {
        // A new fixture for each case, so neither a leftover reply nor the file of the case before
        // can influence it.
        ProxyFixture f;
        f.proxy->script("/credentials/store", {c.reply});
        auto text = reply_text(save_config_task(f.context, "svc", "secret", ""));
        if (c.expected.ends_with("…")) {
            // The ellipsis takes several bytes in UTF-8, so its length is measured rather than
            // assumed to be one. The reason after the prefix varies with the system, but there
            // must be one.
            auto prefix = c.expected.substr(0, c.expected.size() - std::string("…").size());
            EXPECT_TRUE(text.starts_with(prefix) && text.size() > prefix.size()) << c.name << ": " << text;
        } else {
            EXPECT_EQ(text, c.expected) << c.name;
        }
        // Holds for successes and failures alike: the secret itself does not reach the file,
        // whatever the proxy answers.
        EXPECT_EQ(f.file().find("secret") == std::string::npos, true) << c.name;
    }
}

TEST(Proxy, ReportsAnUnreachableProxyAndTimeOuts) {
    ProxyFixture f;
    auto port = f.proxy->port();
    // Destroying the fake frees its port. With nothing listening there, the connection is refused
    // at once.
    f.proxy.reset();
    f.context.proxy.base_url = "http://127.0.0.1:" + std::to_string(port);
    auto refused = save_config_task(f.context, "svc", "secret", "");
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.message.starts_with("Error: Credential proxy unreachable: ")) << refused.message;

    ProxyFixture silent;
    silent.proxy->set_default("/credentials/store", ProxyReply{ProxyReply::Kind::Silence, 200, "", {}});
    // The short limit is what ends this save, because the fake accepts the request and then stays
    // silent.
    silent.context.proxy.total_timeout = 300ms;
    auto started = std::chrono::steady_clock::now();
    auto timed_out = save_config_task(silent.context, "svc", "secret", "");
    // Much looser than 300 ms, so that a busy machine does not fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 9s) << "bounded by the limit, not by the proxy";
    EXPECT_TRUE(timed_out.message.starts_with("Error: Credential proxy unreachable: ")) << timed_out.message;
    // A refused connection and a timeout share the same prefix; only this part of the message
    // tells them apart.
    EXPECT_NE(timed_out.message.find("timed out"), std::string::npos) << timed_out.message;
}

TEST(Proxy, SavesFieldsByTheirKind) {
    ProxyFixture f;
    // The steps below share this file, each starting from what the one before left. Their order
    // matters.
    TempTree::write(f.tree / ".nuvi" / "svc.yaml", "api_key: [configured]\nbook: old\nother: x\n");
    // The marker sends nothing; an empty plain value keeps the line.
    EXPECT_TRUE(save_config_task(f.context, "svc", "[configured]", "").ok);
    EXPECT_TRUE(f.proxy->requests().empty());
    EXPECT_EQ(f.file(), "api_key: [configured]\nbook: old\nother: x\n");
    // An empty secret empties its line and leaves the proxy alone.
    EXPECT_TRUE(save_config_task(f.context, "svc", "", "  new book ").ok);
    EXPECT_TRUE(f.proxy->requests().empty());
    // Empty input means different things by kind: it clears a secret's line but leaves a plain
    // value alone, as the call before showed. The plain value is also stored without its
    // surrounding spaces.
    EXPECT_EQ(f.file(), "api_key: \nbook: new book\nother: x\n");
    // A failing first field stops the save before the second.
    f.proxy->script("/credentials/store", {ProxyReply{ProxyReply::Kind::Answer, 200, R"({"ok":false,"error":"no"})", {}}});
    auto failed = save_config_task(f.context, "svc", "secret", "third book");
    EXPECT_EQ(failed, (ConfigResult{"svc", "Error: Failed to store credential: no", false}));
    // The book was not written although its own value was valid, because the fields are handled in
    // order and the first one failed.
    EXPECT_EQ(f.file(), "api_key: \nbook: new book\nother: x\n");
    // A value that would add a line fails before anything is sent.
    auto forged = save_config_task(f.context, "svc", "", "x\nrefresh_token: y");
    EXPECT_EQ(forged, (ConfigResult{"svc", "Error: A configuration value may not hold a line break or NUL", false}));
    EXPECT_EQ(save_config_task(f.context, "nope", "a", "b"),
              (ConfigResult{"nope", "Error: Unknown integration: nope", false}));
}

// The new text waits beside the file while the secret is on its way; a refused or
// unanswered store takes it away again and leaves the old file as it was.
TEST(Proxy, AStoreThatFailsLeavesTheFileAndItsFolderAsTheyWere) {
    // Two ways to fail once the request is out: the proxy refuses, or it closes the connection
    // without a word.
    for (const auto& reply : {ProxyReply{ProxyReply::Kind::Answer, 200, R"({"ok":false})", {}},
                              ProxyReply{ProxyReply::Kind::Close, 200, "", {}}}) {
        ProxyFixture f;
        // The mixed line ending and the missing final newline would not survive a rewrite that
        // tidies the text, so they reveal any write to the file.
        TempTree::write(f.tree / ".nuvi" / "svc.yaml", "book: old\r\nother: x");
        f.proxy->script("/credentials/store", {reply});
        EXPECT_FALSE(save_config_task(f.context, "svc", "secret", "new").ok);
        // Shows that the save got as far as the proxy. An earlier failure would leave the file
        // alone too and prove nothing.
        ASSERT_EQ(f.proxy->requests().size(), 1u);
        EXPECT_EQ(f.file(), "book: old\r\nother: x");
        std::vector<std::string> names;
        // A leftover temporary file would appear here as a second name.
        for (const auto& entry : std::filesystem::directory_iterator(f.tree / ".nuvi"))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"svc.yaml"});
    }
}

TEST(Proxy, APlainFieldWrittenBeforeAFailingSecretStays) {
    ProxyFixture f;
    // The reverse order of the fixture's section: the plain field comes first and is already in
    // the file when the secret is refused.
    f.sections.insert("mix", McpConfigSection{"mix.yaml", false,
                                              {{"Plain", "plain", false, std::nullopt},
                                               {"Secret", "secret", true, "mix-secret"}}});
    f.proxy->script("/credentials/store", {ProxyReply{ProxyReply::Kind::Answer, 200, R"({"ok":false})", {}}});
    auto result = save_config_task(f.context, "mix", "p", "s");
    EXPECT_FALSE(result.ok);
    // Earlier fields are not rolled back, and the refused secret leaves no line and no marker.
    EXPECT_EQ(TempTree::read(f.tree / ".nuvi" / "mix.yaml"), "plain: p\n");
}

TEST(Proxy, DisconnectDeletesEveryCredentialThenTheFile) {
    ProxyFixture f;
    TempTree::write(f.tree / ".nuvi" / "svc.yaml", "api_key: [configured]\n");
    LogCapture log("plugbay::discovery");
    EXPECT_EQ(disconnect_task(f.context, "svc"), (ConfigResult{"svc", "Disconnected.", true}));
    auto requests = f.proxy->requests();
    // Three fields but two deletions: the plain one has no credential id. The second id is deleted
    // although no value was ever stored for it, so the stored file does not decide what is
    // removed.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/credentials/delete");
    EXPECT_EQ(requests[0].body, R"({"credential_id":"svc-key"})");
    EXPECT_EQ(requests[1].body, R"({"credential_id":"svc-other"})");
    EXPECT_FALSE(std::filesystem::exists(f.tree / ".nuvi" / "svc.yaml"));
    // The log names the credentials by id, one record per deletion and in field order.
    EXPECT_EQ(log.texts(spdlog::level::info),
              (std::vector<std::string>{"Deleted credential 'svc-key'", "Deleted credential 'svc-other'"}));
    EXPECT_EQ(disconnect_task(f.context, "svc"), (ConfigResult{"svc", "Disconnected.", true}))
        << "a file already gone is no failure";
    EXPECT_EQ(disconnect_task(f.context, "nope"), (ConfigResult{"nope", "Error: Unknown integration: nope", false}));
}

TEST(Proxy, AFailedDeletionKeepsTheFileForARetry) {
    struct Case {
        std::string name;
        ProxyReply reply;
        std::string reason;  // exact, or a prefix ending in "…"
    };
    const std::vector<Case> cases = {
        {"HTTP 500", {ProxyReply::Kind::Answer, 500, "", {}}, "HTTP 500 Internal Server Error"},
        {"unknown code", {ProxyReply::Kind::Answer, 599, "", {}}, "HTTP 599 <unknown status code>"},
        {"closed", {ProxyReply::Kind::Close, 200, "", {}}, "…"},
        {"silent", {ProxyReply::Kind::Silence, 200, "", {}}, "…"},
    };
    for (const auto& c : cases) {
        ProxyFixture f;
        // Keeps the silent case short; the other cases answer or close well before it.
        f.context.proxy.total_timeout = 300ms;
        TempTree::write(f.tree / ".nuvi" / "svc.yaml", "api_key: [configured]\n");
        // Only one reply is scripted, so the first deletion fails and the second gets the fake's
        // default answer.
        f.proxy->script("/credentials/delete", {c.reply});
        LogCapture log("plugbay::discovery");
        auto result = disconnect_task(f.context, "svc");
        EXPECT_FALSE(result.ok) << c.name;
        const std::string prefix = "Error: Failed to delete credential 'svc-key': ";
        // A bare ellipsis stands for a reason worded by the system or the HTTP code; those cases
        // only require that some text follows the prefix.
        if (c.reason == "…") {
            EXPECT_TRUE(result.message.starts_with(prefix) && result.message.size() > prefix.size())
                << c.name << ": " << result.message;
        } else {
            EXPECT_EQ(result.message, prefix + c.reason) << c.name;
            EXPECT_EQ(log.texts(spdlog::level::warn),
                      (std::vector<std::string>{"Failed to delete credential 'svc-key': " + c.reason}))
                << c.name;
        }
        EXPECT_EQ(f.proxy->requests().size(), 2u) << c.name << ": the other credential is still deleted";
        // The file must outlast a partly failed disconnect, so the integration still counts as
        // configured and the user can try again.
        EXPECT_TRUE(std::filesystem::exists(f.tree / ".nuvi" / "svc.yaml")) << c.name;
    }
}

TEST(Proxy, NothingSecretIsLoggedEvenAtTrace) {
    ProxyFixture f;
    LogCapture log("plugbay::discovery");
    // A single scripted reply makes the first save fail on unreadable JSON and lets the second get
    // the default answer, so both the error path and the success path are searched for the secret.
    f.proxy->script("/credentials/store", {ProxyReply{ProxyReply::Kind::Answer, 200, "not json", {}}});
    (void)save_config_task(f.context, "svc", "hunter2-secret", "");
    (void)save_config_task(f.context, "svc", "hunter2-secret", "");
    (void)disconnect_task(f.context, "svc");
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.text.find("hunter2"), std::string::npos) << line.text;
        // The quote after the name occurs in the JSON body but not in the ordinary messages, so
        // this catches a logged request without forbidding the word.
        EXPECT_EQ(line.text.find("credential_id\""), std::string::npos) << line.text;
    }
}

TEST(Proxy, OnlyLoopbackHttpReplacesTheEndpoint) {
    // The host must be a literal loopback address: any valid 127.x.x.x or [::1] passes, while a
    // name is refused, even localhost. A lone trailing slash is dropped, a missing port is
    // accepted, and a path, a user part, an empty port or one above 65535 is refused.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
        {"http://127.1.2.3:9000/", "http://127.1.2.3:9000"},
        {"http://127.0.0.1", "http://127.0.0.1"},
        {"http://[::1]:8081", "http://[::1]:8081"},
        {"https://127.0.0.1:9000", std::nullopt},
        {"http://localhost:9000", std::nullopt},
        {"http://10.0.0.1:9000", std::nullopt},
        {"http://127.0.0.1.evil.com:80", std::nullopt},
        {"http://127.0.0.1:9000/path", std::nullopt},
        {"http://user@127.0.0.1:9000", std::nullopt},
        {"http://127.0.0.256:9000", std::nullopt},
        {"http://127.0.0.1:99999", std::nullopt},
        {"http://127.0.0.1:", std::nullopt},
        {"http://[::2]:80", std::nullopt},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(loopback_http_base(url), expected) << url;
    ::setenv(kProxyUrlVariable, "http://example.com", 1);
    // A refused URL is not an error: the default endpoint is used, just as when the variable is
    // unset.
    EXPECT_EQ(proxy_base_from_environment(), kDefaultProxyUrl);
    ::setenv(kProxyUrlVariable, "http://127.0.0.1:1234", 1);
    EXPECT_EQ(proxy_base_from_environment(), "http://127.0.0.1:1234");
    ::unsetenv(kProxyUrlVariable);
    EXPECT_EQ(proxy_base_from_environment(), kDefaultProxyUrl);
}

// Polls up to 10000 times with a pause of 1 ms, so it gives up after 10 s or a little more. The
// condition runs once per round, which matters when it has effects of its own, as in the test
// below.
bool testing_wait(const std::function<bool()>& condition) {
    for (int i = 0; i < 10000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST(Proxy, ResultsQueueInOrderAndNoneIsLost) {
    ProxyFixture f;
    // Each store reply is held back for 100 ms, so the four saves overlap instead of finishing one
    // by one as they are started.
    f.proxy->set_default("/credentials/store", ProxyReply{ProxyReply::Kind::Answer, 200, R"({"ok":true})", 100ms});
    ResultQueue results;
    {
        // The inner scope ends the tasks: the destructor waits for their threads, so all results
        // are queued when the count is taken. The fixture and the queue are captured by reference
        // and must be declared outside it.
        TaskThreads tasks;
        for (int i = 0; i < 4; ++i) {
            tasks.start([&] { results.push(save_config_task(f.context, "svc", "secret", "")); });
        }
        tasks.start([&] { results.push(disconnect_task(f.context, "nope")); });
    }
    EXPECT_EQ(results.size(), 5u);
    TaskThreads later;
    later.start([] {});
    later.start([] {});
    // Starting a task also joins those that have finished. The condition therefore starts another
    // one each time, until only that newest thread is left unjoined, which shows that finished
    // threads do not pile up.
    ASSERT_TRUE(testing_wait([&] { later.start([] {}); return later.unjoined() == 1; }));
    int saved = 0;
    while (auto r = results.pop()) saved += r->message == "Configuration saved.";
    // The fifth result is the failed disconnect of an unknown integration; it was popped as well
    // but carries another message. The loop ends when pop() finds the queue empty.
    EXPECT_EQ(saved, 4);
}

}  // namespace
}  // namespace plugbay
