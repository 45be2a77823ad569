// Document files through the window: new, open, save, Save-As and the file list, on
// real files in the test's own folder.
#include <fstream>
#include <sstream>

#include "app_fixture.hpp"
#include "temp_folder.hpp"
#include "zorvan/testing/log_capture.hpp"

namespace scribepad {
namespace {

using namespace testsupport;

// Works the File menu and the dialogs with clicks at logical positions. Fixed points serve for the
// menu, while list rows are found from the frame's place on screen, so they follow the dialog if
// it moves.
class DocumentsTest : public EditorAppTest {
  protected:
    // The File menu's entries, as the user picks them.
    void file_menu(float y) {
        click(40, 27);
        click(80, y);
    }
    void choose_new() { file_menu(65); }
    void choose_open() { file_menu(99); }
    void choose_save() { file_menu(136); }
    void choose_save_as() { file_menu(170); }
    void click_save_in_dialog() { click_on("save_dialog_save_touch"); }
    // The centre of list row `index` of the Open-file dialog, in logical units.
    QPointF row_centre(int index) {
        // A row is 32 high with a gap of 2 after it, and the list has a margin of 4. Row 0 has its
        // centre 4 + 16 = 20 below the frame's top, row 2 has it at 4 + 68 + 16 = 88. This holds
        // only while the list is not scrolled.
        QRectF frame = rect_of("open_dialog_list_frame");
        return {frame.center().x(), frame.y() + 4 + index * 34 + 16};
    }
    void click_row(int index) {
        QPointF c = row_centre(index);
        click(static_cast<float>(c.x()), static_cast<float>(c.y()));
    }
    void double_click_row(int index) { two_clicks_on_row(index, 100); }
    // Two clicks on row `index`, their presses `gap_ms` apart by the host's clock.
    void two_clicks_on_row(int index, std::uint64_t gap_ms) {
        QPointF c = row_centre(index);
        const ipc::Point at{static_cast<float>(c.x()), static_cast<float>(c.y())};
        constexpr std::uint64_t kMs = 1'000'000;
        // Starts a full second on, so that a click made before cannot pair with the first press
        // into a double click.
        const std::uint64_t first = input::after(1000 * kMs);
        // Each press is released 20 ms later, so the gap has to be longer than that to keep the
        // events in order. With a gap of 100 the presses come at 0 and 100 ms, the releases at 20
        // and 120.
        for (std::uint64_t t : {first, first + gap_ms * kMs}) {
            send(ipc::PointerDown{1, at, ipc::MouseButton::Left, {}, std::nullopt, t});
            send(ipc::PointerUp{1, at, ipc::MouseButton::Left, {}, t + 20 * kMs});
        }
        // Carries the clock on to the second release, so later input is not stamped earlier than
        // these events.
        input::after((gap_ms + 20) * kMs);
        turn();
    }
};

TEST_F(DocumentsTest, SaveOfAnUntitledDocumentOpensSaveAsThenWritesThere) {
    start();
    type("first draft");
    choose_save();
    EditorWindow& w = app->window();
    ASSERT_TRUE(w.show_save_dialog());
    EXPECT_EQ(w.save_as_name(), "document.txt");
    // Opening the dialog alone writes nothing; the file appears once the name is confirmed.
    EXPECT_FALSE(fs::exists(docs / "document.txt"));
    turn();
    EXPECT_EQ(rect_of("save_dialog_box"), QRectF(200, 200, 400, 200));
    EXPECT_EQ(rect_of("save_name_frame"), QRectF(220, 266, 360, 40));
    EXPECT_EQ(rect_of("save_dialog_cancel_button"), QRectF(358, 333, 100, 35));
    EXPECT_EQ(rect_of("save_dialog_save_button"), QRectF(468, 333, 100, 35));

    click_save_in_dialog();
    EXPECT_FALSE(w.show_save_dialog());
    EXPECT_EQ(read_file(docs / "document.txt"), "first draft");
    EXPECT_EQ(w.file_name(), "document.txt");
    EXPECT_FALSE(w.is_modified());
    // The application keeps the full path, while the window shows the bare file name.
    EXPECT_EQ(app->state().file_name, docs / "document.txt");

    // A second save writes the same file without asking.
    type(" and more");
    EXPECT_TRUE(w.is_modified());
    choose_save();
    EXPECT_FALSE(w.show_save_dialog());
    EXPECT_EQ(read_file(docs / "document.txt"), "first draft and more");
    EXPECT_FALSE(w.is_modified());
}

TEST_F(DocumentsTest, SaveAsWithATypedNameIntoAFolder) {
    start();
    // The folder is made beforehand because saving does not create missing folders.
    fs::create_directory(docs / "sub");
    type("in a folder");
    choose_save_as();
    ASSERT_TRUE(app->window().show_save_dialog());
    // Keys go to the document until the name field is clicked.
    type("!");
    EXPECT_EQ(app->window().save_as_name(), "document.txt");
    click_on("save_name_input");
    // The click may set the caret anywhere in the name, so End comes first. The twelve backspaces
    // that follow are exactly the length of "document.txt".
    key(ipc::KeyCodeName::End);
    for (int i = 0; i < 12; ++i) key(ipc::KeyCodeName::Backspace);
    type("sub/x.txt");
    EXPECT_EQ(app->window().save_as_name(), "sub/x.txt");
    click_save_in_dialog();
    EXPECT_EQ(read_file(docs / "sub" / "x.txt"), "in a folder!");
    EXPECT_EQ(app->window().file_name(), "x.txt");
    EXPECT_EQ(app->window().status_message(), "");
    // The name field went with the dialog; typing goes on in the document.
    type("?");
    EXPECT_EQ(app->window().document_text(), "in a folder!?");
}

TEST_F(DocumentsTest, SaveAsOffersTheCurrentNameAndCancelWritesNothing) {
    start();
    write_file(docs / "notes.txt", "notes");
    app->open_file("notes.txt");
    // The document now differs from the file on disk, so a cancel that wrote anything would be
    // noticed.
    type("x");
    choose_save_as();
    EXPECT_EQ(app->window().save_as_name(), "notes.txt");
    click_on("save_dialog_cancel_touch");
    EXPECT_FALSE(app->window().show_save_dialog());
    EXPECT_EQ(read_file(docs / "notes.txt"), "notes");
    // A click beside the box closes it the same way.
    choose_save_as();
    // This point lies well outside the dialog's box, which begins at (200, 200).
    click(20, 580);
    EXPECT_FALSE(app->window().show_save_dialog());
    EXPECT_EQ(read_file(docs / "notes.txt"), "notes");
}

TEST_F(DocumentsTest, RefusedNamesWriteNothingAndSayWhy) {
    start();
    fs::create_directories(host.dir() / "outside");
    // A link inside the files folder that points out of it: a name can lead outside without
    // containing "..", so checking the name's text alone is not enough.
    fs::create_directory_symlink(host.dir() / "outside", docs / "escape");
    type("precious");
    // The first five names are refused by the editor's own rules. The last one is a permitted name
    // whose folder does not exist, so its message is the system's.
    const std::pair<std::string, std::string> cases[] = {
        {"", "Could not save \"\": the file name is empty"},
        {"/tmp/evil.txt", "Could not save \"/tmp/evil.txt\": absolute paths are not allowed"},
        {"../evil.txt", "Could not save \"../evil.txt\": \"..\" is not allowed in a file name"},
        {"a/../../evil.txt",
         "Could not save \"a/../../evil.txt\": \"..\" is not allowed in a file name"},
        {"escape/evil.txt",
         "Could not save \"escape/evil.txt\": the name leads outside the files folder"},
        {"missing/x.txt", "Could not save \"missing/x.txt\": No such file or directory"},
    };
    // All cases run on the same unnamed document. A refused save must leave it modified and
    // without a name, or the next case would start from a different state.
    for (const auto& [name, message] : cases) {
        app->save_file_as(name);
        turn();
        EXPECT_EQ(app->window().status_message(), message) << name;
        EXPECT_TRUE(app->window().is_modified()) << name;
        EXPECT_EQ(app->window().file_name(), "") << name;
        EXPECT_FALSE(app->state().file_name) << name;
    }
    EXPECT_FALSE(fs::exists(host.dir() / "evil.txt"));
    EXPECT_FALSE(fs::exists(host.dir() / "outside" / "evil.txt"));
    // The system's temporary folder is shared, so a file of this name may be there already. It
    // counts as a failure only if it holds this test's text.
    EXPECT_FALSE(fs::exists("/tmp/evil.txt") && read_file("/tmp/evil.txt") == "precious");
    EXPECT_TRUE(item("status_message_label")->isVisible());

    // The empty name through the dialog itself; the next good save clears the message.
    choose_save_as();
    click_on("save_name_input");
    key(ipc::KeyCodeName::End);
    // The document is still unnamed after the refusals, so the dialog offers "document.txt" again
    // and twelve backspaces empty the field.
    for (int i = 0; i < 12; ++i) key(ipc::KeyCodeName::Backspace);
    click_save_in_dialog();
    EXPECT_EQ(app->window().status_message(), "Could not save \"\": the file name is empty");
    app->save_file_as("fine.txt");
    EXPECT_EQ(app->window().status_message(), "");
    EXPECT_EQ(read_file(docs / "fine.txt"), "precious");
}

TEST_F(DocumentsTest, AFailedSaveKeepsTheDocumentModifiedAndSaysSo) {
    start();
    type("draft");
    app->save_file_as("draft.txt");
    type(" two");
    // The file's place is taken by a folder: the save fails and the old name stays.
    fs::remove(docs / "draft.txt");
    fs::create_directory(docs / "draft.txt");
    choose_save();
    EXPECT_TRUE(app->window().is_modified());
    EXPECT_EQ(app->window().file_name(), "draft.txt");
    EXPECT_EQ(app->window().status_message(), "Could not save \"draft.txt\": it is a folder");
}

TEST_F(DocumentsTest, OpenListsTheFolderAndLoadsTheSelectedFile) {
    for (const char* name : {"B.txt", "a.txt", ".hidden"}) write_file(docs / name, name);
    fs::create_directories(docs / "Docs");
    write_file(docs / "a.txt", "alpha\ntext");
    start();
    // A leftover selection is planted here; opening the dialog must reset it to -1, or "Open"
    // would act on a row nobody picked.
    app->window().set_selected_file_index(2);
    choose_open();
    EditorWindow& w = app->window();
    ASSERT_TRUE(w.show_open_dialog());
    EXPECT_EQ(w.selected_file_index(), -1);
    // Folders come first, then files by name without regard to case: plain byte order would put
    // "B.txt" before "a.txt". The dot file is left out.
    EXPECT_EQ(w.files(),
              (std::vector<FileEntry>{{"Docs", true}, {"a.txt", false}, {"B.txt", false}}));
    EXPECT_EQ(rect_of("open_dialog_box"), QRectF(175, 125, 450, 350));
    EXPECT_EQ(rect_of("open_dialog_open_button").y(), 408);
    // The button is grey while no row is selected and turns blue with a selection, even if the
    // selected row is a folder.
    EXPECT_EQ(item("open_dialog_open_button")->property("color").value<QColor>(),
              QColor("#3a3a3e"));

    // "Open" without a selection is not taken: the click closes the dialog.
    click_on("open_dialog_open_touch");
    EXPECT_FALSE(w.show_open_dialog());

    choose_open();
    click_row(0);  // the folder: selected, but "Open" does nothing
    EXPECT_EQ(w.selected_file_index(), 0);
    EXPECT_EQ(item("open_dialog_open_button")->property("color").value<QColor>(),
              QColor("#4a9eff"));
    click_on("open_dialog_open_touch");
    EXPECT_TRUE(w.show_open_dialog());

    click_row(1);
    click_on("open_dialog_open_touch");
    EXPECT_FALSE(w.show_open_dialog());
    EXPECT_EQ(w.document_text(), "alpha\ntext");
    EXPECT_EQ(w.file_name(), "a.txt");
    EXPECT_FALSE(w.is_modified());
    // The line break counts as a character: 5 + 1 + 4 = 10.
    EXPECT_EQ(w.char_count(), 10);
    EXPECT_EQ(w.line_count(), 2);
    EXPECT_EQ(app->state().file_name, docs / "a.txt");
}

// The literals are split after some hex escapes because a following b, e or f would be read as one
// more hex digit.
TEST_F(DocumentsTest, EditingKeepsEveryCharacterOfAnOpenedFile) {
    // No-break space, tab, form feed, CR LF, line separator, a byte-order mark.
    const std::string original =
        "a\xC2\xA0"
        "b\tc\x0c\r\nd\xE2\x80\xA8"
        "e\r\n\xEF\xBB\xBF"
        "f";
    write_file(docs / "odd.txt", original);
    start();
    app->open_file("odd.txt");
    key(ipc::KeyCodeName::End, true);
    type("!");
    // In memory CR LF becomes a plain line feed, while every other character stays as it was.
    // Saving puts the CR LF back, so the file differs from the original only by the typed mark.
    EXPECT_EQ(app->state().text,
              "a\xC2\xA0"
              "b\tc\x0c\nd\xE2\x80\xA8"
              "e\n\xEF\xBB\xBF"
              "f!");
    // Only the two line breaks count. The form feed and the line separator do not start a new line
    // here.
    EXPECT_EQ(app->window().line_count(), 3);
    app->save_file();
    EXPECT_EQ(read_file(docs / "odd.txt"), original + "!");
}

TEST_F(DocumentsTest, DoubleClickOpensFilesButNotFolders) {
    write_file(docs / "notes.txt", "my notes");
    fs::create_directories(docs / "folder");
    start();
    choose_open();
    double_click_row(0);  // the folder
    EXPECT_TRUE(app->window().show_open_dialog());
    EXPECT_EQ(app->window().selected_file_index(), 0);
    double_click_row(1);
    EXPECT_FALSE(app->window().show_open_dialog());
    EXPECT_EQ(app->window().selected_file_index(), 1);
    EXPECT_EQ(app->window().document_text(), "my notes");
    EXPECT_EQ(app->window().file_name(), "notes.txt");
}

// The toolkit's double click opens the file once; two clicks a second apart only select.
TEST_F(DocumentsTest, ADoubleClickOpensOnceAndSlowClicksOnlySelect) {
    write_file(docs / "a.txt", "first");
    write_file(docs / "notes.txt", "my notes");
    // Set up before the start so that each opening is logged into it; the count at the end relies
    // on that.
    zorvan::testing::LogCapture log("scribepad::document_files");
    start();
    choose_open();
    two_clicks_on_row(1, 1000);
    EXPECT_TRUE(app->window().show_open_dialog());
    EXPECT_EQ(app->window().selected_file_index(), 1);
    EXPECT_EQ(app->window().document_text(), "");
    // At 150 ms apart the two clicks make a double click, where 1000 ms did not.
    two_clicks_on_row(1, 150);
    EXPECT_FALSE(app->window().show_open_dialog());
    EXPECT_EQ(app->window().document_text(), "my notes");
    // A double click also contains two ordinary clicks, and none of them may open the file a
    // second time.
    EXPECT_EQ(log.texts(spdlog::level::info, "Opening file: ").size(), 1u);
}

TEST_F(DocumentsTest, AListLongerThanTheFrameScrollsAndItsFreeSpaceCloses) {
    // Numbering from 100 gives all names the same length, so sorting by name is also sorting by
    // number and row 29 is the last file.
    for (int i = 0; i < 30; ++i)
        write_file(docs / ("file-" + std::to_string(100 + i) + ".txt"), "x");
    start();
    choose_open();
    QQuickItem* view = item("open_dialog_list_view");
    ASSERT_NE(view, nullptr);
    // Margins of 4 at the top and bottom, 30 rows of 32 and 29 gaps of 2: 8 + 960 + 58 = 1026.
    EXPECT_EQ(view->property("contentHeight").toReal(), 8 + 30 * 32 + 29 * 2);
    EXPECT_GT(view->property("contentHeight").toReal(), view->height());
    const QPointF centre = rect_of("open_dialog_list_frame").center();
    host.send(ipc::Input{
        "main", ipc::Scroll{{static_cast<float>(centre.x()), static_cast<float>(centre.y())},
                            ipc::ScrollDelta::lines(0, -50),
                            {},
                            1}});
    turn();
    EXPECT_GT(view->property("contentY").toReal(), 0);
    EXPECT_TRUE(app->window().show_open_dialog());
    // The last row, now in view, is the last file.
    const QRectF frame = rect_of("open_dialog_list_frame");
    // With the list scrolled to its end, 20 above the frame's bottom is the margin of 4 plus half
    // a row, the middle of the last row.
    click(static_cast<float>(frame.center().x()), static_cast<float>(frame.bottom() - 20));
    EXPECT_EQ(app->window().selected_file_index(), 29);
    EXPECT_TRUE(app->window().show_open_dialog());
}

TEST_F(DocumentsTest, ClicksBesideTheRowsCloseTheDialog) {
    write_file(docs / "only.txt", "x");
    start();
    choose_open();
    const QRectF frame = rect_of("open_dialog_list_frame");
    // The single row ends 36 below the frame's top, so a point 10 above the bottom hits the free
    // space of the list.
    click(static_cast<float>(frame.center().x()), static_cast<float>(frame.bottom() - 10));
    EXPECT_FALSE(app->window().show_open_dialog());
    EXPECT_EQ(app->window().selected_file_index(), -1);
}

TEST_F(DocumentsTest, AnEmptyFolderShowsTheHint) {
    // The folder is not really empty: a dot file is present, and the hint must still appear
    // because nothing can be listed.
    write_file(docs / ".only-hidden", "x");
    start();
    choose_open();
    QQuickItem* hint = item("no_files_label");
    ASSERT_NE(hint, nullptr);
    EXPECT_EQ(hint->property("text").toString(), "No files found");
    EXPECT_FALSE(shown("file_row_box"));
    QRectF box = rect_of("no_files_box");
    QRectF frame = rect_of("open_dialog_list_frame");
    // The hint sits where the first row would, inside the same margin of 4.
    EXPECT_EQ(box.topLeft(), frame.topLeft() + QPointF(4, 4));
    EXPECT_EQ(box.height(), 60);
}

TEST_F(DocumentsTest, FailedOpensLeaveTheDocumentAndSayWhy) {
    // The last byte is an accented letter in Latin-1. In UTF-8 it opens a three-byte sequence that
    // never continues, so the file is refused rather than loaded with damage.
    write_file(docs / "latin1.txt", "caf\xE9");
    start();
    type("unsaved work");
    const std::pair<std::string, std::string> cases[] = {
        {"latin1.txt", "Could not open \"latin1.txt\": it is not valid UTF-8 text"},
        {"gone.txt", "Could not open \"gone.txt\": No such file or directory"},
        {"../x.txt", "Could not open \"../x.txt\": \"..\" is not allowed in a file name"},
    };
    // Each failed open must keep the unsaved text and its modified mark, so the document has to be
    // replaced only after the file has been read and checked.
    for (const auto& [name, message] : cases) {
        app->open_file(name);
        EXPECT_EQ(app->window().status_message(), message);
        EXPECT_EQ(app->window().document_text(), "unsaved work");
        EXPECT_TRUE(app->window().is_modified());
    }
}

TEST_F(DocumentsTest, NewDiscardsTheDocumentAndLeavesTheFile) {
    write_file(docs / "keep.txt", "on disk");
    start();
    app->open_file("keep.txt");
    type(" edited");
    // The edit is dropped without a question; the checks follow directly on the menu click.
    choose_new();
    EditorWindow& w = app->window();
    EXPECT_EQ(w.document_text(), "");
    EXPECT_EQ(w.file_name(), "");
    EXPECT_FALSE(w.is_modified());
    EXPECT_EQ(w.char_count(), 0);
    // An empty document counts as one line but no characters.
    EXPECT_EQ(w.line_count(), 1);
    EXPECT_FALSE(app->state().file_name);
    EXPECT_EQ(read_file(docs / "keep.txt"), "on disk");
}

}  // namespace
}  // namespace scribepad
