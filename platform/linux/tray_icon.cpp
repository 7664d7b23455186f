// The notification-area icon over QSystemTrayIcon and QMenu. Qt picks the way: a
// StatusNotifierItem with its menu over D-Bus when a watcher runs on the session bus,
// otherwise an XEmbed icon in the X11 tray.
#include <cassert>
#include <cstdint>
#include <map>
#include <memory>

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QThread>

#include "platform/tray_icon.hpp"
#include "tray_events.hpp"

namespace platform::tray {

namespace {

[[maybe_unused]] bool on_gui_thread() {
  const QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

QString qt_text(const std::string& text) {
  // A single '&' would mark a mnemonic.
  return QString::fromStdString(text).replace(QLatin1Char('&'), QLatin1String("&&"));
}

std::optional<IconEvent> icon_event(QSystemTrayIcon::ActivationReason reason) {
  using Kind = IconEvent::Kind;
  switch (reason) {
    case QSystemTrayIcon::Trigger:
      return IconEvent{Kind::Click, MouseButton::Left, ButtonState::Up};
    case QSystemTrayIcon::DoubleClick:
      return IconEvent{Kind::DoubleClick, MouseButton::Left, ButtonState::Up};
    case QSystemTrayIcon::Context:
      return IconEvent{Kind::Click, MouseButton::Right, ButtonState::Up};
    case QSystemTrayIcon::MiddleClick:
      return IconEvent{Kind::Click, MouseButton::Middle, ButtonState::Up};
    case QSystemTrayIcon::Unknown:
      break;
  }
  return std::nullopt;
}

class QtTrayIcon final : public TrayIcon {
 public:
  QtTrayIcon(std::unique_ptr<QMenu> menu, std::map<std::string, QAction*, std::less<>> checks,
             std::unique_ptr<QSystemTrayIcon> icon)
      : menu_(std::move(menu)), checks_(std::move(checks)), icon_(std::move(icon)) {}

  ~QtTrayIcon() override {
    assert(on_gui_thread());
    icon_->hide();
  }

  std::expected<void, Error> set_tooltip(std::string_view text) override {
    assert(on_gui_thread());
    icon_->setToolTip(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    return {};
  }

  void set_checked(std::string_view id, bool checked) override {
    assert(on_gui_thread());
    if (auto it = checks_.find(id); it != checks_.end()) it->second->setChecked(checked);
  }

  std::optional<bool> checked(std::string_view id) const override {
    assert(on_gui_thread());
    if (auto it = checks_.find(id); it != checks_.end()) return it->second->isChecked();
    return std::nullopt;
  }

 private:
  // The icon goes before the menu it shows.
  std::unique_ptr<QMenu> menu_;
  std::map<std::string, QAction*, std::less<>> checks_;  // owned by the menu
  std::unique_ptr<QSystemTrayIcon> icon_;
};

class QtFacility final : public Facility {
 public:
  std::expected<std::unique_ptr<TrayIcon>, Error> create(const IconContent& content) override {
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr)
      return std::unexpected(Error{"not available: no Qt application"});
    assert(on_gui_thread());
    if (auto checked = check_content(content); !checked) return std::unexpected(checked.error());
    if (!QSystemTrayIcon::isSystemTrayAvailable())
      return std::unexpected(Error{"not available: no tray host"});

    auto menu = std::make_unique<QMenu>();
    std::map<std::string, QAction*, std::less<>> checks;
    for (const MenuEntry& entry : content.menu) {
      if (entry.kind == EntryKind::Separator) {
        menu->addSeparator();
        continue;
      }
      QAction* action = menu->addAction(qt_text(entry.text));
      action->setEnabled(entry.enabled);
      if (entry.kind == EntryKind::Check) {
        action->setCheckable(true);
        action->setChecked(entry.checked);
        checks.emplace(entry.id, action);
      }
      QObject::connect(action, &QAction::triggered,
                       [id = entry.id] { push_menu_event(MenuEvent{id}); });
    }

    const Image& image = content.image;
    if (image.width > INT32_MAX / 4 || image.height > INT32_MAX)
      return std::unexpected(Error{"the icon image is too large for the tray"});
    const QImage pixels(image.rgba.data(), static_cast<int>(image.width),
                        static_cast<int>(image.height), static_cast<qsizetype>(image.width) * 4,
                        QImage::Format_RGBA8888);
    const QPixmap pixmap = QPixmap::fromImage(pixels.copy());
    if (pixmap.isNull())
      return std::unexpected(Error{"the icon image could not be converted for the tray"});

    auto icon = std::make_unique<QSystemTrayIcon>(QIcon(pixmap));
    icon->setToolTip(QString::fromStdString(content.tooltip));
    icon->setContextMenu(menu.get());
    QObject::connect(icon.get(), &QSystemTrayIcon::activated,
                     [](QSystemTrayIcon::ActivationReason reason) {
                       if (auto event = icon_event(reason)) push_icon_event(*event);
                     });
    icon->show();
    return std::make_unique<QtTrayIcon>(std::move(menu), std::move(checks), std::move(icon));
  }
};

}  // namespace

Facility& system_facility() {
  static QtFacility facility;
  return facility;
}

void prepare_application() {
  if (QCoreApplication::instance() != nullptr) return;
  static int argc = 1;
  static char name[] = "zarnu-client";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  (void)app;
}

}  // namespace platform::tray
