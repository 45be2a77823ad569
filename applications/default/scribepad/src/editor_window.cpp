#include "editor_window.hpp"

#include <QtQml/qqml.h>
#include <QtCore/QMetaMethod>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QStringEncoder>
#include <QtCore/QUrl>
#include <QtCore/QVariant>
#include <QtGui/QTextDocument>
#include <QtQml/QJSValue>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExpression>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickTextDocument>
#include <QtQuick/QQuickWindow>

#include <array>
#include <exception>

#include "platform/guest_window.hpp"
#include "zorvan/common/logging.hpp"

namespace scribepad {
namespace {

constexpr const char* kWindowUrl = "qrc:/qt/qml/Scribepad/ui/TextEditorWindow.qml";

const std::shared_ptr<spdlog::logger>& logger() {
    static auto log = zorvan::log::get("scribepad::editor_window");
    return log;
}

struct CallbackSignal {
    Callback callback;
    const char* signature;  // as the meta-object names the root's signal
    bool has_argument;
};

constexpr std::array<CallbackSignal, 15> kCallbackSignals = {{
    {Callback::NewFile, "new_file()", false},
    {Callback::ListFiles, "list_files()", false},
    {Callback::OpenFile, "open_file(QString)", true},
    {Callback::SaveFile, "save_file()", false},
    {Callback::SaveFileAs, "save_file_as(QString)", true},
    {Callback::TextEdited, "text_edited(QString)", true},
    {Callback::AiRewrite, "ai_rewrite()", false},
    {Callback::AiImprove, "ai_improve()", false},
    {Callback::AiMakeFormal, "ai_make_formal()", false},
    {Callback::AiMakeCasual, "ai_make_casual()", false},
    {Callback::AiExpand, "ai_expand()", false},
    {Callback::AiCondense, "ai_condense()", false},
    {Callback::AiContinue, "ai_continue()", false},
    {Callback::AcceptSuggestion, "accept_suggestion()", false},
    {Callback::DiscardSuggestion, "discard_suggestion()", false},
}};

std::size_t slot_of(Callback callback) {
    return static_cast<std::size_t>(callback);
}

QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

// UTF-8 in one pass straight into the string: documents can be megabytes long and
// are converted on every edit.
std::string utf8(const QString& text) {
    QStringEncoder encoder(QStringEncoder::Utf8);
    std::string out(static_cast<std::size_t>(encoder.requiredSpace(text.size())), '\0');
    char* end = encoder.appendToBuffer(out.data(), text);
    out.resize(static_cast<std::size_t>(end - out.data()));
    return out;
}

// The document input's text with every character kept. The input's own text property
// turns no-break spaces into spaces and line separators into line feeds; the raw text
// has only its paragraph separators to turn back into line feeds.
QString raw_document_text(QQuickItem* input) {
    auto* document = input->property("textDocument").value<QQuickTextDocument*>();
    if (document == nullptr || document->textDocument() == nullptr) {
        return input->property("text").toString();
    }
    QString raw = document->textDocument()->toRawText();
    raw.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    return raw;
}

// Runs the handler of one callback. Handlers run inside the toolkit's dispatch of a
// click or an edit, so nothing they throw may travel on into the toolkit.
class CallbackReceiver final : public QObject {
    Q_OBJECT
  public:
    explicit CallbackReceiver(const char* name) : name_(name) {}

    std::function<void()> plain;
    std::function<void(std::string)> with_text;
    // Set for the edit callback, whose text is read from the input itself.
    QPointer<QQuickItem> document_input;

  public slots:
    void fire() {
        guarded([this] {
            if (plain) plain();
        });
    }
    void fire_text(const QString& text) {
        guarded([&] {
            if (!with_text) return;
            // An edit of the document hands on the document exactly as it is.
            with_text(utf8(document_input ? raw_document_text(document_input) : text));
        });
    }

  private:
    template <typename F>
    void guarded(F&& run) {
        try {
            run();
        } catch (const std::exception& e) {
            logger()->error("Handler of {} failed: {}", name_, e.what());
        } catch (...) {
            logger()->error("Handler of {} failed", name_);
        }
    }
    const char* name_;
};

}  // namespace

struct EditorWindow::Impl {
    QPointer<QQuickItem> root;
    QPointer<QQuickItem> document_input;
    QPointer<QObject> theme;
    QPointer<QQuickWindow> window;
    std::array<std::unique_ptr<CallbackReceiver>, kCallbackSignals.size()> receivers;

