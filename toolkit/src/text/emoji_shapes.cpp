#include "emoji_shapes.hpp"

#include "fonts.hpp"

#include <QCoreApplication>
#include <QHash>
#include <QPointer>
#include <QTextLine>
#include <QTextOption>

#include <mutex>

namespace toolkit::text {

namespace {

// Distinct clusters times fonts stay few; past this many the cache starts over.
constexpr qsizetype MOST_SHAPES = 4096;

QTextLine lay_out_alone(QTextLayout& layout) {
  QTextOption option;
  option.setWrapMode(QTextOption::NoWrap);
  option.setAlignment(Qt::AlignLeft | Qt::AlignAbsolute);
  layout.setTextOption(option);
  layout.setCacheEnabled(true);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  line.setLineWidth(1'000'000);
  line.setPosition(QPointF(0, 0));
  layout.endLayout();
  return line;
}

qreal width_of(const QString& text, const QFont& font) {
  QTextLayout layout(text, font);
  return lay_out_alone(layout).naturalTextWidth();
}

QFont spaced(QFont font, qreal spacing) {
  font.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
  return font;
}

// The tiny font whose letter spacing brings `cluster` to `advance`, if one does: spacing
// is added once per shaped cluster, and Qt shapes a spaced run without ligatures.
std::optional<QFont> stand_in_for(const QString& cluster, qreal advance) {
  QFont tiny;
  tiny.setFamilies({default_family()});
  tiny.setPixelSize(1);
  tiny.setStyleStrategy(QFont::NoFontMerging);
  const qreal one = width_of(cluster, spaced(tiny, 1));
  const qreal per_unit = width_of(cluster, spaced(tiny, 2)) - one;
  if (per_unit <= 0) return std::nullopt;
  const qreal spacing = (advance - (one - per_unit)) / per_unit;
  if (spacing == 0) return std::nullopt;  // no spacing would shape with ligatures
  QFont font = spaced(tiny, spacing);
  if (width_of(cluster, font) != advance) return std::nullopt;
  return font;
}

struct Cache {
  std::mutex mutex;
  QPointer<QCoreApplication> app;
  QHash<QString, std::shared_ptr<const EmojiShape>> shapes;
};

// Never destroyed: the shapes go when the application does, before Qt's fonts.
Cache& cache() {
  static Cache* const instance = [] {
    auto* made = new Cache;
    qAddPostRoutine([] {
      const std::lock_guard lock(cache().mutex);
      cache().shapes.clear();
    });
    return made;
  }();
  return *instance;
}

}  // namespace

std::shared_ptr<const EmojiShape> emoji_shape(const QFont& emoji_font, const QString& cluster) {
  Cache& c = cache();
  QString key = emoji_font.key();
  key += QChar(0);
  key += cluster;
  {
    const std::lock_guard lock(c.mutex);
    if (c.app != QCoreApplication::instance()) {
      c.shapes.clear();
      c.app = QCoreApplication::instance();
    }
    if (const auto it = c.shapes.constFind(key); it != c.shapes.constEnd()) return *it;
  }

  auto shape = std::make_shared<EmojiShape>();
  shape->layout.setText(cluster);
  shape->layout.setFont(emoji_font);
  const QTextLine line = lay_out_alone(shape->layout);
  shape->advance = line.naturalTextWidth();
  shape->ascent = line.ascent();
  shape->descent = line.descent();
  shape->stand_in = stand_in_for(cluster, shape->advance);

  const std::lock_guard lock(c.mutex);
  if (c.shapes.size() >= MOST_SHAPES) c.shapes.clear();
  c.shapes.insert(key, shape);
  return shape;
}

}  // namespace toolkit::text
