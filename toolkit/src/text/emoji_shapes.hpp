#pragma once
// Colour emoji clusters shaped once per font and cluster. Qt's FreeType engine keeps no
// metrics of colour bitmap glyphs, so every shaping of an emoji decodes its bitmap again
// only to learn its advance. A paragraph lays an emoji cluster out as a stand-in of the
// same advance, the cluster's own text in a tiny outline font whose letter spacing makes
// up the difference, and draws the cluster's kept layout over it.

#include <QFont>
#include <QString>
#include <QTextLayout>

#include <memory>
#include <optional>

namespace toolkit::text {

struct EmojiShape {
  QTextLayout layout;  // the cluster alone in the emoji font, one line at (0, 0)
  qreal advance = 0;
  qreal ascent = 0;
  qreal descent = 0;
  // Lays the cluster out at `advance`, with an ascent and descent below the emoji font's.
  // None when no letter spacing gives that advance: the cluster is laid out in
  // the emoji font then.
  std::optional<QFont> stand_in;
};

// The shape of `cluster` in `emoji_font`, made on first use; kept while the
// QGuiApplication lives.
std::shared_ptr<const EmojiShape> emoji_shape(const QFont& emoji_font, const QString& cluster);

}  // namespace toolkit::text
