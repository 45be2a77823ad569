/*
 * Connects the application to its QML window. create() loads the root with this object as its face
 * and finds the document input; after that, values flow to the window through assign(), which
 * stores them and emits the change signal, and the window's calls flow back through fire() to the
 * handlers installed with on(). The document takes its own path: follow_document_change() applies
 * each reported change to a UTF-8 copy in edited_, and text_edited() hands that copy on. The root
 * and the input are held weakly, as the toolkit may destroy them before this object.
 */
#include "editor_window.hpp"

#include <QtCore/QUrl>
#include <QtCore/QVariant>
#include <QtCore/QVariantMap>
#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickTextDocument>
#include <QtQuick/QQuickWindow>

#include <exception>
#include <utility>

#include "platform/guest_window.hpp"
#include "zorvan/common/logging.hpp"

// Generated with the Scribepad module, in an object file of its own.
void qml_register_types_Scribepad();

namespace scribepad {
namespace {

// Lies under the import path that create() adds, so moving the module means changing both.
constexpr const char* kWindowUrl = "qrc:/qt/qml/Scribepad/ui/TextEditorWindow.qml";

// The static is filled on the first call, not during program start-up, and later calls return the
// same logger.
const std::shared_ptr<spdlog::logger>& logger() {
    static auto log = zorvan::log::get("scribepad::editor_window");
    return log;
}

// As the callbacks were named in the window's signals, for the log.
constexpr const char* kCallbackNames[] = {
    "new_file()",       "list_files()",          "open_file(QString)",
    "save_file()",      "save_file_as(QString)", "text_edited()",
    "ai_rewrite()",     "ai_improve()",          "ai_make_formal()",
    "ai_make_casual()", "ai_expand()",           "ai_condense()",
    "ai_continue()",    "accept_suggestion()",   "discard_suggestion()",
};
// Catches a callback added without a name, but not two names in the wrong order. It relies on
// DiscardSuggestion staying the last enumerator: its value 14 plus 1 matches the 15 names.
static_assert(std::size(kCallbackNames) ==
              static_cast<std::size_t>(Callback::DiscardSuggestion) + 1);

// The index into both handlers_ and kCallbackNames. The enumerators count up from 0 without gaps,
// so SaveFileAs gives 4, the entry "save_file_as(QString)".
std::size_t slot_of(Callback callback) {
    return static_cast<std::size_t>(callback);
}

QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

// Passing the size keeps null characters inside the text, where a plain C string would end at the
// first one.
std::string utf8(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// Null when the input has no textDocument property of this type; callers then fall back on the
// input's plain text property.
QTextDocument* text_document_of(QQuickItem* input) {
    auto* document = input->property("textDocument").value<QQuickTextDocument*>();
    return document != nullptr ? document->textDocument() : nullptr;
}

// The document input's text with every character kept. The input's own text property
// turns no-break spaces into spaces and line separators into line feeds; the raw text
// has only its paragraph separators to turn back into line feeds.
QString raw_document_text(QQuickItem* input) {
    QTextDocument* document = text_document_of(input);
    if (document == nullptr) return input->property("text").toString();
    QString raw = document->toRawText();
    raw.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    return raw;
}

// Only logs a failure. What the handler changed before it threw stays changed, and the window
// carries on as if the call had returned.
template <typename F>
void guarded(Callback callback, F&& run) {
    try {
        run();
    } catch (const std::exception& e) {
        logger()->error("Handler of {} failed: {}", kCallbackNames[slot_of(callback)], e.what());
    } catch (...) {
        logger()->error("Handler of {} failed", kCallbackNames[slot_of(callback)]);
    }
}

}  // namespace

// The suggested name is set directly, without a change signal, as nothing can be bound to the
// object yet.
EditorWindow::EditorWindow() : save_as_name_(QStringLiteral("document.txt")) {}

EditorWindow::~EditorWindow() = default;

zorvan::Result<std::unique_ptr<EditorWindow>, std::string> EditorWindow::create(
    zorvan::framework::GuestWindow& window) {
    // Naming the module's registration keeps its object file, and with it the
    // registration of this type, in the program.
    void (*volatile registration)() = &qml_register_types_Scribepad;
    (void)registration;
    // The window's own module lives in the program's resources; Qt 6.4 does not search
    // there by default.
    window.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));

