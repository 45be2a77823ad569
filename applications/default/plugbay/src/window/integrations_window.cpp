/*
 * Connects the window's QML root item with the C++ side in both directions. Outward, a root signal
 * reaches a Relay, which turns its strings into std::string and calls fire, and fire runs the
 * handler that on has stored for that callback. Inward, the setters write root properties, while
 * the lists go in as models which the face owns and the root only points to. All of this hangs on
 * root_: create sets it after loading the window, and once it is null the setters do nothing and
 * the getters give fallback values. When the root is destroyed, release drops the handlers and the
 * models.
 */
#include "window/integrations_window.hpp"

#include <QtCore/QFile>
#include <QtCore/QMetaObject>
#include <QtCore/QUrl>
#include <QtCore/QVariant>
#include <QtGui/QFontDatabase>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>

#include <cstdlib>
#include <exception>
#include <utility>

#include "platform/guest_window.hpp"
#include "window/records.hpp"
#include "zorvan/common/logging.hpp"

// Generated with the Plugbay module, in an object file of its own.
void qml_register_types_Plugbay();

namespace plugbay::window {
namespace {

// The same resource tree is named in two ways: QML loading takes a qrc URL, while QFile takes a
// path that begins with a colon.
constexpr const char* kWindowUrl = "qrc:/qt/qml/Plugbay/ui/IntegrationsWindow.qml";
constexpr const char* kIconFontResource = ":/plugbay/iconfont/material-icons-round.woff2";

const std::shared_ptr<spdlog::logger>& logger() {
    static auto log = zorvan::log::get("plugbay");
    return log;
}

// The signature text is used to find the signal by name at run time, so it must match the QML
// declaration in name and types. The arity is what on checks a handler against.
struct Signature {
    const char* signal;
    std::size_t arity;
};

// The root's signals, in the order of Callback.
constexpr Signature kSignals[] = {
    {"close_detail()", 0},
    {"select_integration(QString)", 1},
    {"toggle_enabled(QString)", 1},
    {"connect(QString)", 1},
    {"disconnect(QString)", 1},
    {"save_config(QString,QString,QString)", 3},
    {"run_action(QString,QString)", 2},
    {"clear_config_status()", 0},
    {"clear_action_status()", 0},
};
// This catches a missing or surplus entry, but not a swapped one. A wrong order would send a
// signal to another callback's handler, since the index is cast to Callback.
static_assert(std::size(kSignals) == kCallbackCount);

std::size_t slot_of(Callback callback) {
    return static_cast<std::size_t>(callback);
}

QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

// The icon font goes in once per process, before the first frame; without it every icon
// would be drawn wrong, so a refusal stops the program.
void register_icon_font() {
    // The initialiser of a function's static runs once, so later windows in the same process skip
    // the loading.
    static const bool registered = [] {
        QFile file(QString::fromLatin1(kIconFontResource));
        if (!file.open(QIODevice::ReadOnly)) {
            logger()->critical("The icon font is missing from the program's resources");
            std::abort();
        }
        const int id = QFontDatabase::addApplicationFontFromData(file.readAll());
        // Qt answers -1 for data it cannot use as a font. The family is checked as well, because
        // icons ask for the font by that name and another name would silently fall back to a
        // different font.
        if (id < 0 || !QFontDatabase::applicationFontFamilies(id).contains(
                          QString::fromLatin1(kIconFontFamily))) {
            logger()->critical("The renderer refused the icon font");
            std::abort();
        }
        return true;
    }();
    (void)registered;
}

}  // namespace

// Takes one root signal and hands it on with its callback.
class IntegrationsWindow::Relay final : public QObject {
    Q_OBJECT
  public:
    // The face owns its relays, so the reference stays valid for as long as a relay exists.
    Relay(IntegrationsWindow& face, Callback callback) : face_(face), callback_(callback) {}

  public Q_SLOTS:
    // The four overloads cover signals of zero to three strings. They are found by their text
    // signature, such as fire(QString,QString), so a signal with other argument types or more
    // arguments needs an overload of its own here.
    void fire() { face_.fire(callback_, {}); }
    void fire(const QString& a) { face_.fire(callback_, {a.toStdString()}); }
    void fire(const QString& a, const QString& b) {
        face_.fire(callback_, {a.toStdString(), b.toStdString()});
    }
    void fire(const QString& a, const QString& b, const QString& c) {
        face_.fire(callback_, {a.toStdString(), b.toStdString(), c.toStdString()});
    }

