/*
 * Gives C++ code a typed face over the root object of a QML window. Values pass in both directions
 * as named properties of the root, while its signals come back as calls to registered handlers.
 * create() loads the window, keeps the root and connects one relay per signal; a relay converts
 * the arguments and passes them to CrewWindow::fire, which runs the handler stored by on(). List
 * models are shared with the application and held here for as long as the root may point to them.
 * Once there is no root, writes are dropped and reads give defaults.
 */
#include "crew/crew_window.hpp"

#include <QtCore/QMetaObject>
#include <QtCore/QUrl>
#include <QtCore/QVariant>
#include <QtCore/QVariantList>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>

#include <exception>
#include <string_view>
#include <utility>

#include "platform/guest_window.hpp"
#include "zorvan/common/logging.hpp"

// Generated with the Teamhall module, in an object file of its own.
void qml_register_types_Teamhall();

namespace teamhall::crew {
namespace {

constexpr const char* kWindowUrl = "qrc:/qt/qml/Teamhall/ui/MainWindow.qml";

// The logger is looked up once, on first use.
const std::shared_ptr<spdlog::logger>& logger() {
    static auto log = zorvan::log::get("teamhall::window");
    return log;
}

// The root's signals, in the order of Callback.
constexpr const char* kSignals[] = {
    "create_directive()",
    "create_role(QString)",
    "cancel_delete()",
    "confirm_delete()",
    "directive_body_edited(QString)",
    "directive_description_edited(QString)",
    "directive_name_edited(QString)",
    "select_directive(QString)",
    "learnings_edited(QString)",
    "prime_directive_edited(QString)",
    "select_prime()",
    "request_delete()",
    "autonomy_selected(int)",
    "role_body_edited(QString)",
    "role_description_edited(QString)",
    "role_name_edited(QString)",
    "select_role(QString,QString)",
    "add_tool(QString)",
    "remove_tool(int)",
    "tasks_edited(QString)",
    "toggle_instructions()",
    "toggle_directive_expanded(QString)",
    "toggle_learnings()",
    "toggle_tasks()",
    "tools_search_changed(QString)",
};
// A signal's position is its Callback value, and also its place in handlers_. This check catches a
// missing or extra entry but not two entries in the wrong order, which would send signals to each
// other's handlers.
static_assert(std::size(kSignals) == kCallbackCount);

std::size_t slot_of(Callback callback) {
    return static_cast<std::size_t>(callback);
}

QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

// Takes one root signal and hands it on with its callback.
class CrewWindow::Relay final : public QObject {
    Q_OBJECT
  public:
    // The relay keeps a plain reference to the face, which owns it through relays_ and must stay
    // at the same address. That is why create() hands out a pointer.
    Relay(CrewWindow& face, Callback callback) : face_(face), callback_(callback) {}

  public Q_SLOTS:
    // The four overloads cover the four parameter lists in kSignals. A signal with another list
    // needs an overload here, or its connection fails at run time.
    void fire() { face_.fire(callback_); }
    void fire(const QString& text) { face_.fire(callback_, text.toStdString()); }
    void fire(const QString& first, const QString& second) {
        face_.fire(callback_, first.toStdString(), second.toStdString());
    }
    // The argument is given as std::int32_t because CrewWindow::fire picks the index handler by
    // that exact type.
    void fire(int index) { face_.fire(callback_, std::int32_t{index}); }

  private:
    CrewWindow& face_;
    Callback callback_;
};

CrewWindow::CrewWindow() = default;

CrewWindow::~CrewWindow() {
    // The models go with the face: the root must not keep pointers to them.
    if (root_) {
        // Runs while the shared pointers still hold the models, since members are released only
        // after the destructor's body. The names are those used by the six model setters, so a new
        // model property belongs in this list too.
        for (const char* name : {"directives", "roles", "role_tool_list", "tool_options",
                                 "tool_option_ids", "tool_option_descriptions"}) {
            root_->setProperty(name, QVariant::fromValue(QVariantList()));
        }
    }
}

zorvan::Result<std::unique_ptr<CrewWindow>, std::string> CrewWindow::create(
    zorvan::framework::GuestWindow& window) {
    // Naming the module's registration keeps its object file in the program.
    void (*volatile registration)() = &qml_register_types_Teamhall;
    (void)registration;
    // The window's module lives in the program's resources; Qt 6.4 does not search there.
    window.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));

    std::unique_ptr<CrewWindow> face(new CrewWindow());
    auto loaded = window.load(QUrl(QString::fromLatin1(kWindowUrl)));
    // On failure the face is destroyed with no root, so its destructor has nothing to clear.
    if (!loaded) return zorvan::unexpected(std::move(loaded).error());
    face->root_ = *loaded;
    face->connect_callbacks();
    return face;
}

