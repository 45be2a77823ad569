// Conversation documents, the three event handlers and their payloads, on real folders
// and against the stand-in context service.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "conversation.hpp"
#include "conversation_events.hpp"
#include "temp_dir.hpp"
#include "zorvan/net/runtime.hpp"
#include "zorvan/net/task_runner.hpp"
#include "zorvan/testing/fake_context_service.hpp"
#include "zorvan/testing/log_capture.hpp"

namespace folioview {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
using zorvan::net::testing::run;
using zorvan::testing::FakeContextService;
using zorvan::testing::LogCapture;

// Checks how client and session ids become files, how a conversation is created, switched to and
// deleted, and how event payloads decode. Ids are checked while the path is built, before the disk
// is touched. The manager makes the file and, on creation, also tells the context service; the
// handlers wrap the manager and send the path to show into a channel, which the tests drain. The
// files are real ones in a temporary folder, and the payload tests need no service.
TEST(ConversationPath, BuildsOneFileInOneClientFolder) {
    auto path = conversation_file_path("/conv", "c1", "abc");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, fs::path("/conv/c1/abc.md"));
    EXPECT_EQ(conversation_key("c1", "abc"), "c1:abc");
    // Dots are refused just when they are the whole name, "." or "..". Longer names that begin
    // with dots are ordinary file names.
    EXPECT_TRUE(conversation_file_path("/conv", "..c", "...x"));
}

TEST(ConversationPath, RefusesIdsThatLeaveTheFolder) {
    struct Case {
        std::string client, session;
        const char* error_start;
    };
    // The ids with a zero byte need an explicit length, or the string would stop at "c" or "a" and
    // pass as valid. Their expected text ends before the quoted id, since a C string could not
    // carry the zero byte.
    const Case cases[] = {
        {"..", "abc", "Refused client id \"..\""},
        {".", "abc", "Refused client id \".\""},
        {"a/b", "abc", "Refused client id \"a/b\""},
        {"", "abc", "Refused client id \"\""},
        {std::string("c\0d", 3), "abc", "Refused client id "},
        {"c1", "x/../../etc", "Refused session id \"x/../../etc\""},
        {"c1", "", "Refused session id \"\""},
        {"c1", std::string("a\0b", 3), "Refused session id "},
    };
    TempDir temp;
    for (const auto& c : cases) {
        auto path = conversation_file_path(temp.path(), c.client, c.session);
        ASSERT_FALSE(path) << c.client << " / " << c.session;
        // rfind with position 0 can match at the start alone, so this is a "starts with" test.
        EXPECT_EQ(path.error().rfind(c.error_start, 0), 0u) << path.error();
    }
    // Nothing was created by any of them, through the manager either.
    ConversationManager manager(temp.path() / "conv", "..", ContextClient("ws://127.0.0.1:1"));
    zorvan::net::Runtime runtime(1);
    // Creation takes the client id the manager was built with, here "..", while a switch takes the
    // one passed in. So the first call fails on the client id and the second on the session id
    // "a/b".
    EXPECT_FALSE(run(runtime, manager.create_conversation("abc", "u")));
    EXPECT_FALSE(manager.switch_conversation("id", "c1", "a/b", "u"));
    // Not even the base folder may appear, which shows the ids are refused before any folder is
    // made.
    EXPECT_FALSE(fs::exists(temp.path() / "conv"));
}

class Conversations : public ::testing::Test {
  protected:
    // Not created here: the manager has to make this folder and the client's folder below it when
    // the first document needs them.
    fs::path dir() const { return temp.path() / "conversations"; }
    // Takes the endpoint as a parameter so that a test can point the manager at an address where
    // nothing answers.
    ConversationManager manager(std::string client_id, std::string endpoint) {
        return ConversationManager(dir(), std::move(client_id), ContextClient(std::move(endpoint)));
    }
    TempDir temp;
    FakeContextService service;
    zorvan::net::Runtime runtime{2};
};

