#pragma once
// The editor's window as the application sees it: the QML root component's properties
// and callbacks behind typed accessors. It holds the root weakly: once the window is
// gone every write does nothing and every read gives the property's default.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "document_files.hpp"
#include "zorvan/common/result.hpp"

namespace zorvan::framework {
class GuestWindow;
}

class QQuickItem;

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

class EditorWindow {
  public:
    // Loads the window component into the guest window; the toolkit's error text on
    // failure.
    static zorvan::Result<EditorWindow, std::string> create(zorvan::framework::GuestWindow& window);

    EditorWindow(EditorWindow&&) noexcept;
    EditorWindow& operator=(EditorWindow&&) noexcept;
    ~EditorWindow();

    // Installs the handler of a callback, replacing an earlier one. Callbacks with an
    // argument (OpenFile, SaveFileAs, TextEdited) take the string form; the handler owns
    // the string it is given.
    void on(Callback callback, std::function<void()> handler);
    void on(Callback callback, std::function<void(std::string)> handler);

    bool exists() const;
    void show();

    // Replaces the document without counting as an edit of the user.
    void set_document_text(const std::string& text);
    std::string document_text() const;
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

    struct Impl;

  private:
    explicit EditorWindow(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace scribepad
