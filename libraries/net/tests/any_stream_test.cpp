/*
 * Checks AnyStream against a real TCP connection on loopback: gathered writes, scattered reads,
 * handler executors and handler lifetime. Each test builds a Pair, whose single io_context serves
 * both ends. Asynchronous operations are only started at first; their handlers run inside io.run()
 * on the test's own thread, so the variables they capture by reference can be checked without
 * locks once it returns.
 */
#include "../src/any_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <string>
#include <vector>

namespace zorvan::net::detail {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// A plain stream over loopback and the raw socket at its other end.
struct Pair {
    // Declared first so that it is destroyed last: both sockets must go before the context they
    // are registered with.
    asio::io_context io;
    tcp::socket peer{io};
    std::optional<AnyStream> stream;

    Pair() {
        // Port 0 lets the system pick a free port. The blocking connect can finish before accept
        // is called because the listening socket's backlog completes it.
        tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
        tcp::socket ours(io);
        ours.connect(acceptor.local_endpoint());
        acceptor.accept(peer);
        stream.emplace(boost::beast::tcp_stream(std::move(ours)));
    }
};

TEST(AnyStreamTest, AWriteOfMoreBuffersThanOneOperationTakesArrivesWhole) {
    Pair pair;
    // More pieces than one write passes on, empty ones among them.
    std::vector<std::string> pieces;
    std::string expected;
    // Piece i holds i copies of one letter, and each fifth piece is empty: piece 5 is empty, piece
    // 7 is "hhhhhhh". A lost, repeated or swapped piece would therefore change the joined text.
    for (std::size_t i = 0; i < 3 * BufferList<asio::const_buffer>::kMost; ++i) {
        pieces.push_back(i % 5 == 0 ? std::string()
                                    : std::string(i, static_cast<char>('a' + i % 26)));
        expected += pieces.back();
    }
    std::vector<asio::const_buffer> buffers;
    // These buffers only point into the strings, so pieces must stay alive and unchanged until the
    // loop has run.
    for (const auto& piece : pieces) buffers.push_back(asio::buffer(piece));

    error_code write_ec;
    std::size_t written = 0;
    // async_write calls the stream's async_write_some again until all bytes are gone, so n is the
    // total over several partial writes.
    asio::async_write(*pair.stream, buffers, [&](error_code ec, std::size_t n) {
        write_ec = ec;
        written = n;
    });
    std::string got(expected.size(), '\0');
    error_code read_ec;
    asio::async_read(pair.peer, asio::buffer(got),
                     [&](error_code ec, std::size_t) { read_ec = ec; });
    pair.io.run();

    EXPECT_FALSE(write_ec);
    EXPECT_FALSE(read_ec);
    EXPECT_EQ(written, expected.size());
    EXPECT_EQ(got, expected);
}

TEST(AnyStreamTest, AReadFillsTheBuffersAfterEmptyOnesInOrder) {
    Pair pair;
    const std::string sent = "0123456789abcdef";
    // Sixteen bytes fit in the socket's buffers, so this blocking write returns although nobody is
    // reading yet.
    asio::write(pair.peer, asio::buffer(sent));
    // 4 + 12 matches the 16 bytes sent, so the read completes exactly when both are full: first
    // gets "0123", second the rest.
    std::string empty, first(4, '\0'), second(12, '\0');
    const std::vector<asio::mutable_buffer> buffers = {asio::buffer(empty), asio::buffer(empty),
                                                       asio::buffer(first), asio::buffer(second)};
    error_code read_ec;
    std::size_t read = 0;
    asio::async_read(*pair.stream, buffers, [&](error_code ec, std::size_t n) {
        read_ec = ec;
        read = n;
    });
    pair.io.run();

    EXPECT_FALSE(read_ec);
    EXPECT_EQ(read, sent.size());
    EXPECT_EQ(first + second, sent);
}

TEST(AnyStreamTest, CompletionsRunOnTheExecutorTheirHandlerIsBoundTo) {
    Pair pair;
    auto strand = asio::make_strand(pair.io);
    const std::string sent = "ping";
    std::string got(sent.size(), '\0');
    bool read_on_strand = false, written_on_strand = false;
    pair.stream->async_write_some(asio::buffer(sent),
                                  asio::bind_executor(strand, [&](error_code, std::size_t) {
                                      // True only inside a handler run through the strand; being
                                      // on the thread that calls io.run() is not enough.
                                      written_on_strand = strand.running_in_this_thread();
                                  }));
    asio::write(pair.peer, asio::buffer(sent));
    pair.stream->async_read_some(asio::buffer(got),
                                 asio::bind_executor(strand, [&](error_code, std::size_t) {
                                     read_on_strand = strand.running_in_this_thread();
                                 }));
    pair.io.run();

    EXPECT_TRUE(written_on_strand);
    EXPECT_TRUE(read_on_strand);
}

// The handler behind the stream's one handler type is released however its operation
// ends: failed by a close, or dropped with an event loop that never ran it.
TEST(AnyStreamTest, APendingReadsHandlerIsFreedWhenTheReadFailsOrIsDropped) {
    for (const bool close_first : {true, false}) {
        SCOPED_TRACE(close_first ? "closed" : "dropped");
        // The handler captures a copy, which raises the count to 2 while the read is pending. A
        // count of 1 at the end shows the handler was destroyed.
        auto held = std::make_shared<int>(0);
        error_code read_ec;
        bool called = false;
        {
            Pair pair;
            std::string got(8, '\0');
            pair.stream->async_read_some(asio::buffer(got),
                                         [&read_ec, &called, held](error_code ec, std::size_t) {
                                             called = true;
                                             read_ec = ec;
                                         });
            if (close_first) {
                // Closing cancels the read but only queues its handler; run() then delivers it
                // with operation_aborted.
                pair.stream->next_layer().close();
                pair.io.run();
            }
        }
        EXPECT_EQ(called, close_first);
        if (close_first) {
            EXPECT_EQ(read_ec, asio::error::operation_aborted);
        }
        EXPECT_EQ(held.use_count(), 1);
    }
}

}  // namespace
}  // namespace zorvan::net::detail
