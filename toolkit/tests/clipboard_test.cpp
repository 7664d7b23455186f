// Clipboard reads as tasks, in a program on the offscreen platform (Qt's in-process clipboard).

#include "toolkit_test_util.hpp"

#include <toolkit/clipboard.hpp>
#include <toolkit/program.hpp>

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QUrl>

#include <functional>

namespace toolkit::testing {
namespace {

// Each kind of read has its own message type, so the variant tells which one answered. An empty
// optional means the clipboard held nothing of that kind.
struct TextGot {
  std::optional<std::string> text;
};
struct ImageGot {
  std::optional<EncodedImage> image;
};
// Decoded pixels, where `ImageGot` carries the still encoded bytes and their format.
struct RgbaGot {
  std::optional<RgbaImage> image;
};
struct FilesGot {
  std::vector<std::string> files;
};
using CMsg = std::variant<TextGot, ImageGot, RgbaGot, FilesGot>;
using CTask = Task<CMsg>;

// Encodes in memory: the buffer writes into `out`, and must be open before the image is saved to
// it.
QByteArray encoded(const QImage& img, const char* format) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  img.save(&buffer, format);
  return out;
}

// 3 × 2: red, green, blue over three greys.
QImage sample() {
  QImage img(3, 2, QImage::Format_RGBA8888);
  const QColor colors[] = {Qt::red, Qt::green, Qt::blue, Qt::black, Qt::gray, Qt::white};
  // Row by row: i = 4 gives column 1, row 1, the grey pixel. `expect_sample` walks the image with
  // the same arithmetic.
  for (int i = 0; i < 6; ++i) img.setPixelColor(i % 3, i / 3, colors[i]);
  return img;
}

// The clipboard takes ownership of the mime data, so it is not deleted here.
void offer(const QString& mime_type, const QByteArray& bytes) {
  auto* mime = new QMimeData;
  mime->setData(mime_type, bytes);
  QGuiApplication::clipboard()->setMimeData(mime);
}

auto text_got = [](const std::optional<std::string>& t) { return TextGot{t}; };
auto image_got = [](const std::optional<EncodedImage>& i) { return ImageGot{i}; };
auto rgba_got = [](const std::optional<RgbaImage>& i) { return RgbaGot{i}; };
auto files_got = [](const std::vector<std::string>& f) { return FilesGot{f}; };

// Each step sets the clipboard and reads it; its answer starts the next step.
std::vector<std::function<CTask()>> steps() {
  using namespace toolkit::clipboard;
  // The order matters: the two RGBA steps set nothing and decode the picture left by the step
  // before them, first the PNG, then the BMP. The position in this list is also the `step` number
  // that `run_steps` tests.
  return {
      [] {
        QGuiApplication::clipboard()->setText(QStringLiteral("héllo"));
        return read_text<CMsg>(text_got);
      },
      [] {
        offer("image/png", encoded(sample(), "PNG"));
        return read_image<CMsg>(image_got);
      },
      [] { return read_image_rgba<CMsg>(rgba_got); },
      [] {
        offer("image/bmp", encoded(sample(), "BMP"));
        return read_image<CMsg>(image_got);
      },
      [] { return read_image_rgba<CMsg>(rgba_got); },
      [] {
        auto* mime = new QMimeData;
        // The web address sits between two local files, so the expected list shows both that it is
        // dropped and that the order of the others survives.
        mime->setUrls({QUrl::fromLocalFile("/tmp/one.png"), QUrl("https://example.org/x.png"),
                       QUrl::fromLocalFile("/tmp/two words.jpg")});
        QGuiApplication::clipboard()->setMimeData(mime);
        return read_files<CMsg>(files_got);
      },
      [] {
        // Written through the task, read back through Qt and then through the task.
        return CTask::batch({write_text<CMsg>("written"), read_text<CMsg>(text_got)});
      },
      [] {
        // All four kinds of read run against the cleared clipboard, so this one step yields four
        // messages.
        QGuiApplication::clipboard()->clear();
        return CTask::batch({read_text<CMsg>(text_got), read_image<CMsg>(image_got),
                             read_image_rgba<CMsg>(rgba_got), read_files<CMsg>(files_got)});
      },
  };
}

struct Reads {
  std::vector<CMsg> got;
  std::string written;
};

// Runs the steps inside a real program and collects the answers. `boot` starts step 0; `update`
// stores each message and starts the next step once `pending` reaches zero, so no step changes the
// clipboard while an earlier read is outstanding. After the last step it exits, which lets `run`
// return.
Reads run_steps() {
  Reads out;
  struct State {
    std::size_t step = 0;
    std::size_t pending = 0;
  };
  const auto all = steps();
  Program<State, CMsg> p;
  p.boot = [&] { return std::pair{State{0, 1}, all[0]()}; };
  p.update = [&](State& s, CMsg m) -> CTask {
    out.got.push_back(m);
    // Step 6 is the write step. Qt's own view of the clipboard has to be taken here, before the
    // next step clears it.
    if (s.step == 6) out.written = QGuiApplication::clipboard()->text().toStdString();
    if (--s.pending > 0) return CTask::none();
    if (++s.step == all.size()) return CTask::exit();
    // The number of messages to wait for: four from the last step's batch, one from the others.
    // The write step batches two tasks but counts one, since only its read answers. Too high a
    // number would leave the program waiting without an exit.
    s.pending = s.step == all.size() - 1 ? 4 : 1;
    return all[s.step]();
  };
  p.view = [](const State&) -> Element<CMsg> { return space(); };
  WindowSettings settings;
  settings.size = {100, 100};
  EXPECT_EQ(run(p, settings), 0);
  return out;
}

// One run serves every case below.
const Reads& reads() {
  // Filled by whichever test asks first, so the tests do not depend on each other's order.
  static const Reads r = run_steps();
  return r;
}

void expect_sample(const std::optional<RgbaImage>& img) {
  // A failed ASSERT leaves only this helper; the calling test goes on with its remaining checks.
  ASSERT_TRUE(img.has_value());
  ASSERT_EQ(img->width, 3);
  ASSERT_EQ(img->height, 2);
  const QImage want = sample();
  for (int i = 0; i < 6; ++i) {
    const QColor c = want.pixelColor(i % 3, i / 3);
    const auto px = img->at(i % 3, i / 3);
    // The sample's colours are opaque, so alpha must come back as 255. The channels are widened to
    // int so that a failure prints numbers.
    EXPECT_EQ((std::array<int, 4>{px[0], px[1], px[2], px[3]}),
              (std::array<int, 4>{c.red(), c.green(), c.blue(), 255}))
        << "pixel " << i;
  }
}

TEST(Clipboard, ReadsTextPicturesAndFileLists) {
  const Reads& r = reads();
  // Seven steps with one answer each plus four from the last make 11. Checked first, since the
  // indexing below relies on it.
  ASSERT_EQ(r.got.size(), 11u);

  EXPECT_EQ(std::get<TextGot>(r.got[0]).text, "héllo");

  const auto& png = std::get<ImageGot>(r.got[1]).image;
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->format, "png");
  // The bytes must equal a new encoding of the same picture, so the read hands over the PNG data
  // unchanged. For the BMP only the format and the decoded pixels are compared.
  const QByteArray want = encoded(sample(), "PNG");
  EXPECT_EQ(png->bytes, std::vector<std::uint8_t>(want.begin(), want.end()));
  expect_sample(std::get<RgbaGot>(r.got[2]).image);