  private:
    IntegrationsWindow& face_;
    Callback callback_;
};

// Runs before the root is loaded; storing a handler does not need it. A later call of on for the
// same callback replaces these defaults.
IntegrationsWindow::IntegrationsWindow(zorvan::framework::GuestWindow& window) : window_(&window) {
    // The window's own handlers of the two clear callbacks.
    on(Callback::ClearConfigStatus, [this] { set_config_status(""); });
    on(Callback::ClearActionStatus, [this] { set_action_status(""); });
}

IntegrationsWindow::~IntegrationsWindow() {
    // The models go with the face: the root must not keep pointers to them.
    if (root_) {
        // The root belongs to the guest window and can outlive the face, so its model properties
        // are set to null while the models still exist.
        for (const char* name : {"external_rows", "system_rows", "tools", "actions"})
            root_->setProperty(name, QVariant::fromValue<QObject*>(nullptr));
        // The handler of destroyed holds a bare pointer to this face and must not fire once the
        // face is going.
        QObject::disconnect(root_, nullptr, this, nullptr);
    }
}

zorvan::Result<std::unique_ptr<IntegrationsWindow>, std::string> IntegrationsWindow::create(
    zorvan::framework::GuestWindow& window) {
    register_icon_font();
    // Naming the module's registration keeps its object file in the program.
    void (*volatile registration)() = &qml_register_types_Plugbay;
    (void)registration;
    // The window's module lives in the program's resources; Qt 6.4 does not search there.
    window.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));

    std::unique_ptr<IntegrationsWindow> face(new IntegrationsWindow(window));
    auto loaded = window.load(QUrl(QString::fromLatin1(kWindowUrl)));
    if (!loaded) return zorvan::unexpected(std::move(loaded).error());
    face->root_ = *loaded;
    // Connected as soon as the root is known, so that its end is noticed however it comes about.
    // The face is the context object, which also ties the connection to the face's own life.
    QObject::connect(face->root_, &QObject::destroyed, face.get(), [f = face.get()] { f->release(); });
    face->connect_callbacks();
    return face;
}

// Makes one relay for each callback and joins it to the root by text. A signal the root lacks is
// logged and the remaining ones are still connected, so the window opens with that one callback
// dead.
void IntegrationsWindow::connect_callbacks() {
    for (std::size_t i = 0; i < kCallbackCount; ++i) {
        auto relay = std::make_unique<Relay>(*this, static_cast<Callback>(i));
        // Qt's text form of connect expects the codes that SIGNAL and SLOT would add, 2 for a
        // signal and 1 for a slot. For "connect(QString)" the signal becomes "2connect(QString)",
        // the part from the bracket on is "(QString)", and the slot is "1fire(QString)".
        const QByteArray signal = QByteArray("2") + kSignals[i].signal;
        QByteArray args(kSignals[i].signal);
        args = args.mid(args.indexOf('('));
        const QByteArray slot = QByteArray("1fire") + args;
        if (!QObject::connect(root_, signal.constData(), relay.get(), slot.constData()))
            logger()->error("The window has no callback {}", kSignals[i].signal);
        relays_.push_back(std::move(relay));
    }
}

void IntegrationsWindow::fire(Callback callback, std::vector<std::string> arguments) {
    Slot& slot = handlers_[slot_of(callback)];
    // A callback raised again from inside its own handler does nothing.
    if (slot.running || !slot.handler) return;
    slot.running = true;
    // A copy: the handler may replace itself while it runs.
    Handler handler = slot.handler;
    // Exceptions end here because they must not travel through Qt's signal delivery, which called
    // this function. The failure is logged and the window goes on.
    try {
        handler(arguments);
    } catch (const std::exception& e) {
        logger()->error("Handler of {} failed: {}", kSignals[slot_of(callback)].signal, e.what());
    } catch (...) {
        logger()->error("Handler of {} failed", kSignals[slot_of(callback)].signal);
    }
    // Reached after a normal end and after an exception alike; a flag left set would silence the
    // callback for good.
    handlers_[slot_of(callback)].running = false;
}

// The arity check happens at installation, so a mismatch shows up in the log at once and the
// earlier handler stays in place. An empty function clears the slot, and fire then ignores the
// callback. The handler is wrapped to take a vector, which lets handlers of every arity share one
// type of slot.
void IntegrationsWindow::on(Callback callback, std::function<void()> handler) {
    Slot& slot = handlers_[slot_of(callback)];
    if (kSignals[slot_of(callback)].arity != 0) {
        logger()->error("A handler of no arguments does not fit {}", kSignals[slot_of(callback)].signal);
        return;
    }
    slot.handler = handler ? Handler([h = std::move(handler)](const std::vector<std::string>&) { h(); })
                           : Handler();
}