// The first switch makes an empty file in the folder of the client passed in, "other", not in that
// of the manager's own client, "mine". The second finds text in the file and must leave it as it
// is.
TEST_F(Conversations, SwitchCreatesAMissingDocumentAndKeepsAnExistingOne) {
    auto m = manager("mine", service.endpoint());
    auto created = m.switch_conversation("conv-1", "other", "s1", "u1");
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(*created, dir() / "other" / "s1.md");
    EXPECT_TRUE(fs::is_regular_file(*created));
    EXPECT_EQ(read_file(*created), "");
    write_file(*created, "# kept\n");
    auto again = m.switch_conversation("conv-1", "other", "s1", "u1");
    ASSERT_TRUE(again);
    EXPECT_EQ(read_file(*again), "# kept\n");
    EXPECT_EQ(service.asked().size(), 0u);  // a switch never asks the service
}

TEST_F(Conversations, CreateTellsTheServiceAndNeverEmptiesADocument) {
    auto m = manager("mine", service.endpoint());
    auto path = run(runtime, m.create_conversation("s1", "u1"));
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, dir() / "mine" / "s1.md");
    // The service knows the conversation by the key client:session, built from the manager's
    // client id.
    EXPECT_EQ(service.asked(), std::vector<std::string>{"mine:s1"});
    write_file(*path, "earlier messages\n");
    // Events come at least once: a repeat keeps the document.
    LogCapture log("folioview::conversation");
    auto repeat = run(runtime, m.create_conversation("s1", "u1"));
    ASSERT_TRUE(repeat);
    // An open that truncates would pass the first creation and lose the messages here.
    EXPECT_EQ(read_file(*repeat), "earlier messages\n");
    EXPECT_TRUE(log.contains(spdlog::level::info,
                             "📖 Using existing local conversation: " + repeat->string()));
}

