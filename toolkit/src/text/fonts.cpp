/*
 * Registers the embedded icon font and finds the emoji and sans families, then caches the names
 * for the current application object. emoji_family(), default_family() and ensure_fonts() share
 * that cache, so the first of them called does the loading. icon_family() returns a constant and
 * registers nothing. Without an application object the cache is returned as it stands, empty if
 * nothing was loaded yet.
 */
#include "fonts.hpp"

#include "icon_font_data.hpp"

#include <QByteArray>
#include <QCoreApplication>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QPointer>
#include <QStringList>
#include <QtGlobal>

#include <mutex>

namespace toolkit::text {

namespace {

const QString ICON_FAMILY = QStringLiteral("lucide");
const QString PREFERRED_EMOJI_FAMILY = QStringLiteral("Noto Color Emoji");

struct Fonts {
  QString emoji;
  QString sans;
};

Fonts load_fonts() {
  const std::string_view data = detail::icon_font_data();
  // fromRawData() wraps the bytes without copying them, so they must stay valid for as long as Qt
  // uses the array.
  const int id = QFontDatabase::addApplicationFontFromData(
      QByteArray::fromRawData(data.data(), static_cast<qsizetype>(data.size())));
  if (id < 0) {
    qWarning("icon font could not be registered; icons will be missing");
  } else if (!QFontDatabase::applicationFontFamilies(id).contains(ICON_FAMILY)) {
    qWarning("icon font registered under an unexpected family; icons will be missing");
  }

  Fonts fonts;
  const QStringList families = QFontDatabase::families();
  if (families.contains(PREFERRED_EMOJI_FAMILY)) {
    fonts.emoji = PREFERRED_EMOJI_FAMILY;
  } else {
    for (const QString& family : families) {
      if (family.contains(QStringLiteral("Color Emoji"), Qt::CaseInsensitive)) {
        fonts.emoji = family;
        break;
      }
    }
  }
  if (fonts.emoji.isEmpty()) qWarning("no colour emoji font found; emoji draw in text fonts");

  // The theme's general font names an alias ("Sans Serif"); keep the family it resolves to.
  fonts.sans = QFontInfo(QFontDatabase::systemFont(QFontDatabase::GeneralFont)).family();
  return fonts;
}

// Application fonts belong to one QGuiApplication: a new one needs them registered again.
Fonts fonts() {
  static std::mutex mutex;
  static QPointer<QCoreApplication> registered_for;
  static Fonts loaded;
  const std::lock_guard lock(mutex);
  QCoreApplication* const app = QCoreApplication::instance();
  // The QPointer turns null when its application is destroyed, so a new application at the same
  // address still counts as different and loads again.
  if (app != nullptr && registered_for != app) {
    loaded = load_fonts();
    registered_for = app;
  }
  return loaded;
}

}  // namespace

void ensure_fonts() {
  fonts();
}

QString icon_family() {
  return ICON_FAMILY;
}

QString emoji_family() {
  return fonts().emoji;
}

QString default_family() {
  return fonts().sans;
}

}  // namespace toolkit::text