void CrewWindow::connect_callbacks() {
    for (std::size_t i = 0; i < kCallbackCount; ++i) {
        auto relay = std::make_unique<Relay>(*this, static_cast<Callback>(i));
        // The leading "2" and "1" are the marks that Qt's SIGNAL and SLOT macros put before a
        // signature. For "create_role(QString)" this builds "2create_role(QString)", and the text
        // from the bracket on gives the slot "1fire(QString)".
        const QByteArray signal = QByteArray("2") + kSignals[i];
        QByteArray args(kSignals[i]);
        args = args.mid(args.indexOf('('));
        const QByteArray slot = QByteArray("1fire") + args;
        if (!QObject::connect(root_, signal.constData(), relay.get(), slot.constData())) {
            logger()->error("The window has no callback {}", kSignals[i]);
        }
        // The relay is kept even when its connection failed, so one missing signal does not stop
        // the others.
        relays_.push_back(std::move(relay));
    }
}

template <typename... Args>
void CrewWindow::fire(Callback callback, Args&&... args) {
    // The running flag belongs to one callback, so a handler may still raise a different one.
    Handlers& slot = handlers_[slot_of(callback)];
    // The toolkit's rule: a callback raised again from inside its own handler does nothing.
    if (slot.running) return;
    slot.running = true;
    // Qt does not support exceptions that leave a slot, so they end here and are logged. Catching
    // them also lets the flag be reset below; otherwise this callback would stay silent from then
    // on.
    try {
        // The handler's shape is chosen at compile time from the arguments. The empty case must
        // come first, because the type test further down is true for an empty pack. A shape with
        // no handler set is skipped.
        if constexpr (sizeof...(Args) == 0) {
            if (slot.none) slot.none();
        } else if constexpr (sizeof...(Args) == 2) {
            if (slot.texts) slot.texts(std::forward<Args>(args)...);
        } else if constexpr ((std::is_same_v<std::decay_t<Args>, std::int32_t> && ...)) {
            if (slot.index) slot.index(std::forward<Args>(args)...);
        } else {
            if (slot.text) slot.text(std::forward<Args>(args)...);
        }
    } catch (const std::exception& e) {
        logger()->error("Handler of {} failed: {}", kSignals[slot_of(callback)], e.what());
    } catch (...) {
        logger()->error("Handler of {} failed", kSignals[slot_of(callback)]);
    }
    slot.running = false;
}

// Each overload fills the field for its own shape and replaces what was there; an empty function
// clears it. The shape must match the signal: a handler without arguments set for
// ToolsSearchChanged would be stored but not called, as that signal carries one text.
void CrewWindow::on(Callback callback, std::function<void()> handler) {
    handlers_[slot_of(callback)].none = std::move(handler);
}
void CrewWindow::on(Callback callback, std::function<void(std::string)> handler) {
    handlers_[slot_of(callback)].text = std::move(handler);
}
void CrewWindow::on(Callback callback, std::function<void(std::string, std::string)> handler) {
    handlers_[slot_of(callback)].texts = std::move(handler);
}
void CrewWindow::on(Callback callback, std::function<void(std::int32_t)> handler) {
    handlers_[slot_of(callback)].index = std::move(handler);
}

bool CrewWindow::exists() const {
    return !root_.isNull();
}

QQuickItem* CrewWindow::root() const {
    return root_.data();
}

// For a name the root does not declare, setProperty returns false but still stores the value as a
// dynamic property. A misspelt name can therefore be read back as if it worked, and the log line
// is the only sign.
void CrewWindow::write(const char* name, const QVariant& value) {
    if (!root_) return;
    if (!root_->setProperty(name, value)) logger()->error("The window has no property {}", name);
}

// Without a root, names not listed here give an invalid QVariant, which the getters turn into an
// empty string, false or 0. The listed values have to be kept in step with the QML defaults.
QVariant CrewWindow::read(const char* name) const {
    if (root_) return root_->property(name);
    // The root's own defaults where they are not the type's.
    const std::string_view wanted(name);
    if (wanted == "selected_kind") return QStringLiteral("none");
    if (wanted == "ui_scale") return 1.0;
    if (wanted == "autonomy_options")
        return QVariantList{QStringLiteral("low"), QStringLiteral("medium"), QStringLiteral("high")};
    return {};
}