    // The root gets a plain pointer and ownership stays here, so the face has to outlive the root.
    // EditorApp declares window_ before guest_window_ for this reason: members are destroyed in
    // reverse, the window content first.
    std::unique_ptr<EditorWindow> face(new EditorWindow());
    // The root requires its face: a root without one, or one by another name, fails to load.
    auto loaded = window.load(QUrl(QString::fromLatin1(kWindowUrl)),
                              {{QStringLiteral("face"), QVariant::fromValue(face.get())}});
    if (!loaded) return zorvan::unexpected(std::move(loaded).error());
    QQuickItem* root = *loaded;
    // Searches the whole tree below the root by objectName, so the name in the QML must match this
    // string.
    face->document_input_ = root->findChild<QQuickItem*>(QStringLiteral("document_input"));
    if (!face->document_input_)
        return zorvan::unexpected(std::string("The window has no document input"));
    face->root_ = root;
    face->window_ = window.quick_window();
    // Until this is set, gone() is false even though root_ is null, so values the window writes
    // while it is loading are kept and not dropped.
    face->loaded_ = true;
    // contentsChange reports only differences, so the copy must equal the document before the
    // first one arrives.
    face->edited_.assign(utf8(raw_document_text(face->document_input_)));
    face->text_document_ = text_document_of(face->document_input_);
    if (face->text_document_) {
        // With the face as context object, Qt drops the connection when the face is destroyed, so
        // the captured pointer is not used after that.
        QObject::connect(face->text_document_, &QTextDocument::contentsChange, face.get(),
                         [f = face.get()](int position, int removed, int added) {
                             f->follow_document_change(position, removed, added);
                         });
    }
    return face;
}

// Returning early on an equal value also ends the round trip of two-way bindings: a value that the
// window sends back unchanged emits nothing.
template <typename T>
void EditorWindow::assign(T& field, T value, void (EditorWindow::*changed)()) {
    if (gone() || field == value) return;
    // Stored before the signal goes out, because bindings read the property again while it is
    // being emitted.
    field = std::move(value);
    Q_EMIT(this->*changed)();
}

// The two forms are kept in separate slots. A plain handler installed for OpenFile would not run,
// since open_file() looks only at with_text.
void EditorWindow::on(Callback callback, std::function<void()> handler) {
    handlers_[slot_of(callback)].plain = std::move(handler);
}

void EditorWindow::on(Callback callback, std::function<void(std::string)> handler) {
    handlers_[slot_of(callback)].with_text = std::move(handler);
}

void EditorWindow::fire(Callback callback) {
    guarded(callback, [&] {
        // A callback with no handler, or with an empty function installed, is ignored.
        if (auto& handler = handlers_[slot_of(callback)].plain) handler();
    });
}

void EditorWindow::fire(Callback callback, const QString& text) {
    guarded(callback, [&] {
        if (auto& handler = handlers_[slot_of(callback)].with_text) handler(utf8(text));
    });
}

void EditorWindow::fire(Callback callback, std::string text) {
    guarded(callback, [&] {
        if (auto& handler = handlers_[slot_of(callback)].with_text) handler(std::move(text));
    });
}

