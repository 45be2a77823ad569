// Remote images against the fake image server on loopback.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image_fixtures.hpp"
#include "quillet/image/mod/loader.hpp"
#include "zorvan/common/debug_text.hpp"
#include "zorvan/net/task_runner.hpp"
#include "zorvan/net/testing/test_certificate.hpp"
#include "zorvan/testing/fake_image_server.hpp"
#include "zorvan/testing/log_capture.hpp"

namespace folioview::quillet::image {
namespace {

using fixtures::Pixel;
using spdlog::level::info;
using spdlog::level::warn;
using zorvan::testing::FakeImageServer;

constexpr Pixel kOrange{250, 140, 20, 255};

// The body is raw PNG bytes in a string, the form in which routes store bodies. Callers choose
// different sizes so that the dimensions alone tell which picture arrived.
std::string png_body(std::uint32_t width, std::uint32_t height) {
    return fixtures::to_string(fixtures::png_rgba8(fixtures::solid(width, height, kOrange)));
}

// Builds the warning that the failure tests wait for. The current directory is read when this is
// called, so the working directory must not change between the load and this call, or the text
// will no longer match.
std::string failure_line(const std::string& source) {
    return "Request for image from " + source + " failed. Current dir: " +
           zorvan::debug_quoted(std::filesystem::current_path().string());
}

// The route is set to demand one exact agent string and to gzip its body, so a decoded 7 by 3
// picture shows that both the request header and the decompression worked.
TEST(ImageDownloadTest, SendsTheUserAgentAndUndoesGzip) {
    FakeImageServer server;
    FakeImageServer::Route route;
    route.body = png_body(7, 3);
    route.required_user_agent = "quillet 0.1.0";
    route.gzip_when_accepted = true;
    server.add("/ua.png", route);
    // The capture exists before the harness, so it is already listening when the load begins, and
    // it outlives the harness because locals are destroyed in reverse order.
    zorvan::testing::LogCapture log("folioview::quillet::image");
    fixtures::LoaderHarness harness;
    const std::string source = server.url("/ua.png");
    const Image image = harness.load(source);
    // Waiting for the notice comes before any look at the slot or the log, since the load runs on
    // another thread.
    const auto notice = harness.next_notice();
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->source, source);
    EXPECT_EQ(notice->image, image.data);
    const auto got = fixtures::contents(*image.data);
    ASSERT_TRUE(got.has_value());
    // Width and height differ, so swapping them would be noticed.
    EXPECT_EQ(got->width, 7u);
    EXPECT_EQ(got->height, 3u);
    EXPECT_TRUE(got->scale);
    EXPECT_TRUE(log.contains(info, "Successfully downloaded image from URL " + source));
    // The thread first tries the source as a path below the working directory.
    const std::string below = std::filesystem::current_path().string() + "/http:/127.0.0.1:" +
                              std::to_string(server.port()) + "/ua.png";
    EXPECT_TRUE(log.contains(info, "Resolved relative path '" + source + "' to '" + below + "'"));
    const auto requests = server.requests();
    // One request in total: trying the source as a local path first causes no extra traffic.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/ua.png");
    EXPECT_EQ(requests[0].header("User-Agent"), "quillet 0.1.0");
    // A missing header becomes an empty string, in which the search finds nothing, so the check
    // fails instead of reading an empty optional.
    EXPECT_NE(requests[0].header("Accept-Encoding").value_or("").find("gzip"), std::string::npos);
}

// Runs a table of sources against one shared server. A picture or a placeholder fills the slot and
// sends a notice; a failure leaves the slot empty, records a reason and sends none.
TEST(ImageDownloadTest, RemoteOutcomes) {
    FakeImageServer server;
    fixtures::TempDir dir;
    const auto local_png = dir.write("red.png", png_body(2, 2));
    server.add_body("/img.png", png_body(9, 4));
    server.add_body("/page.html", "<!doctype html><html><body><p>Not here</body></html>",
                    "text/html");
    server.add_body("/doc.svg",
                    "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='4'/>",
                    "image/svg+xml");
    // One byte past the limit: 20 * 1024 * 1024 + 1 = 20971521.
    server.add_body("/huge.png", std::string(20 * 1024 * 1024 + 1, 'x'));
    FakeImageServer::Route bomb;
    // Thirty MiB of one repeated byte shrinks to very little under gzip, so the limit is passed
    // only while the body is being inflated, not by the bytes on the wire.
    bomb.body = std::string(30 * 1024 * 1024, '\0');
    bomb.gzip_when_accepted = true;
    server.add("/bomb.png", bomb);
    // Each hop takes a connection of its own. Five redirects and the picture make 6; with six
    // redirects the first request and five followed hops also make 6, and the sixth redirect is
    // refused.
    const std::string five = server.add_redirects("/five", 5, "/img.png");
    const std::string six = server.add_redirects("/six", 6, "/img.png");
    FakeImageServer::Route to_ftp;
    // The address points back at this same server, so an attempt to follow it would raise the
    // connection count above the expected 1.
    to_ftp.location = "ftp://127.0.0.1:" + std::to_string(server.port()) + "/img.png";
    server.add("/to-ftp", to_ftp);
    FakeImageServer::Route to_file;
    // The target is a real, decodable PNG, so following the redirect would yield a picture rather
    // than fail for want of a file.
    to_file.location = "file://" + local_png.string();
    server.add("/to-file", to_file);

    enum class Outcome { Picture, Placeholder, Failed };
    struct Case {
        std::string name;
        std::string source;
        Outcome outcome;
        // Read only for the Picture outcome; other cases leave it at zero.
        std::array<std::uint32_t, 2> dimensions{0, 0};
        std::size_t connections = 1;  // TCP connections the load makes
    };
    const std::vector<Case> cases = {
        {"plain", server.url("/img.png"), Outcome::Picture, {9, 4}},
        {"five redirects", server.url(five), Outcome::Picture, {9, 4}, 6},
        {"six redirects", server.url(six), Outcome::Failed, {}, 6},
        {"404", server.url("/missing.png"), Outcome::Failed},
        {"HTML page", server.url("/page.html"), Outcome::Placeholder},
        // Rasterised at the loader's hidpi scale of 2.
        {"SVG", server.url("/doc.svg"), Outcome::Picture, {20, 8}},
        {"body over 20 MiB", server.url("/huge.png"), Outcome::Failed},
        {"body over 20 MiB once gzip is undone", server.url("/bomb.png"), Outcome::Failed},
        {"redirect to ftp", server.url("/to-ftp"), Outcome::Failed},
        {"redirect to a local file", server.url("/to-file"), Outcome::Failed},
        // Neither is read as a local path nor fetched: only http and https are downloaded.
        {"file URL", "file://" + local_png.string(), Outcome::Failed, {}, 0},
        {"ftp URL", "ftp://127.0.0.1:" + std::to_string(server.port()) + "/img.png",
         Outcome::Failed, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Log and harness are fresh for each case, so a message or notice from an earlier case
        // cannot satisfy this one.
        zorvan::testing::LogCapture log("folioview::quillet::image");
        fixtures::LoaderHarness harness;
        // The server counts connections over its whole life, so each case compares against the
        // count at its start.
        const std::size_t before = server.connections();
        // The scale of 2 applies to every case, yet only the SVG grows, from 10 by 4 to 20 by 8;
        // the PNG stays 9 by 4.
        const Image image = harness.load(c.source, 2.0F);
        if (c.outcome == Outcome::Failed) {
            // A failure sends no notice, so the logged warning is the signal to wait for.
            ASSERT_TRUE(log.wait_for(warn, failure_line(c.source)));
            harness.stop();
            EXPECT_FALSE(image.data->loaded());
            // The slot keeps why, for the frames that cannot draw it.
            const auto failure = image.data->failed();
            ASSERT_TRUE(failure.has_value());
            EXPECT_TRUE(failure->starts_with(c.source + ": ")) << *failure;
            // The 2 stands for the colon and space after the source, so this demands a reason that
            // is not empty.
            EXPECT_GT(failure->size(), c.source.size() + 2) << *failure;
            EXPECT_FALSE(harness.pending_notice().has_value());
        } else {
            const auto notice = harness.next_notice();
            ASSERT_TRUE(notice.has_value());
            EXPECT_EQ(notice->image, image.data);
            EXPECT_FALSE(image.data->failed().has_value());
            if (c.outcome == Outcome::Placeholder) {
                EXPECT_TRUE(fixtures::is_placeholder(*image.data));
                EXPECT_TRUE(log.contains(warn, "Failed loading image:\n- src: " + c.source));
            } else {
                const auto got = fixtures::contents(*image.data);
                ASSERT_TRUE(got.has_value());
                EXPECT_EQ(got->width, c.dimensions[0]);
                EXPECT_EQ(got->height, c.dimensions[1]);
            }
        }
        EXPECT_EQ(server.connections() - before, c.connections);
    }
}

// The server stops in the middle of the body and keeps the connection open, so only the time limit
// can end the load.
TEST(ImageDownloadTest, StalledBodyFailsAtTheTimeLimit) {
    FakeImageServer server;
    FakeImageServer::Route route;
    route.body = png_body(50, 50);
    // The PNG signature and header chunk alone take 33 bytes, so 20 bytes can never form a
    // picture.
    route.stall_after_bytes = 20;
    server.add("/stall.png", route);
    zorvan::testing::LogCapture log("folioview::quillet::image");
    LoaderOptions options;
    // Must be set before the harness is built, because the options are handed to the loader in its
    // constructor.
    options.download.total_timeout = std::chrono::milliseconds(500);
    fixtures::LoaderHarness harness(options);
    const std::string source = server.url("/stall.png");
    const Image image = harness.load(source);
    ASSERT_TRUE(log.wait_for(warn, failure_line(source)));
    harness.stop();
    EXPECT_FALSE(image.data->loaded());
    EXPECT_FALSE(harness.pending_notice().has_value());
}

// Holds the answers back so that the number of simultaneous downloads can be observed while it
// stands still at the thread count.
TEST(ImageDownloadTest, ManyImagesNeverOpenMoreConnectionsThanThePool) {
    FakeImageServer server;
    constexpr int kImages = 12;
    for (int i = 0; i < kImages; ++i) {
        FakeImageServer::Route route;
        // Widths run from 1 to 12, giving each image a recognisable size.
        route.body = png_body(static_cast<std::uint32_t>(i + 1), 1);
        route.held = true;
        server.add("/held/" + std::to_string(i), route);
    }
    LoaderOptions options;
    options.threads = 3;
    fixtures::LoaderHarness harness(options);
    // Holding starts before the first load; otherwise early requests could be answered and the
    // count of 3 waiting might never settle.
    server.hold();
    std::vector<Image> images;
    for (int i = 0; i < kImages; ++i) {
        images.push_back(harness.load(server.url("/held/" + std::to_string(i))));
    }
    ASSERT_TRUE(zorvan::net::testing::eventually([&] { return server.waiting() == 3; }));
    EXPECT_EQ(server.connections(), 3u);
    // With 12 images and 3 threads, 9 are still queued.
    EXPECT_EQ(harness.loader().queued(), static_cast<std::size_t>(kImages - 3));
    server.release();
    // Notices may come in any order, so they are only counted here. Once all have come, the slots
    // are filled and can be read below.
    for (int i = 0; i < kImages; ++i) ASSERT_TRUE(harness.next_notice().has_value()) << i;
    EXPECT_EQ(server.most_waiting(), 3u);
    // The total is 12 because each image uses its own connection; the pool limits how many are
    // open at once, which is the peak checked above.
    EXPECT_EQ(server.connections(), static_cast<std::size_t>(kImages));
    for (int i = 0; i < kImages; ++i) {
        // Slot i must hold width i + 1 whatever order the downloads finished in.
        EXPECT_EQ(fixtures::contents(*images[static_cast<std::size_t>(i)].data)->width,
                  static_cast<std::uint32_t>(i + 1));
    }
}

TEST(ImageDownloadTest, StoppingTheLoaderAbandonsRunningAndQueuedLoads) {
    FakeImageServer server;
    FakeImageServer::Route route;
    route.body = png_body(2, 2);
    route.held = true;
    server.add("/held.png", route);
    LoaderOptions options;
    options.threads = 2;
    auto harness = std::make_unique<fixtures::LoaderHarness>(options);
    server.hold();
    std::vector<Image> images;
    for (int i = 0; i < 5; ++i) images.push_back(harness->load(server.url("/held.png")));
    // Stopping must wait until both threads are inside a download, so that two loads are running
    // and three are queued.
    ASSERT_TRUE(zorvan::net::testing::eventually([&] { return server.waiting() == 2; }));
    // Returns although the server never answers: the running downloads are aborted.
    harness->stop();
    for (const auto& image : images) EXPECT_FALSE(image.data->loaded());
    // The harness keeps the receiving end of the channel after stop(), so it can still be asked.
    EXPECT_FALSE(harness->pending_notice().has_value());
    // Still 2: none of the three queued loads reached the server.
    EXPECT_EQ(server.connections(), 2u);
    server.release();
}

// Loads the same URL twice, with the issuing authority supplied and without it, so trust is the
// only difference between success and failure.
TEST(ImageDownloadTest, HttpsVerifiesTheServersCertificate) {
    // The name matches the host in the URL, so a failure cannot come from a host mismatch.
    const auto certificate = zorvan::net::testing::make_test_certificate("127.0.0.1");
    FakeImageServer::Options server_options;
    server_options.certificate_pem = certificate.certificate_pem;
    server_options.private_key_pem = certificate.private_key_pem;
    FakeImageServer server(server_options);
    server.add_body("/tls.png", png_body(3, 3));
    const std::string source = server.url("/tls.png");
    // Guards against a server that fell back to plain http, where the first load would succeed
    // without any certificate check.
    ASSERT_EQ(source.rfind("https://", 0), 0u);
    {
        LoaderOptions trusting;
        trusting.download.ca_pem = certificate.authority_pem;
        fixtures::LoaderHarness harness(trusting);
        const Image image = harness.load(source);
        ASSERT_TRUE(harness.next_notice().has_value());
        EXPECT_EQ(fixtures::contents(*image.data)->width, 3u);
    }
    {
        // The throw-away authority is not among the system's.
        zorvan::testing::LogCapture log("folioview::quillet::image");
        fixtures::LoaderHarness harness;
        const Image image = harness.load(source);
        ASSERT_TRUE(log.wait_for(warn, failure_line(source)));
        harness.stop();
        EXPECT_FALSE(image.data->loaded());
    }
}

}  // namespace
}  // namespace folioview::quillet::image