void IntegrationsWindow::on(Callback callback, std::function<void(std::string)> handler) {
    Slot& slot = handlers_[slot_of(callback)];
    if (kSignals[slot_of(callback)].arity != 1) {
        logger()->error("A handler of one argument does not fit {}", kSignals[slot_of(callback)].signal);
        return;
    }
    // The wrapper unpacks by position. The arity check and the matching relay overload together
    // see to it that the vector has that many entries.
    slot.handler = handler ? Handler([h = std::move(handler)](const std::vector<std::string>& a) { h(a.at(0)); })
                           : Handler();
}

void IntegrationsWindow::on(Callback callback, std::function<void(std::string, std::string)> handler) {
    Slot& slot = handlers_[slot_of(callback)];
    if (kSignals[slot_of(callback)].arity != 2) {
        logger()->error("A handler of two arguments does not fit {}", kSignals[slot_of(callback)].signal);
        return;
    }
    slot.handler = handler ? Handler([h = std::move(handler)](const std::vector<std::string>& a) {
        h(a.at(0), a.at(1));
    })
                           : Handler();
}

void IntegrationsWindow::on(Callback callback,
                            std::function<void(std::string, std::string, std::string)> handler) {
    Slot& slot = handlers_[slot_of(callback)];
    if (kSignals[slot_of(callback)].arity != 3) {
        logger()->error("A handler of three arguments does not fit {}", kSignals[slot_of(callback)].signal);
        return;
    }
    slot.handler = handler ? Handler([h = std::move(handler)](const std::vector<std::string>& a) {
        h(a.at(0), a.at(1), a.at(2));
    })
                           : Handler();
}

// Runs while the root is being destroyed, so the models are simply dropped and no root property is
// written. Handlers may hold references to the application, and those go here too.
void IntegrationsWindow::release() {
    // The window is gone: what the handlers captured goes now, not with the face. A
    // handler that is running (and destroyed the window) keeps its own copy until it ends.
    for (Slot& slot : handlers_) slot.handler = nullptr;
    external_rows_.reset();
    system_rows_.reset();
    tools_.reset();
    actions_.reset();
}

QQuickItem* IntegrationsWindow::root() const {
    return root_.data();
}

bool IntegrationsWindow::exists() const {
    return !root_.isNull();
}

void IntegrationsWindow::request_redraw() {
    if (root_) window_->request_redraw();
}

// setProperty also answers false for a name the root does not declare, which is how a mismatch
// between this class and the QML shows up; it is logged, not reported to the caller.
void IntegrationsWindow::write(const char* name, const QVariant& value) {
    if (!root_) return;
    if (!root_->setProperty(name, value)) logger()->error("The window has no property {}", name);
}

// The empty QVariant given without a root converts to false or to an empty string, which is what
// the plain getters then return.
QVariant IntegrationsWindow::read(const char* name) const {
    if (root_) return root_->property(name);
    return {};
}

// Swaps the model behind one root property. Handing in the model already installed does nothing,
// and a null model clears the property. Without a root the new model is dropped and the slot stays
// as it is.
template <typename Model>
void IntegrationsWindow::install(const char* name, std::shared_ptr<Model>& slot,
                                 std::shared_ptr<Model> model) {
    if (!root_ || slot == model) return;
    if (model) {
        // The face owns its models; the engine must never take one.
        QQmlEngine::setObjectOwnership(model.get(), QQmlEngine::CppOwnership);
        write(name, QVariant::fromValue<QObject*>(model.get()));
    } else {
        write(name, QVariant::fromValue<QObject*>(nullptr));
    }
    // The old model goes only after the root has let go of it.
    slot = std::move(model);
}

void IntegrationsWindow::set_external_rows_model(std::shared_ptr<IntegrationRowModel> model) {
    install("external_rows", external_rows_, std::move(model));
}
void IntegrationsWindow::set_system_rows_model(std::shared_ptr<IntegrationRowModel> model) {
    install("system_rows", system_rows_, std::move(model));
}
void IntegrationsWindow::set_tools_model(std::shared_ptr<ToolListModel> model) {
    install("tools", tools_, std::move(model));
}
void IntegrationsWindow::set_actions_model(std::shared_ptr<ActionListModel> model) {
    install("actions", actions_, std::move(model));
}