// Qt calls this after the change, with positions in UTF-16 units. Typing x between a and b gives
// position 1, removed 0, added 1; the document now counts 4 characters with its last separator, so
// size is 3 and end is 2, and only "x" is put into edited_.
void EditorWindow::follow_document_change(int position, int removed, int added) {
    QTextDocument* document = text_document_;
    if (document == nullptr || !document_input_) return;
    // The document's last paragraph separator is not part of its text.
    const int size = document->characterCount() - 1;
    const int end = position + added;
    // A change that takes in that separator, or splits or joins a surrogate pair at
    // either end, is read again as a whole; a typed key never does.
    bool whole = position < 0 || removed < 0 || added < 0 || end > size;
    if (!whole) {
        // Half a surrogate pair has no UTF-8 form of its own. If a pair sits at 4 and 5 and a
        // change starts at 5, the character at 4 is a high surrogate and the piece cannot be
        // converted alone.
        whole = (position > 0 && document->characterAt(position - 1).isHighSurrogate()) ||
                (end < size && document->characterAt(end).isLowSurrogate()) ||
                (added > 0 && (document->characterAt(position).isLowSurrogate() ||
                               document->characterAt(end - 1).isHighSurrogate()));
    }
    if (!whole) {
        QString piece;
        if (added > 0) {
            QTextCursor cursor(document);
            cursor.setPosition(position);
            cursor.setPosition(end, QTextCursor::KeepAnchor);
            piece = cursor.selectedText();
            // Swaps one character for one, so the piece's size can still be compared with added.
            piece.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
        }
        // The size is tested first, so a piece that does not match the reported change never
        // reaches edited_. A replace() that returns false also leads to the full read below.
        whole = piece.size() != added ||
                !edited_.replace(static_cast<std::size_t>(position),
                                 static_cast<std::size_t>(removed), utf8(piece));
    }
    // Converts the whole document, which costs more but does not depend on what edited_ held
    // before.
    if (whole) edited_.assign(utf8(raw_document_text(document_input_)));
}

bool EditorWindow::exists() const {
    return !root_.isNull();
}

void EditorWindow::show() {
    if (!root_) return;
    // The root is an item inside the window, so its title has to be handed to the window
    // explicitly.
    if (window_) window_->setTitle(root_->property("title").toString());
    root_->setVisible(true);
}

void EditorWindow::set_document_text(const std::string& text) {
    if (!root_) return;
    // Emitted even when the text is the same as before, unlike the properties that go through
    // assign().
    Q_EMIT document_replaced(qt(text));
}
void EditorWindow::append_document_text(const std::string& text) {
    if (!root_ || !document_input_) return;
    // Without a document there is no cursor to insert with, so the whole text is replaced by
    // itself plus the addition.
    if (!text_document_) {
        Q_EMIT document_replaced(qt(document_text() + text));
        return;
    }
    // Has to stay set until the edit block has ended, because the document reports the change by
    // then at the latest. Cleared earlier, the addition could be taken for typing.
    root_->setProperty("applying_document_text", true);
    QTextCursor cursor(text_document_);
    cursor.movePosition(QTextCursor::End);
    // In an edit block, what was typed just before does not merge into this undo step.
    cursor.beginEditBlock();
    cursor.insertText(qt(text));
    cursor.endEditBlock();
    root_->setProperty("applying_document_text", false);
    // Read after the insertion, so the length includes the added text.
    document_input_->setProperty("cursorPosition", document_input_->property("length"));
}
// Converts the whole document on every call, while edited_text_counts() uses the copy that is
// already kept.
std::string EditorWindow::document_text() const {
    if (!root_ || !document_input_) return {};
    return utf8(raw_document_text(document_input_));
}

void EditorWindow::set_file_name(const std::string& name) {
    assign(file_name_, qt(name), &EditorWindow::file_name_changed);
}
std::string EditorWindow::file_name() const {
    return root_ ? file_name_.toStdString() : std::string();
}
// Returns the field without testing root_, so bindings can read it while the root is still being
// created.
QString EditorWindow::file_name_value() const {
    return file_name_;
}

void EditorWindow::set_is_modified(bool modified) {
    assign(is_modified_, modified, &EditorWindow::is_modified_changed);
}
bool EditorWindow::is_modified() const {
    return root_ && is_modified_;
}

