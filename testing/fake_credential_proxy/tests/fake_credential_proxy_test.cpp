/*
 * Drives the proxy over real loopback sockets: post() builds the request text, and round_trip()
 * sends it and collects the bytes that come back until the connection ends. One test queues two
 * replies and checks their order, the fallback after them and what was recorded. The other checks
 * that a silent request is held until the proxy is destroyed.
 */
#include "zorvan/testing/fake_credential_proxy.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

using zorvan::testing::FakeCredentialProxy;
using zorvan::testing::ProxyReply;

// One request on a fresh connection; everything the proxy sends until it closes.
std::string round_trip(std::uint16_t port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string answer;
    char buffer[4096];
    // Ends at end of stream or on a read error, so a connection closed without a reply yields an
    // empty string. It relies on the proxy closing after its answer; a connection left open would
    // block here.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

std::string post(const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(FakeCredentialProxy, RecordsRequestsAndAnswersFromItsScript) {
    auto proxy = FakeCredentialProxy::start();
    ASSERT_TRUE(proxy) << proxy.error();
    auto& p = **proxy;
    // Two replies for three store requests: the first gets the 500, the second is closed, and the
    // third finds the queue empty and gets the fallback.
    p.script("/credentials/store", {ProxyReply{ProxyReply::Kind::Answer, 500, R"({"ok":false,"error":"full"})", {}},
                                    ProxyReply{ProxyReply::Kind::Close, 200, "", {}}});
    auto first = round_trip(p.port(), post("/credentials/store", R"({"credential_id":"a","value":"s"})"));
    EXPECT_EQ(first.substr(0, first.find("\r\n")), "HTTP/1.1 500 Internal Server Error");
    EXPECT_NE(first.find(R"({"ok":false,"error":"full"})"), std::string::npos);
    EXPECT_EQ(round_trip(p.port(), post("/credentials/store", "{}")), "") << "closed without a reply";
    auto third = round_trip(p.port(), post("/credentials/store", "{}"));
    EXPECT_NE(third.find(R"({"ok":true})"), std::string::npos) << "then the default";
    auto deleted = round_trip(p.port(), post("/credentials/delete", R"({"credential_id":"a"})"));
    EXPECT_EQ(deleted.substr(0, deleted.find("\r\n")), "HTTP/1.1 200 OK");

    auto requests = p.requests();
    // The request that was closed without a reply counts as well: three stores and one delete,
    // which puts the delete at index 3.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/credentials/store");
    EXPECT_EQ(requests[0].body, R"({"credential_id":"a","value":"s"})");
    EXPECT_EQ(requests[3].path, "/credentials/delete");
}

TEST(FakeCredentialProxy, ASilentReplyHoldsTheRequestUntilTheProxyStops) {
    auto proxy = FakeCredentialProxy::start();
    ASSERT_TRUE(proxy) << proxy.error();
    (*proxy)->set_default("/credentials/delete", ProxyReply{ProxyReply::Kind::Silence, 200, "", {}});
    // Read beforehand, so that the client thread does not touch the proxy while this thread
    // destroys it.
    std::uint16_t port = (*proxy)->port();
    // A starting value other than "" shows that the client really stored an empty answer.
    std::string answer = "unset";
    std::thread client([&] { answer = round_trip(port, post("/credentials/delete", "{}")); });
    // Makes sure the request has arrived before the proxy goes; otherwise the client might find
    // nobody to connect to.
    ASSERT_TRUE((*proxy)->wait_for_requests(1, std::chrono::seconds(10)));
    // The arrow reaches the unique_ptr inside the result, so this destroys the proxy and wakes the
    // held handler. Joining first would hang, as the client is waiting for that very close.
    proxy->reset();
    client.join();
    EXPECT_EQ(answer, "");
}

}  // namespace