// Read from the face's own model, not from the root; before the first fill the list is empty.
std::vector<IntegrationRow> IntegrationsWindow::external_rows() const {
    return external_rows_ ? external_rows_->rows() : std::vector<IntegrationRow>{};
}
void IntegrationsWindow::set_external_rows(std::vector<IntegrationRow> rows) {
    if (!root_) return;
    // Only the first fill creates a model. Later fills hand the rows to that same object, so the
    // root's property keeps its pointer and is not written again.
    if (external_rows_) {
        external_rows_->update(std::move(rows));
    } else {
        set_external_rows_model(std::make_shared<IntegrationRowModel>(std::move(rows)));
    }
}
std::vector<IntegrationRow> IntegrationsWindow::system_rows() const {
    return system_rows_ ? system_rows_->rows() : std::vector<IntegrationRow>{};
}
void IntegrationsWindow::set_system_rows(std::vector<IntegrationRow> rows) {
    if (!root_) return;
    if (system_rows_) {
        system_rows_->update(std::move(rows));
    } else {
        set_system_rows_model(std::make_shared<IntegrationRowModel>(std::move(rows)));
    }
}

IntegrationItem IntegrationsWindow::selected() const {
    return read("selected").value<QmlIntegrationItem>().value();
}
// Compares all fields of the record first, so refreshing with unchanged data does not write the
// property.
void IntegrationsWindow::set_selected(IntegrationItem item) {
    if (!root_ || selected() == item) return;
    write("selected", QVariant::fromValue(QmlIntegrationItem(std::move(item))));
}

std::vector<std::string> IntegrationsWindow::tools() const {
    return tools_ ? tools_->tools() : std::vector<std::string>{};
}
// Unlike the grids, this list gets a new model on each call, even for equal contents; install
// keeps the old one alive until the root points to the new one.
void IntegrationsWindow::set_tools(std::vector<std::string> tools) {
    set_tools_model(std::make_shared<ToolListModel>(std::move(tools)));
}
std::vector<ActionItem> IntegrationsWindow::actions() const {
    return actions_ ? actions_->actions() : std::vector<ActionItem>{};
}
void IntegrationsWindow::set_actions(std::vector<ActionItem> actions) {
    set_actions_model(std::make_shared<ActionListModel>(std::move(actions)));
}

// One name serves as getter, setter suffix and QML property: PLUGBAY_BOOL(saving) defines saving()
// and set_saving(), both working on the property "saving". Renaming a method therefore means
// renaming the property in the QML as well. The getter reads the root's present value, so there is
// no second copy to keep in step.
#define PLUGBAY_BOOL(name)                                           \
    bool IntegrationsWindow::name() const { return read(#name).toBool(); } \
    void IntegrationsWindow::set_##name(bool value) {                \
        if (root_ && name() != value) write(#name, value);           \
    }
#define PLUGBAY_STRING(name)                                         \
    std::string IntegrationsWindow::name() const {                   \
        return read(#name).toString().toStdString();                 \
    }                                                                \
    void IntegrationsWindow::set_##name(std::string value) {         \
        if (root_ && name() != value) write(#name, qt(value));       \
    }

// These names must also match the virtual functions of IntegrationsView, which the generated pairs
// implement. ui_scale is written out by hand because its fallback is 1, not 0.
PLUGBAY_BOOL(detail_open)
PLUGBAY_BOOL(config_ok)
PLUGBAY_BOOL(saving)
PLUGBAY_BOOL(action_ok)
PLUGBAY_STRING(config_value_1)
PLUGBAY_STRING(config_value_2)
PLUGBAY_STRING(config_status)
PLUGBAY_STRING(auth_status)
PLUGBAY_STRING(action_status)

#undef PLUGBAY_BOOL
#undef PLUGBAY_STRING

float IntegrationsWindow::ui_scale() const {
    return root_ ? read("ui_scale").toFloat() : 1.0f;
}
void IntegrationsWindow::set_ui_scale(float value) {
    // NaN is never equal, so it always goes through.
    if (root_ && !(ui_scale() == value)) write("ui_scale", static_cast<double>(value));
}

// The palette is switched by a function of the root, not by a property. Functions written in QML
// without declared types take and return QVariant, hence the wrapping of the argument here and of
// the result in light.
void IntegrationsWindow::set_light(bool light) {
    if (!root_) return;
    QMetaObject::invokeMethod(root_, "set_light", Q_ARG(QVariant, QVariant(light)));
}
void IntegrationsWindow::set_style_scheme(StyleScheme scheme) {
    if (!root_) return;
    QMetaObject::invokeMethod(root_, "set_color_scheme",
                              Q_ARG(QVariant, QVariant(static_cast<int>(scheme))));
}

// The variant stays empty if the call cannot be made, so the answer is then false, the same as
// without a root.
bool IntegrationsWindow::light() const {
    if (!root_) return false;
    QVariant light;
    QMetaObject::invokeMethod(root_, "is_light", Q_RETURN_ARG(QVariant, light));
    return light.toBool();
}

}  // namespace plugbay::window

#include "integrations_window.moc"