void EditorWindow::set_char_count(std::int32_t count) {
    // assign() deduces one type from both the field and the value, so the count has to be exactly
    // the field's int.
    assign(char_count_, int{count}, &EditorWindow::char_count_changed);
}
std::int32_t EditorWindow::char_count() const {
    return root_ ? char_count_ : 0;
}

void EditorWindow::set_line_count(std::int32_t count) {
    assign(line_count_, int{count}, &EditorWindow::line_count_changed);
}
std::int32_t EditorWindow::line_count() const {
    // An empty document still has one line, so the default is 1 and not 0.
    return root_ ? line_count_ : 1;
}

void EditorWindow::set_ai_busy(bool busy) {
    assign(ai_busy_, busy, &EditorWindow::ai_busy_changed);
}
bool EditorWindow::ai_busy() const {
    return root_ && ai_busy_;
}

void EditorWindow::set_ai_result(const std::string& text) {
    assign(ai_result_, qt(text), &EditorWindow::ai_result_changed);
}
std::string EditorWindow::ai_result() const {
    return root_ ? ai_result_.toStdString() : std::string();
}
QString EditorWindow::ai_result_value() const {
    return ai_result_;
}

void EditorWindow::set_ai_result_acceptable(bool acceptable) {
    assign(ai_result_acceptable_, acceptable, &EditorWindow::ai_result_acceptable_changed);
}
bool EditorWindow::ai_result_acceptable() const {
    return root_ && ai_result_acceptable_;
}

void EditorWindow::set_show_ai_result(bool show) {
    assign(show_ai_result_, show, &EditorWindow::show_ai_result_changed);
}
bool EditorWindow::show_ai_result() const {
    return root_ && show_ai_result_;
}

void EditorWindow::set_files(const std::vector<FileEntry>& files) {
    // Tested here because this setter bypasses assign(), which would emit nothing for an equal
    // list.
    if (gone()) return;
    QVariantList rows;
    rows.reserve(static_cast<qsizetype>(files.size()));
    for (const FileEntry& entry : files) {
        // files() reads the rows back by these same keys, so they must be changed together.
        rows.append(QVariantMap{{QStringLiteral("name"), qt(entry.name)},
                                {QStringLiteral("is_dir"), entry.is_dir}});
    }
    // A fresh list every time, as the open dialog rebuilds its rows from it.
    files_ = std::move(rows);
    Q_EMIT files_changed();
}
std::vector<FileEntry> EditorWindow::files() const {
    std::vector<FileEntry> out;
    if (!root_) return out;
    for (const QVariant& row : files_) {
        const QVariantMap fields = row.toMap();
        out.push_back({fields.value(QStringLiteral("name")).toString().toStdString(),
                       fields.value(QStringLiteral("is_dir")).toBool()});
    }
    return out;
}
QVariantList EditorWindow::files_value() const {
    return files_;
}

void EditorWindow::set_selected_file_index(std::int32_t index) {
    assign(selected_file_index_, int{index}, &EditorWindow::selected_file_index_changed);
}
std::int32_t EditorWindow::selected_file_index() const {
    // 0 is a valid first row, so -1 stands for no selection.
    return root_ ? selected_file_index_ : -1;
}

void EditorWindow::set_save_as_name(const std::string& name) {
    set_save_as_name_value(qt(name));
}
std::string EditorWindow::save_as_name() const {
    return root_ ? save_as_name_.toStdString() : std::string();
}
QString EditorWindow::save_as_name_value() const {
    return save_as_name_;
}
// Shared by the application's setter and the window's own writes, so both get the same equality
// test and signal.
void EditorWindow::set_save_as_name_value(const QString& name) {
    assign(save_as_name_, name, &EditorWindow::save_as_name_changed);
}

void EditorWindow::set_show_save_dialog(bool show) {
    assign(show_save_dialog_, show, &EditorWindow::show_save_dialog_changed);
}
bool EditorWindow::show_save_dialog() const {
    return root_ && show_save_dialog_;
}