  const auto& bmp = std::get<ImageGot>(r.got[3]).image;
  ASSERT_TRUE(bmp.has_value());
  EXPECT_EQ(bmp->format, "bmp");
  expect_sample(std::get<RgbaGot>(r.got[4]).image);

  // Local files only, in order.
  EXPECT_EQ(std::get<FilesGot>(r.got[5]).files,
            (std::vector<std::string>{"/tmp/one.png", "/tmp/two words.jpg"}));

  EXPECT_EQ(r.written, "written");
  EXPECT_EQ(std::get<TextGot>(r.got[6]).text, "written");
}

TEST(Clipboard, AnEmptyClipboardGivesNothing) {
  const Reads& r = reads();
  ASSERT_EQ(r.got.size(), 11u);
  int seen = 0;
  // Answers 7 to 10 come from the step that clears the clipboard. They are told apart by type, so
  // the order in which the batch finishes does not matter.
  for (std::size_t i = 7; i < 11; ++i) {
    std::visit(
        [&](const auto& m) {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, TextGot>) {
            EXPECT_FALSE(m.text.has_value());
          } else if constexpr (std::is_same_v<T, FilesGot>) {
            EXPECT_TRUE(m.files.empty());
          } else {
            EXPECT_FALSE(m.image.has_value());
          }
          ++seen;
        },
        r.got[i]);
  }
  EXPECT_EQ(seen, 4);
}

}  // namespace
}  // namespace toolkit::testing
