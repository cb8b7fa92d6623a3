// Checks, on the screen of a real window manager, that a message box shows
// its whole title: the title's text in the box's title bar must be as wide
// as the same title in a wide window. Run under X11 with a window manager
// (run_under_openbox.sh starts Xvfb and openbox); the program is named
// AtualizaMerkalo.title-check so that its boxes carry the window program's
// title. Exit status 0 when the title is whole, 1 when the window manager
// cut it, 2 when the screen could not be read. Writes box-title.png and
// wide-title.png (the title bars as read) into the working folder.
#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "app/window/message_box.h"

namespace {

// The width of the title's text in the title bar above `widget`'s client
// area, read from the screen: the columns around the label's middle holding
// a light pixel (the text; the bar's own colours are darker), gaps of a few
// pixels between letters included; -1 while no title bar is drawn there.
int TitleTextWidth(QWidget* widget, const char* image) {
  const QRect client = widget->geometry();
  const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
  const int top = client.y() - 17, bottom = client.y() - 3;
  if (top < 0) return -1;
  const auto light = [&](int x, int y) {
    const QColor c = screen.pixelColor(x, y);
    return c.red() >= 235 && c.green() >= 235 && c.blue() >= 235;
  };
  const auto inked = [&](int x) {
    for (int y = top; y <= bottom; ++y)
      if (light(x, y)) return true;
    return false;
  };
  // Xvfb's root window is black: no bar drawn yet.
  const QColor bar = screen.pixelColor(client.x() + 2, client.y() - 10);
  if (bar.red() + bar.green() + bar.blue() < 60) return -1;
  // The label sits between the window's icon and its buttons, so its middle
  // is left of the client's.
  const int centre = client.x() + client.width() / 2 - 20;
  int left = centre, right = centre;
  for (int x = centre, gap = 0; x > client.x() && gap < 6; --x) {
    gap = inked(x) ? 0 : gap + 1;
    if (gap == 0) left = x;
  }
  for (int x = centre, gap = 0; x < client.right() && gap < 6; ++x) {
    gap = inked(x) ? 0 : gap + 1;
    if (gap == 0) right = x;
  }
  screen.copy(client.x() - 4, top - 4, client.width() + 8, bottom - top + 8).save(image);
  return right - left + 1;
}

// TitleTextWidth once the window manager has drawn the bar (up to 5 s).
int WaitForTitle(QWidget* widget, const char* image) {
  int width = -1;
  for (int i = 0; i < 50 && width < 0; ++i) {
    QTest::qWait(100);
    width = TitleTextWidth(widget, image);
  }
  QTest::qWait(300);  // a bar drawn in two steps
  return TitleTextWidth(widget, image);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const QString title = app::ApplicationTitle();
  int box_width = -1;
  int box_frame = 0;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    QWidget* box = QApplication::activeModalWidget();
    if (box == nullptr || !box->isVisible()) return;
    poll.stop();
    box_frame = box->width();
    box_width = WaitForTitle(box, "box-title.png");
    QTest::keyClick(box->focusWidget() ? box->focusWidget() : box, Qt::Key_Return);
  });
  poll.start(50);
  app::ShowMessageBox("Processo Encerrado !!");

  QDialog wide;
  wide.setWindowTitle(title);
  wide.resize(900, 120);
  wide.show();
  wide.activateWindow();
  if (!QTest::qWaitForWindowActive(&wide, 5000)) return 2;
  const int whole = WaitForTitle(&wide, "wide-title.png");
  std::printf("title \"%s\": %d px wide in a %d px box, %d px in a wide window\n",
              title.toUtf8().constData(), box_width, box_frame, whole);
  if (box_width <= 0 || whole <= 0) return 2;
  return std::abs(box_width - whole) <= 2 ? 0 : 1;
}