void EditorWindow::set_show_open_dialog(bool show) {
    assign(show_open_dialog_, show, &EditorWindow::show_open_dialog_changed);
}
bool EditorWindow::show_open_dialog() const {
    return root_ && show_open_dialog_;
}

void EditorWindow::set_file_menu_open(bool open) {
    assign(file_menu_open_, open, &EditorWindow::file_menu_open_changed);
}
bool EditorWindow::file_menu_open() const {
    return root_ && file_menu_open_;
}

void EditorWindow::set_ai_menu_open(bool open) {
    assign(ai_menu_open_, open, &EditorWindow::ai_menu_open_changed);
}
bool EditorWindow::ai_menu_open() const {
    return root_ && ai_menu_open_;
}

void EditorWindow::set_ui_scale(float scale) {
    // Widening is exact but not decimal: 1.25f equals 1.25, while 1.1f becomes about 1.10000002
    // and counts as a change from a 1.1 written by the window.
    set_ui_scale_value(static_cast<double>(scale));
}
float EditorWindow::ui_scale() const {
    return root_ ? static_cast<float>(ui_scale_) : 1.0f;
}
double EditorWindow::ui_scale_value() const {
    return ui_scale_;
}
void EditorWindow::set_ui_scale_value(double scale) {
    assign(ui_scale_, scale, &EditorWindow::ui_scale_changed);
}

void EditorWindow::set_status_message(const std::string& text) {
    assign(status_message_, qt(text), &EditorWindow::status_message_changed);
}
std::string EditorWindow::status_message() const {
    return root_ ? status_message_.toStdString() : std::string();
}
QString EditorWindow::status_message_value() const {
    return status_message_;
}

void EditorWindow::set_light_theme(bool light) {
    assign(light_theme_, light, &EditorWindow::light_theme_changed);
}
bool EditorWindow::light_theme() const {
    return root_ && light_theme_;
}

QQuickItem* EditorWindow::root() const {
    return root_.data();
}

void EditorWindow::new_file() {
    fire(Callback::NewFile);
}
void EditorWindow::list_files() {
    fire(Callback::ListFiles);
}
void EditorWindow::open_file(const QString& name) {
    fire(Callback::OpenFile, name);
}
void EditorWindow::save_file() {
    fire(Callback::SaveFile);
}
void EditorWindow::save_file_as(const QString& name) {
    fire(Callback::SaveFileAs, name);
}
void EditorWindow::text_edited() {
    // An edit of the document hands on the document exactly as it is.
    if (!document_input_) return;
    // Without a document to follow, the input is read again.
    if (!text_document_) edited_.assign(utf8(raw_document_text(document_input_)));
    // Passes a copy, since the handler owns its string and edited_ must stay whole for the next
    // change to be applied to it.
    fire(Callback::TextEdited, std::string(edited_.text()));
}
// This and the other AI calls pass on only which action was chosen, not the document's text.
void EditorWindow::ai_rewrite() {
    fire(Callback::AiRewrite);
}
void EditorWindow::ai_improve() {
    fire(Callback::AiImprove);
}
void EditorWindow::ai_make_formal() {
    fire(Callback::AiMakeFormal);
}
void EditorWindow::ai_make_casual() {
    fire(Callback::AiMakeCasual);
}
void EditorWindow::ai_expand() {
    fire(Callback::AiExpand);
}
void EditorWindow::ai_condense() {
    fire(Callback::AiCondense);
}
void EditorWindow::ai_continue() {
    fire(Callback::AiContinue);
}
// Leaves the panel's fields as they are, here and in discard_suggestion(); clearing or hiding the
// suggestion is up to the handler.
void EditorWindow::accept_suggestion() {
    fire(Callback::AcceptSuggestion);
}
void EditorWindow::discard_suggestion() {
    fire(Callback::DiscardSuggestion);
}

}  // namespace scribepad
