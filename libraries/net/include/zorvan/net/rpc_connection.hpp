#pragma once
// One JSON-RPC connection over a ClientSocket: the task that alone writes and reads the
// socket. Requests leave through one ordered outbound queue; one reader hands replies to
// the requests waiting in this connection's own table, notifications to a bounded
// channel. When the connection ends, for whatever reason, every request still in its
// table fails at once with ConnectionLost, oldest first (unless the client keeps them
// waiting for their time limit); other connections are not touched.
//
// Optional: a request time limit (a timed-out request leaves the table; its late reply
// is dropped), ping liveness (a ping every period; a ping still unanswered one period
// after it went out ends the connection), hooks told of every reply before its waiter
// resumes, of the frames both ways and of how the connection ended, a reply delivery
// the reader awaits, and reader and writer taking turns as one task. Each client keeps
// its own request bytes by choosing its writer.

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zorvan/common/result.hpp"
#include "zorvan/net/channel.hpp"
#include "zorvan/net/client_socket.hpp"

namespace zorvan::net {

struct RpcFailure {
    enum class Kind {
        ConnectionLost,  // text: why the connection ended
        Timeout,         // no reply within the request's time limit
        SendFailed,      // the outbound queue is closed: the connection has ended
        RpcError,        // code, text: the reply's error object; data: its `data`, if any
        Neither,         // a reply with neither a result nor an error
        BadRequest,      // text: why the request could not be written
    };
    Kind kind;
    std::string text;
    std::int64_t code = 0;
    nlohmann::json data;
};

using RpcOutcome = Result<nlohmann::json, RpcFailure>;

// A request's id: an integer, or a string such as a UUID.
using RpcId = std::variant<std::int64_t, std::string>;

struct RpcNotification {
    std::string method;
    nlohmann::json params;  // null when absent
    nlohmann::json message;  // the whole message as it came
};

// A frame read as a reply: the id to match and what the waiting request gets.
struct RpcReply {
    nlohmann::json id;
    RpcOutcome outcome;
};

// Why a connection ended, for a client that words each cause its own way.
struct RpcEnd {
    enum class Kind {
        PeerClosed,   // the peer sent a close message; text: its status code, empty when none
        StreamEnded,  // the stream ended without a close message
        ReadFailed,   // text: the socket's error
        SendFailed,   // text: the socket's error
        PingFailed,   // text: the socket's error
        NoPong,       // a ping stayed unanswered for a whole period
        Closed,       // close() is done; text: the error when the closing handshake failed
        Dropped,      // drop(), or the last handle went
        Failed,       // text: what the reader or the writer threw
    };
    Kind kind;
    std::string text;
    std::string reason;  // the text on_end gets, and end_reason()
    // The ids of the requests it fails, oldest first: those the writer had taken, and
    // those that had not reached it yet.
    std::vector<nlohmann::json> written;
    std::vector<nlohmann::json> unwritten;
};

// A frame the writer has put on the socket.
enum class RpcWritten { Text, Ping };

struct RpcOptions {
    enum class Writer {
        // {"id":N,"jsonrpc":"2.0","method":...,"params":...}: every object sorted by name.
        IntegerSorted,
        // {"jsonrpc":"2.0","method":...,"params":...,"id":"uuid"}, params as given.
        UuidAsGiven,
        // As UuidAsGiven, but the objects inside params sorted by name.
        UuidSortedParams,
    };
    Writer writer = Writer::IntegerSorted;

    // Bounds every request without a time limit of its own; none: requests wait until
    // their reply comes or the connection ends.
    std::optional<std::chrono::nanoseconds> request_timeout;
    // A ping at once and then every period; none: no pings.
    std::optional<std::chrono::nanoseconds> ping_interval;

    // Requests queued for the writer at most; a full queue makes call() wait.
    std::size_t outbound_capacity = std::numeric_limits<std::size_t>::max();
    // Notifications held for the receiver at most; see notification_overflow.
    std::size_t notification_capacity = 256;
    enum class Overflow {
        Drop,  // a notification that finds the channel full is dropped and logged
        Wait,  // the reader waits for room (and reads nothing meanwhile)
    };
    Overflow notification_overflow = Overflow::Drop;

    // Frames whose top object names a member twice are not replies (nor notifications).
    bool reject_duplicate_keys = false;
    // Reads a parsed frame as a reply; nothing: not a reply (then a frame naming a method
    // is a notification). Default: an object with an `id` and a `result` or an `error`.
    std::function<std::optional<RpcReply>(const nlohmann::json& message)> read_reply;

    // Told of every reply that found its request, on the reader, before the request
    // resumes: what the reply establishes is in place before any later frame is read.
    std::function<void(const nlohmann::json& id, const RpcOutcome& outcome)> on_reply;
    // Told of a reply that no request waits for (any more): unknown, or late.
    std::function<void(const nlohmann::json& id)> on_unmatched;
    // Told of a text frame that is neither a reply nor a notification.
    std::function<void(std::string_view text)> on_unrecognized;
    // As on_unrecognized, with the frame's value as the frame was read (null when it did
    // not parse), which the hook may take, so that it need not read the frame again. A
    // frame refused for a duplicate key comes with its value as a plain reader gives it
    // (the last of the members of a name). When set, on_unrecognized is not told.
    std::function<void(std::string_view text, nlohmann::json* value)> on_unrecognized_value;
    // Told once, on the connection's strand, when the connection has ended.
    std::function<void(const std::string& why)> on_end;