    void set(const char* name, const QVariant& value) const {
        if (!root) return;
        if (!root->setProperty(name, value)) logger()->error("The window has no property {}", name);
    }
    QVariant get(const char* name) const { return root ? root->property(name) : QVariant(); }
};

EditorWindow::EditorWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EditorWindow::EditorWindow(EditorWindow&&) noexcept = default;
EditorWindow& EditorWindow::operator=(EditorWindow&&) noexcept = default;
EditorWindow::~EditorWindow() = default;

zorvan::Result<EditorWindow, std::string> EditorWindow::create(
    zorvan::framework::GuestWindow& window) {
    // The window's own module lives in the program's resources; Qt 6.4 does not search
    // there by default.
    window.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
    auto loaded = window.load(QUrl(QString::fromLatin1(kWindowUrl)));
    if (!loaded) return zorvan::unexpected(std::move(loaded).error());
    auto impl = std::make_unique<Impl>();
    impl->root = *loaded;
    impl->window = window.quick_window();

    // The theme record is the module's QML singleton, reached the way the window's own
    // elements reach it.
    QQmlExpression theme_lookup(qmlContext(*loaded), *loaded, QStringLiteral("EditorTheme"));
    impl->theme = qvariant_cast<QObject*>(theme_lookup.evaluate());
    if (!impl->theme)
        return zorvan::unexpected(std::string("The window's theme record is missing"));

    QQuickItem* root = impl->root.data();
    impl->document_input = root->findChild<QQuickItem*>(QStringLiteral("document_input"));
    if (!impl->document_input)
        return zorvan::unexpected(std::string("The window has no document input"));
    const QMetaObject* root_meta = root->metaObject();
    for (const CallbackSignal& entry : kCallbackSignals) {
        auto receiver = std::make_unique<CallbackReceiver>(entry.signature);
        if (entry.callback == Callback::TextEdited) receiver->document_input = impl->document_input;
        const int signal_index = root_meta->indexOfSignal(entry.signature);
        const QMetaObject* receiver_meta = receiver->metaObject();
        const int slot_index =
            receiver_meta->indexOfSlot(entry.has_argument ? "fire_text(QString)" : "fire()");
        if (signal_index < 0 || slot_index < 0 ||
            !QObject::connect(root, root_meta->method(signal_index), receiver.get(),
                              receiver_meta->method(slot_index))) {
            return zorvan::unexpected(std::string("The window has no callback ") + entry.signature);
        }
        impl->receivers[slot_of(entry.callback)] = std::move(receiver);
    }
    return EditorWindow(std::move(impl));
}

void EditorWindow::on(Callback callback, std::function<void()> handler) {
    impl_->receivers[slot_of(callback)]->plain = std::move(handler);
}

void EditorWindow::on(Callback callback, std::function<void(std::string)> handler) {
    impl_->receivers[slot_of(callback)]->with_text = std::move(handler);
}

bool EditorWindow::exists() const {
    return !impl_->root.isNull();
}

void EditorWindow::show() {
    if (!impl_->root) return;
    if (impl_->window) impl_->window->setTitle(impl_->root->property("title").toString());
    impl_->root->setVisible(true);
}

void EditorWindow::set_document_text(const std::string& text) {
    if (!impl_->root) return;
    QMetaObject::invokeMethod(impl_->root.data(), "apply_document_text",
                              Q_ARG(QVariant, QVariant(qt(text))));
}
std::string EditorWindow::document_text() const {
    if (!impl_->root || !impl_->document_input) return {};
    return utf8(raw_document_text(impl_->document_input));
}

void EditorWindow::set_file_name(const std::string& name) {
    impl_->set("file_name", qt(name));
}
std::string EditorWindow::file_name() const {
    return impl_->get("file_name").toString().toStdString();
}
void EditorWindow::set_is_modified(bool modified) {
    impl_->set("is_modified", modified);
}
bool EditorWindow::is_modified() const {
    return impl_->get("is_modified").toBool();
}
void EditorWindow::set_char_count(std::int32_t count) {
    impl_->set("char_count", count);
}
std::int32_t EditorWindow::char_count() const {
    return impl_->get("char_count").toInt();
}
void EditorWindow::set_line_count(std::int32_t count) {
    impl_->set("line_count", count);
}
std::int32_t EditorWindow::line_count() const {
    return impl_->root ? impl_->get("line_count").toInt() : 1;
}
void EditorWindow::set_ai_busy(bool busy) {
    impl_->set("ai_busy", busy);
}
bool EditorWindow::ai_busy() const {
    return impl_->get("ai_busy").toBool();
}
void EditorWindow::set_ai_result(const std::string& text) {
    impl_->set("ai_result", qt(text));
}
std::string EditorWindow::ai_result() const {
    return impl_->get("ai_result").toString().toStdString();
}
void EditorWindow::set_ai_result_acceptable(bool acceptable) {
    impl_->set("ai_result_acceptable", acceptable);
}
bool EditorWindow::ai_result_acceptable() const {
    return impl_->get("ai_result_acceptable").toBool();
}
void EditorWindow::set_show_ai_result(bool show) {
    impl_->set("show_ai_result", show);
}
bool EditorWindow::show_ai_result() const {
    return impl_->get("show_ai_result").toBool();
}

void EditorWindow::set_files(const std::vector<FileEntry>& files) {
    QVariantList rows;
    rows.reserve(static_cast<qsizetype>(files.size()));
    for (const FileEntry& entry : files) {
        rows.append(QVariantMap{{QStringLiteral("name"), qt(entry.name)},
                                {QStringLiteral("is_dir"), entry.is_dir}});
    }
    impl_->set("files", rows);
}

std::vector<FileEntry> EditorWindow::files() const {
    QVariant value = impl_->get("files");
    if (value.canConvert<QJSValue>()) value = value.value<QJSValue>().toVariant();
    std::vector<FileEntry> out;
    for (const QVariant& row : value.toList()) {
        const QVariantMap fields = row.toMap();
        out.push_back({fields.value(QStringLiteral("name")).toString().toStdString(),
                       fields.value(QStringLiteral("is_dir")).toBool()});
    }
    return out;
}

void EditorWindow::set_selected_file_index(std::int32_t index) {
    impl_->set("selected_file_index", index);
}
std::int32_t EditorWindow::selected_file_index() const {
    return impl_->root ? impl_->get("selected_file_index").toInt() : -1;
}
void EditorWindow::set_save_as_name(const std::string& name) {
    impl_->set("save_as_name", qt(name));
}
std::string EditorWindow::save_as_name() const {
    return impl_->get("save_as_name").toString().toStdString();
}
void EditorWindow::set_show_save_dialog(bool show) {
    impl_->set("show_save_dialog", show);
}
bool EditorWindow::show_save_dialog() const {
    return impl_->get("show_save_dialog").toBool();
}
void EditorWindow::set_show_open_dialog(bool show) {
    impl_->set("show_open_dialog", show);
}
bool EditorWindow::show_open_dialog() const {
    return impl_->get("show_open_dialog").toBool();
}
void EditorWindow::set_file_menu_open(bool open) {
    impl_->set("file_menu_open", open);
}
bool EditorWindow::file_menu_open() const {
    return impl_->get("file_menu_open").toBool();
}
void EditorWindow::set_ai_menu_open(bool open) {
    impl_->set("ai_menu_open", open);
}
bool EditorWindow::ai_menu_open() const {
    return impl_->get("ai_menu_open").toBool();
}
void EditorWindow::set_ui_scale(float scale) {
    impl_->set("ui_scale", static_cast<double>(scale));
}
float EditorWindow::ui_scale() const {
    return impl_->root ? impl_->get("ui_scale").toFloat() : 1.0f;
}
void EditorWindow::set_status_message(const std::string& text) {
    impl_->set("status_message", qt(text));
}
std::string EditorWindow::status_message() const {
    return impl_->get("status_message").toString().toStdString();
}

void EditorWindow::set_light_theme(bool light) {
    if (impl_->theme) impl_->theme->setProperty("light_theme", light);
}
bool EditorWindow::light_theme() const {
    return impl_->theme && impl_->theme->property("light_theme").toBool();
}

QQuickItem* EditorWindow::root() const {
    return impl_->root.data();
}

}  // namespace scribepad

#include "editor_window.moc"
