#pragma once
// The editor's window as the application sees it: one typed object that the window's
// root requires at creation, binds its public properties to and hands its callbacks.
// A misspelt name fails here at build time and in the window's QML at its compile.
// It holds the root weakly: once the window is gone every write does nothing and every
// read gives the property's default.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QVariantList>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "document_files.hpp"
#include "document_text.hpp"
#include "zorvan/common/result.hpp"

namespace zorvan::framework {
class GuestWindow;
}

class QQuickItem;
class QQuickWindow;
class QTextDocument;

namespace scribepad {

enum class Callback {
    NewFile,
    ListFiles,
    OpenFile,
    SaveFile,
    SaveFileAs,
    TextEdited,
    AiRewrite,
    AiImprove,
    AiMakeFormal,
    AiMakeCasual,
    AiExpand,
    AiCondense,
    AiContinue,
    AcceptSuggestion,
    DiscardSuggestion,
};

class EditorWindow final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application owns the editor window's face.")

    // Shown by the window; only the application writes them.
    Q_PROPERTY(QString file_name READ file_name_value NOTIFY file_name_changed FINAL)
    Q_PROPERTY(int char_count READ char_count NOTIFY char_count_changed FINAL)
    Q_PROPERTY(int line_count READ line_count NOTIFY line_count_changed FINAL)
    Q_PROPERTY(bool ai_busy READ ai_busy NOTIFY ai_busy_changed FINAL)
    Q_PROPERTY(QString ai_result READ ai_result_value NOTIFY ai_result_changed FINAL)
    Q_PROPERTY(bool ai_result_acceptable READ ai_result_acceptable NOTIFY
                   ai_result_acceptable_changed FINAL)
    Q_PROPERTY(QVariantList files READ files_value NOTIFY files_changed FINAL)
    Q_PROPERTY(QString status_message READ status_message_value NOTIFY status_message_changed FINAL)
    // EditorTheme.light_theme follows it.
    Q_PROPERTY(bool light_theme READ light_theme NOTIFY light_theme_changed FINAL)
    // Written by the window too: the user's clicks and typing.
    Q_PROPERTY(
        bool is_modified READ is_modified WRITE set_is_modified NOTIFY is_modified_changed FINAL)
    Q_PROPERTY(bool show_ai_result READ show_ai_result WRITE set_show_ai_result NOTIFY
                   show_ai_result_changed FINAL)
    Q_PROPERTY(int selected_file_index READ selected_file_index WRITE set_selected_file_index NOTIFY
                   selected_file_index_changed FINAL)
    Q_PROPERTY(QString save_as_name READ save_as_name_value WRITE set_save_as_name_value NOTIFY
                   save_as_name_changed FINAL)
    Q_PROPERTY(bool show_save_dialog READ show_save_dialog WRITE set_show_save_dialog NOTIFY
                   show_save_dialog_changed FINAL)
    Q_PROPERTY(bool show_open_dialog READ show_open_dialog WRITE set_show_open_dialog NOTIFY
                   show_open_dialog_changed FINAL)
    Q_PROPERTY(bool file_menu_open READ file_menu_open WRITE set_file_menu_open NOTIFY
                   file_menu_open_changed FINAL)
    Q_PROPERTY(bool ai_menu_open READ ai_menu_open WRITE set_ai_menu_open NOTIFY
                   ai_menu_open_changed FINAL)
    // The root's own ui_scale, which the guest window keeps, and this follow each other.
    Q_PROPERTY(
        double ui_scale READ ui_scale_value WRITE set_ui_scale_value NOTIFY ui_scale_changed FINAL)

  public:
    // Loads the window component into the guest window with this face; the toolkit's
    // error text on failure.
    static zorvan::Result<std::unique_ptr<EditorWindow>, std::string> create(
        zorvan::framework::GuestWindow& window);

    ~EditorWindow() override;

    // Installs the handler of a callback, replacing an earlier one. Callbacks with an
    // argument (OpenFile, SaveFileAs, TextEdited) take the string form; the handler owns
    // the string it is given.
    void on(Callback callback, std::function<void()> handler);
    void on(Callback callback, std::function<void(std::string)> handler);

    bool exists() const;
    void show();