// The service is told on a best effort basis: its failure becomes one warning and the local file
// is made all the same.
TEST_F(Conversations, CreateGoesOnWithTheServiceDown) {
    auto m = manager("unknown", "ws://127.0.0.1:1");
    LogCapture log("folioview::conversation");
    auto path = run(runtime, m.create_conversation("s2", "u2"));
    ASSERT_TRUE(path) << path.error();
    EXPECT_TRUE(fs::is_regular_file(dir() / "unknown" / "s2.md"));
    auto warnings = log.texts(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    // The client's error text is embedded in the warning. The system's reason for the refused
    // connection stands in the middle and can vary, so the start and the ending are checked
    // separately.
    EXPECT_EQ(
        warnings[0].rfind("⚠️ Failed to create conversation in Context Service: Failed to "
                          "connect to Context Service at ws://127.0.0.1:1: ",
                          0),
        0u)
        << warnings[0];
    EXPECT_NE(warnings[0].find(" - continuing locally"), std::string::npos);
}

// The document's name is a link to a file outside the folder. Both calls succeed because something
// exists under that name, and the target's text must survive: opening for writing with truncation
// would follow the link and empty it.
TEST_F(Conversations, DocumentsAreNotCreatedThroughSymbolicLinks) {
    fs::create_directories(dir() / "c1");
    write_file(temp.path() / "outside.md", "private");
    fs::create_symlink(temp.path() / "outside.md", dir() / "c1" / "s.md");
    auto m = manager("c1", service.endpoint());
    ASSERT_TRUE(m.switch_conversation("x", "c1", "s", "u"));
    ASSERT_TRUE(run(runtime, m.create_conversation("s", "u")));
    EXPECT_EQ(read_file(temp.path() / "outside.md"), "private");
}

// Adds the three handlers on top of one shared manager. The two that show a document hold copies
// of the channel's sender; the delete handler is given none, so a deletion cannot ask for another
// document.
struct Handlers : Conversations {
    void SetUp() override {
        auto [tx, rx] = zorvan::net::make_channel<fs::path>(16);
        // The receiver comes out of make_channel during SetUp, so the member is an optional that
        // is filled here.
        switches.emplace(std::move(rx));
        shared =
            std::make_shared<ConversationManager>(dir(), "mine", ContextClient(service.endpoint()));
        new_handler = std::make_unique<NewConversationHandler>(shared, tx);
        switch_handler = std::make_unique<SwitchConversationHandler>(shared, tx);
        delete_handler = std::make_unique<DeleteConversationHandler>(shared);
    }
    // Takes what is queued without waiting, so it is called after the handler has finished. It
    // also empties the queue: a later call returns just the requests made since.
    std::vector<fs::path> requests() {
        std::vector<fs::path> out;
        while (auto p = switches->try_recv()) out.push_back(*p);
        return out;
    }
    std::optional<zorvan::net::Receiver<fs::path>> switches;
    std::shared_ptr<ConversationManager> shared;
    std::unique_ptr<NewConversationHandler> new_handler;
    std::unique_ptr<SwitchConversationHandler> switch_handler;
    std::unique_ptr<DeleteConversationHandler> delete_handler;
};

TEST_F(Handlers, NewAndSwitchSendTheDocumentToShow) {
    // The event names "someone-else", yet the document lands under "mine": a new conversation
    // belongs to the manager's client. The switch below follows the event's own client id, "c2".
    NewConversationEvent created{"conv", "someone-else", "s1", "u1", std::nullopt, "user"};
    ASSERT_TRUE(run(runtime, new_handler->handle(created, {})));
    SwitchConversationEvent switched{"conv", "c2", "s9", "u1", std::string("t"), "user"};
    ASSERT_TRUE(run(runtime, switch_handler->handle(switched, {})));
    EXPECT_EQ(requests(),
              (std::vector<fs::path>{dir() / "mine" / "s1.md", dir() / "c2" / "s9.md"}));
    EXPECT_TRUE(fs::exists(dir() / "c2" / "s9.md"));

    SwitchConversationEvent refused{"conv", "..", "s", "u", std::nullopt, "user"};
    auto failed = run(runtime, switch_handler->handle(refused, {}));
    ASSERT_FALSE(failed);
    // The same event would be refused again on a repeat, and the kind of the error says so.
    EXPECT_EQ(failed.error().kind(), bus::EventBusError::Kind::Unrecoverable);
    EXPECT_EQ(failed.error().text().rfind("Failed to switch conversation: Refused client id", 0),
              0u);
    // The earlier requests were drained above, so anything here would come from the refused
    // switch.
    EXPECT_TRUE(requests().empty());
}

TEST_F(Handlers, DeleteRemovesOnlyWhatIsThereAndReportsRealFailures) {
    LogCapture log("folioview");
    fs::create_directories(dir() / "c1");
    write_file(dir() / "c1" / "gone.md", "x");
    ASSERT_TRUE(run(runtime, delete_handler->handle({"id", "c1", "gone", "user"}, {})));
    EXPECT_FALSE(fs::exists(dir() / "c1" / "gone.md"));
    EXPECT_TRUE(log.contains(spdlog::level::info, "✅ Deleted conversation file: " +
                                                      (dir() / "c1" / "gone.md").string()));

    // A missing file counts as success, since events can come more than once and the wanted state
    // is already reached.
    ASSERT_TRUE(run(runtime, delete_handler->handle({"id", "c1", "never", "user"}, {})));
    EXPECT_TRUE(log.contains(spdlog::level::info,
                             "⚠️ Conversation file not found, nothing to delete: " +
                                 (dir() / "c1" / "never.md").string()));

    // A folder that cannot be removed is a failure, not "nothing to delete".
    fs::create_directories(dir() / "c1" / "busy.md" / "inside");
    // The name exists but is a folder with an entry in it, which a plain, non-recursive remove
    // refuses. That must reach the caller as an error and be logged once.
    auto busy = run(runtime, delete_handler->handle({"id", "c1", "busy", "user"}, {}));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().text().rfind("Failed to delete conversation: ", 0), 0u);
    EXPECT_EQ(log.texts(spdlog::level::err, "❌ Failed to delete conversation file: ").size(), 1u);

    auto refused = run(runtime, delete_handler->handle({"id", "c1", "a/b", "user"}, {}));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(requests().empty());
}