    // False: a frame that is not a reply goes to on_unrecognized even when it names a
    // method, and the notification channel stays empty.
    bool notifications = true;
    // Told once, on the strand, as the connection ends: after it stops taking requests,
    // before its waiting requests fail.
    std::function<void(const RpcEnd& end)> on_ending;
    // Told of every text frame as it comes, before it is handled.
    std::function<void(std::string_view text)> on_text;
    // Told of every frame the writer has written.
    std::function<void(RpcWritten frame)> on_written;
    // Told of the control frames the peer sends (the socket answers pings itself).
    std::function<void(ClientControl frame)> on_control;
    // After a failed write, how long the reader has to report the socket's end (a close
    // from the peer, say) before the write's failure ends the connection: whichever
    // comes first, the end is then told the same way. None: the failure ends it at once.
    std::optional<std::chrono::nanoseconds> write_failure_grace;
    // Awaited on the reader for every reply that found its request, after the hooks
    // above and before the request resumes: the reader reads nothing until it returns.
    std::function<boost::asio::awaitable<void>(const nlohmann::json& id,
                                               const RpcOutcome& outcome)>
        await_reply;
    // The reader and the writer take turns as one task would: nothing is written while
    // await_reply runs, and what was queued meanwhile is written before the next read.
    bool take_turns = false;
    // Told of every binary frame (which is otherwise ignored).
    std::function<void(std::string_view data)> on_binary;
    // False: the requests waiting when the connection ends, however it ends, keep
    // waiting for their reply's time limit; the last handle going fails those left.
    // New requests are refused as ever.
    bool fail_waiting_on_end = true;

    std::string log_target = "net::rpc_connection";
};

struct RpcCallOptions {
    // The request's id; none: the next one of the writer's kind (integers from 1 per
    // connection, or a new UUID version 4).
    std::optional<RpcId> id;
    // Overrides the connection's request time limit.
    std::optional<std::chrono::nanoseconds> timeout;
    // Called with this request's outcome on the reader, before the request resumes.
    std::function<void(const RpcOutcome&)> on_reply;
    // Called once the request waits in the table, before it is queued: a request that
    // fails with ConnectionLost without this call was refused by an ended connection.
    std::function<void()> on_waiting;
};

class RpcConnection {
  public:
    // Opens the socket on the calling task's strand (a new strand of its executor when
    // it runs on none) and starts the connection task there. A call from a task on that
    // strand is written and resumed without a hand-off between tasks.
    static boost::asio::awaitable<Result<std::shared_ptr<RpcConnection>, ClientConnectError>>
    connect(std::string url, ClientOptions socket_options, RpcOptions options);

    // Starts the connection task over an open socket; executor must be the strand the
    // socket was connected on.
    static std::shared_ptr<RpcConnection> start(boost::asio::any_io_executor executor,
                                                ClientSocket socket, RpcOptions options);

    // Ends the connection (see drop()).
    ~RpcConnection();
    RpcConnection(const RpcConnection&) = delete;
    RpcConnection& operator=(const RpcConnection&) = delete;

    // Sends one request and waits for its outcome; from any task, on any executor.
    // (Two overloads, not a default argument: GCC 12 destroys an aggregate temporary
    // inside a co_await expression twice.)
    boost::asio::awaitable<RpcOutcome> call(std::string method, nlohmann::ordered_json params);
    boost::asio::awaitable<RpcOutcome> call(std::string method, nlohmann::ordered_json params,
                                            RpcCallOptions call_options);
    // A notification (no id, no reply) through the same queue; false once ended.
    boost::asio::awaitable<bool> notify(std::string method, nlohmann::ordered_json params);
    // Raw text through the same queue, for messages no writer makes; false once ended.
    boost::asio::awaitable<bool> send_text(std::string text);

    // The notifications; the receiver can be taken once, and is disconnected once the
    // connection has ended and it is drained.
    std::optional<Receiver<RpcNotification>> take_notifications();

    // A close message after everything queued before it; the connection ends when the
    // peer answers (or the socket goes).
    void close(std::optional<std::uint16_t> code = std::nullopt);
    // Ends the connection at once: no close message; waiting requests fail.
    void drop();

    bool ended() const;
    // Why it ended; empty while it runs.
    std::string end_reason() const;
    // Suspends until the connection has ended, its on_ending has been told and its
    // waiting requests failed.
    boost::asio::awaitable<void> wait_ended();

    // Requests waiting for a reply.
    std::size_t pending_requests() const;
    // Their ids, in no particular order.
    std::vector<nlohmann::json> pending_ids() const;
    // Replies that no request waited for, so far.
    std::size_t unmatched_replies() const;

    // The table key of a reply id; ids of different JSON types never match.
    static std::string id_key(const nlohmann::json& id);

    struct State;
    explicit RpcConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}

  private:
    std::shared_ptr<State> state_;
};

// The request text of that writer; fails with the reason when the text is not valid UTF-8.
Result<std::string, std::string> write_rpc_request(RpcOptions::Writer writer, const RpcId& id,
                                                   std::string_view method,
                                                   const nlohmann::ordered_json& params);

// What json_rpc::parse_rejecting_duplicates reads, read faster: the reader of a
// connection that refuses duplicate keys.
std::optional<nlohmann::json> read_rejecting_duplicates(std::string_view text);

// How a connection reads a frame: with zorvan::parse_json_bounded, or, refusing
// duplicate keys, as read_rejecting_duplicates with the same nesting bound in the same
// pass. Nothing when the frame does not parse; too_deep tells whether it was refused
// for its depth.
std::optional<nlohmann::json> read_frame(std::string_view text, bool reject_duplicates,
                                         bool& too_deep);

// The text of the RpcError (code json_rpc::kParseError) a request gets when its reply
// nests deeper than the bound.
inline constexpr const char* kTooDeepReply = "reply nests deeper than 128 levels";

// A random UUID version 4, lower-case with hyphens.
std::string new_uuid_v4();

}  // namespace zorvan::net
