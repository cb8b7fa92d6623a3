// A watcher for the window tests that records and closes the modal boxes a
// run opens.
#pragma once

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QTest>
#include <QTimer>
#include <vector>

namespace app::test {

// What a modal box showed when it was closed.
struct SeenBox {
  QString title;
  QString text;    // the text label's text
  bool has_icon;   // an icon label was present
  QRect geometry;  // the box's frame on the screen
  int text_width;  // width of the text label
  int text_lines;  // height of the text label in lines of its font
};

// While alive, every modal box that opens is recorded and then closed by
// the key given (sent to its focused widget, as a user would).
class ModalCloser {
 public:
  explicit ModalCloser(Qt::Key key = Qt::Key_Return) : key_(key) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start(5);
  }
  const std::vector<SeenBox>& seen() const { return seen_; }

 private:
  void Poll() {
    QWidget* box = QApplication::activeModalWidget();
    if (!box || !box->isVisible()) return;
    SeenBox seen;
    seen.title = box->windowTitle();
    const auto* text = box->findChild<QLabel*>(QStringLiteral("message_text"));
    seen.text = text ? text->text() : QString();
    seen.text_width = text ? text->width() : 0;
    seen.text_lines = text ? text->height() / QFontMetrics(text->font()).lineSpacing() : 0;
    seen.has_icon = box->findChild<QLabel*>(QStringLiteral("message_icon")) != nullptr;
    seen.geometry = box->frameGeometry();
    seen_.push_back(seen);
    QWidget* target = box->focusWidget() ? box->focusWidget() : box;
    QTest::keyClick(target, key_);
  }

  Qt::Key key_;
  QTimer timer_;
  std::vector<SeenBox> seen_;
};

}  // namespace app::test