TEST(Payloads, ObjectsAndArraysDecode) {
    NewConversationEvent expected{"c", "cl", "s", "u", std::nullopt, "t"};
    // Three spellings of one event: the title left out, given as null, and null in its array
    // position, the fifth of six. All decode to an empty optional, and the unknown key "extra" is
    // ignored.
    const json cases[] = {
        json{{"conversation_id", "c"},
             {"client_id", "cl"},
             {"session_id", "s"},
             {"user_id", "u"},
             {"triggered_by", "t"},
             {"extra", 5}},
        json{{"conversation_id", "c"},
             {"client_id", "cl"},
             {"session_id", "s"},
             {"user_id", "u"},
             {"title", nullptr},
             {"triggered_by", "t"}},
        json::array({"c", "cl", "s", "u", nullptr, "t"}),
    };
    for (const auto& j : cases) EXPECT_EQ(j.get<NewConversationEvent>(), expected) << j.dump();
    auto titled = json::array({"c", "cl", "s", "u", "A title", "t"}).get<SwitchConversationEvent>();
    EXPECT_EQ(titled.title, "A title");
    // The delete record has neither user id nor title, so its array form has four elements.
    auto deleted = json::array({"c", "cl", "s", "t"}).get<DeleteConversationEvent>();
    EXPECT_EQ(deleted, (DeleteConversationEvent{"c", "cl", "s", "t"}));
}

TEST(Payloads, DecoderTextsNameTheRecordFieldOrLength) {
    struct Case {
        json payload;
        int record;  // 0 new, 1 switch, 2 delete
        const char* text;
    };
    // Holds five keys; the sixth field, the title, is optional. The two variants below each spoil
    // the session id alone, so the reported text can be about nothing else.
    const json six = {{"conversation_id", "c"},
                      {"client_id", "cl"},
                      {"session_id", "s"},
                      {"user_id", "u"},
                      {"triggered_by", "t"}};
    json number_session = six;
    number_session["session_id"] = 5;
    json no_session = six;
    no_session.erase("session_id");
    const Case cases[] = {
        {json(5), 0, "invalid type: integer `5`, expected struct NewConversationEvent"},
        {json("x"), 1, "invalid type: string \"x\", expected struct SwitchConversationEvent"},
        {json(nullptr), 2, "invalid type: null, expected struct DeleteConversationEvent"},
        {json::array({"c", "cl"}), 0,
         "invalid length 2, expected struct NewConversationEvent with 6 elements"},
        {json::array({"c", "cl", "s"}), 1,
         "invalid length 3, expected struct SwitchConversationEvent with 6 elements"},
        {json::array({"c"}), 2,
         "invalid length 1, expected struct DeleteConversationEvent with 4 elements"},
        {number_session, 0, "invalid type: integer `5`, expected a string"},
        {no_session, 1, "missing field `session_id`"},
    };
    for (const auto& c : cases) {
        // Stays empty when nothing is thrown, so a payload that wrongly decodes fails the
        // comparison.
        std::string what;
        try {
            if (c.record == 0) (void)c.payload.get<NewConversationEvent>();
            if (c.record == 1) (void)c.payload.get<SwitchConversationEvent>();
            if (c.record == 2) (void)c.payload.get<DeleteConversationEvent>();
        } catch (const json::exception& e) {
            // The whole text is compared. The library's own messages begin with
            // "[json.exception.", so these have to come from the record's decoder.
            what = e.what();
        }
        EXPECT_EQ(what, c.text) << c.payload.dump();
    }
}

TEST(Payloads, TheTypedAdapterRefusesBeforeAnyHandlerRuns) {
    TempDir temp;
    auto [tx, rx] = zorvan::net::make_channel<fs::path>(4);
    auto manager = std::make_shared<ConversationManager>(temp.path(), "mine",
                                                         ContextClient("ws://127.0.0.1:1"));
    bus::TypedEventHandler<NewConversationEvent> adapter(
        std::make_unique<NewConversationHandler>(manager, tx));
    bus::Event event;
    // Two things are wrong with this payload: the conversation id is missing and the session id is
    // a number. The missing first field is the one reported.
    event.event_data = json{{"session_id", 7}};
    zorvan::net::Runtime runtime(1);
    auto result = run(runtime, adapter.handle(event));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), bus::EventBusError::Kind::Serialization);
    EXPECT_EQ(result.error().user_message(),
              "📝 Event serialization failed: missing field `conversation_id`");
    // The manager's folder is the temporary folder itself, so a client folder made by a handler
    // would show here. Together with the empty channel this proves that the handler did not act.
    EXPECT_TRUE(fs::is_empty(temp.path()));
    EXPECT_FALSE(rx.try_recv());
}

}  // namespace
}  // namespace folioview