// The C++ name is also the property name: selected_kind yields set_selected_kind() and
// selected_kind(), both using the property "selected_kind". Renaming one side alone compiles and
// fails only at run time.
#define TEAMHALL_CREW_STRING(name)                                      \
    void CrewWindow::set_##name(const std::string& value) {             \
        write(#name, qt(value));                                        \
    }                                                                   \
    std::string CrewWindow::name() const {                              \
        return read(#name).toString().toStdString();                    \
    }
#define TEAMHALL_CREW_BOOL(name)                                        \
    void CrewWindow::set_##name(bool value) { write(#name, value); }    \
    bool CrewWindow::name() const { return read(#name).toBool(); }
// QML's real is a double, so the value is widened on the way in and narrowed again on the way out.
#define TEAMHALL_CREW_LENGTH(name)                                      \
    void CrewWindow::set_##name(float value) {                          \
        write(#name, static_cast<double>(value));                       \
    }                                                                   \
    float CrewWindow::name() const { return read(#name).toFloat(); }

TEAMHALL_CREW_PROPERTIES(TEAMHALL_CREW_STRING, TEAMHALL_CREW_BOOL, TEAMHALL_CREW_LENGTH)

#undef TEAMHALL_CREW_STRING
#undef TEAMHALL_CREW_BOOL
#undef TEAMHALL_CREW_LENGTH

void CrewWindow::set_role_autonomy_index(std::int32_t index) {
    write("role_autonomy_index", int{index});
}
// Gives 0 without a root, which cannot be told from a real index of 0.
std::int32_t CrewWindow::role_autonomy_index() const {
    return read("role_autonomy_index").toInt();
}

// A null model is written as an empty list, so views bound to the property show no rows.
void CrewWindow::set_model(const char* name, QObject* model) {
    if (model == nullptr) {
        write(name, QVariant::fromValue(QVariantList()));
        return;
    }
    // The application owns its models; the engine must never take one.
    QQmlEngine::setObjectOwnership(model, QQmlEngine::CppOwnership);
    write(name, QVariant::fromValue(model));
}

// The root gets the new model before the old shared pointer is let go, so it is not left pointing
// at a freed model in between. Without a root the model is not kept at all. The five setters below
// follow the same order.
void CrewWindow::set_directives(std::shared_ptr<DirectiveListModel> model) {
    if (!root_) return;
    set_model("directives", model.get());
    directives_ = std::move(model);
}
void CrewWindow::set_roles(std::shared_ptr<RoleListModel> model) {
    if (!root_) return;
    set_model("roles", model.get());
    roles_ = std::move(model);
}
void CrewWindow::set_role_tool_list(std::shared_ptr<StringListModel> model) {
    if (!root_) return;
    set_model("role_tool_list", model.get());
    role_tool_list_ = std::move(model);
}
void CrewWindow::set_tool_options(std::shared_ptr<StringListModel> model) {
    if (!root_) return;
    set_model("tool_options", model.get());
    tool_options_ = std::move(model);
}
void CrewWindow::set_tool_option_ids(std::shared_ptr<StringListModel> model) {
    if (!root_) return;
    set_model("tool_option_ids", model.get());
    tool_option_ids_ = std::move(model);
}
void CrewWindow::set_tool_option_descriptions(std::shared_ptr<StringListModel> model) {
    if (!root_) return;
    set_model("tool_option_descriptions", model.get());
    tool_option_descriptions_ = std::move(model);
}

// Keeps the order of the QML list; without a root it gives low, medium and high from read().
std::vector<std::string> CrewWindow::autonomy_options() const {
    std::vector<std::string> out;
    for (const QVariant& entry : read("autonomy_options").toList())
        out.push_back(entry.toString().toStdString());
    return out;
}

float CrewWindow::editor_area_width() const {
    return read("editor_area_width").toFloat();
}
float CrewWindow::editor_area_height() const {
    return read("editor_area_height").toFloat();
}
float CrewWindow::minimum_width() const {
    return read("minimum_width").toFloat();
}
float CrewWindow::minimum_height() const {
    return read("minimum_height").toFloat();
}

// Functions written in QML take and return QVariant, so the argument is wrapped in one. The call
// goes by name, and a mismatch shows up only at run time.
void CrewWindow::set_light_appearance(bool light) {
    if (!root_) return;
    QMetaObject::invokeMethod(root_, "set_light_appearance", Q_ARG(QVariant, QVariant(light)));
}
bool CrewWindow::light_appearance() const {
    if (!root_) return false;
    // Stays invalid if the call fails, and then converts to false, the same answer as without a
    // root.
    QVariant light;
    QMetaObject::invokeMethod(root_, "light_appearance", Q_RETURN_ARG(QVariant, light));
    return light.toBool();
}

}  // namespace teamhall::crew

#include "crew_window.moc"