    // Replaces the document without counting as an edit of the user.
    void set_document_text(const std::string& text);
    // Adds to the document's end without counting as an edit of the user, as one undo
    // step of its own; the caret goes to the new end.
    void append_document_text(const std::string& text);
    // Read from the document input itself.
    std::string document_text() const;
    // The counts of the text the last edit handed on, kept up to date edit by edit.
    TextCounts edited_text_counts() const { return edited_.counts(); }
    void set_file_name(const std::string& name);
    std::string file_name() const;
    void set_is_modified(bool modified);
    bool is_modified() const;
    void set_char_count(std::int32_t count);
    std::int32_t char_count() const;
    void set_line_count(std::int32_t count);
    std::int32_t line_count() const;
    void set_ai_busy(bool busy);
    bool ai_busy() const;
    void set_ai_result(const std::string& text);
    std::string ai_result() const;
    void set_ai_result_acceptable(bool acceptable);
    bool ai_result_acceptable() const;
    void set_show_ai_result(bool show);
    bool show_ai_result() const;
    void set_files(const std::vector<FileEntry>& files);
    std::vector<FileEntry> files() const;
    void set_selected_file_index(std::int32_t index);
    std::int32_t selected_file_index() const;
    void set_save_as_name(const std::string& name);
    std::string save_as_name() const;
    void set_show_save_dialog(bool show);
    bool show_save_dialog() const;
    void set_show_open_dialog(bool show);
    bool show_open_dialog() const;
    void set_file_menu_open(bool open);
    bool file_menu_open() const;
    void set_ai_menu_open(bool open);
    bool ai_menu_open() const;
    void set_ui_scale(float scale);
    float ui_scale() const;
    void set_status_message(const std::string& text);
    std::string status_message() const;

    // EditorTheme.light_theme, shared by the whole window.
    void set_light_theme(bool light);
    bool light_theme() const;

    // The root item, for tests that look at the element tree.
    QQuickItem* root() const;

    // The window's callbacks, forwarded by the root's signals.
    Q_INVOKABLE void new_file();
    Q_INVOKABLE void list_files();
    Q_INVOKABLE void open_file(const QString& name);
    Q_INVOKABLE void save_file();
    Q_INVOKABLE void save_file_as(const QString& name);
    // Hands on the document with every character kept, as the edits so far made it.
    Q_INVOKABLE void text_edited();
    Q_INVOKABLE void ai_rewrite();
    Q_INVOKABLE void ai_improve();
    Q_INVOKABLE void ai_make_formal();
    Q_INVOKABLE void ai_make_casual();
    Q_INVOKABLE void ai_expand();
    Q_INVOKABLE void ai_condense();
    Q_INVOKABLE void ai_continue();
    Q_INVOKABLE void accept_suggestion();
    Q_INVOKABLE void discard_suggestion();

    // The Qt forms of the string and scale properties, for the window.
    QString file_name_value() const;
    QString ai_result_value() const;
    QVariantList files_value() const;
    QString status_message_value() const;
    QString save_as_name_value() const;
    void set_save_as_name_value(const QString& name);
    double ui_scale_value() const;
    void set_ui_scale_value(double scale);

  Q_SIGNALS:
    // The root puts the text into its document input without taking it for an edit.
    void document_replaced(const QString& text);

    void file_name_changed();
    void char_count_changed();
    void line_count_changed();
    void ai_busy_changed();
    void ai_result_changed();
    void ai_result_acceptable_changed();
    void files_changed();
    void status_message_changed();
    void light_theme_changed();
    void is_modified_changed();
    void show_ai_result_changed();
    void selected_file_index_changed();
    void save_as_name_changed();
    void show_save_dialog_changed();
    void show_open_dialog_changed();
    void file_menu_open_changed();
    void ai_menu_open_changed();
    void ui_scale_changed();

  private:
    EditorWindow();

    // Runs a callback's handler inside the toolkit's dispatch of a click or an edit:
    // nothing it throws may travel on into the toolkit.
    void fire(Callback callback);
    void fire(Callback callback, const QString& text);
    void fire(Callback callback, std::string text);
    // Follows one change of the input's document in edited_.
    void follow_document_change(int position, int removed, int added);
    // Once loaded, a window whose root is destroyed takes no more writes.
    bool gone() const { return loaded_ && root_.isNull(); }
    template <typename T>
    void assign(T& field, T value, void (EditorWindow::*changed)());

    static constexpr std::size_t kCallbackCount =
        static_cast<std::size_t>(Callback::DiscardSuggestion) + 1;
    struct Handlers {
        std::function<void()> plain;
        std::function<void(std::string)> with_text;
    };
    std::array<Handlers, kCallbackCount> handlers_;

    QPointer<QQuickItem> root_;
    QPointer<QQuickItem> document_input_;
    QPointer<QTextDocument> text_document_;
    // The input's text as UTF-8, changed as the document changes; handed on at each edit.
    DocumentText edited_;
    QPointer<QQuickWindow> window_;
    bool loaded_ = false;

    QString file_name_;
    bool is_modified_ = false;
    int char_count_ = 0;
    int line_count_ = 1;
    bool ai_busy_ = false;
    QString ai_result_;
    bool ai_result_acceptable_ = false;
    bool show_ai_result_ = false;
    QVariantList files_;
    int selected_file_index_ = -1;
    QString save_as_name_;
    bool show_save_dialog_ = false;
    bool show_open_dialog_ = false;
    bool file_menu_open_ = false;
    bool ai_menu_open_ = false;
    double ui_scale_ = 1.0;
    QString status_message_;
    bool light_theme_ = false;
};

}  // namespace scribepad
