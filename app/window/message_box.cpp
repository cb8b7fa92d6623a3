#include "app/window/message_box.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFontInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTextLayout>
#include <QVBoxLayout>
#include <algorithm>

#include "app/texts.h"
#include "app/window/qt_text.h"

namespace app {
namespace {

// A carriage return breaks the line in a box, as a line feed does.
QString DisplayText(const std::string& text) {
  QString shown = Cp1252ToQString(text);
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return shown;
}

// The message text: plain, wrapped at word boundaries and, where one word
// is wider than the box allows (a long path), inside the word, so no part
// of the text is ever cut off. Its width is that of the widest line, at
// most `max_width`; its height follows from the wrapping.
class MessageText : public QLabel {
 public:
  MessageText(const QString& text, int max_width, QWidget* parent) : QLabel(parent) {
    setObjectName(QStringLiteral("message_text"));
    setTextFormat(Qt::PlainText);  // shown unaltered: no markup, no "&" marks
    setText(text);
    const QFontMetrics metrics(font());
    int widest = 0;
    for (const QString& line : text.split(QLatin1Char('\n')))
      widest = std::max(widest, metrics.horizontalAdvance(line));
    const int width = std::clamp(widest + 1, 1, std::max(1, max_width));
    setFixedSize(width, Lay(width, nullptr));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    Lay(width(), &painter);
  }

 private:
  // Lays the paragraphs out `width` pixels wide, drawing them when a painter
  // is given; returns the height used.
  int Lay(int width, QPainter* painter) const {
    const QFontMetrics metrics(font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    int y = 0;
    for (const QString& paragraph : text().split(QLatin1Char('\n'))) {
      QTextLayout layout(paragraph, font());
      layout.setTextOption(option);
      layout.beginLayout();
      int lines = 0;
      for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += metrics.lineSpacing();
        ++lines;
      }
      layout.endLayout();
      if (lines == 0) y += metrics.lineSpacing();  // an empty paragraph is an empty line
      if (painter) layout.draw(painter, QPointF(0, 0));
    }
    return y;
  }
};

// A dialog that centres itself on the screen once its final size is known.
class MessageDialog : public QDialog {
 public:
  MessageDialog(QRect area, Qt::WindowFlags flags) : QDialog(nullptr, flags), area_(area) {}

 protected:
  void showEvent(QShowEvent* event) override {
    QDialog::showEvent(event);
    const QSize outer = frameGeometry().size();
    move(area_.x() + (area_.width() - outer.width()) / 2,
         area_.y() + (area_.height() - outer.height()) / 2);
  }

 private:
  QRect area_;
};

}  // namespace

int TitleWidth(const QString& title, int title_bar_height) {
  // The title bar's font is the window manager's own, often larger than the
  // application's: a bold face of the application font, at least 13 pixels
  // (10 points at 96 dpi), stands in for it. Beside the title a window
  // manager may put the window's icon and three buttons (openbox shows
  // iconify, maximize and close even on a box of fixed size), each about a
  // title bar high, with padding between them.
  QFont font = QApplication::font();
  font.setBold(true);
  if (font.pixelSize() > 0 ? font.pixelSize() < 13 : QFontInfo(font).pixelSize() < 13)
    font.setPixelSize(13);
  return QFontMetrics(font).horizontalAdvance(title) + 6 * title_bar_height;
}

namespace {

void RunBox(const std::string& text, bool error_icon) {
  QScreen* screen = QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
  MessageDialog box(area, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                              Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  box.setObjectName(QStringLiteral("message_box"));
  box.setWindowTitle(ApplicationTitle());
  box.setWindowModality(Qt::ApplicationModal);

  auto* body = new QHBoxLayout;
  if (error_icon) {
    auto* icon = new QLabel(&box);
    icon->setObjectName(QStringLiteral("message_icon"));
    const int extent = box.style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, &box);
    icon->setPixmap(
        box.style()->standardIcon(QStyle::SP_MessageBoxCritical, nullptr, &box).pixmap(extent));
    icon->setAlignment(Qt::AlignTop);
    body->addWidget(icon);
  }
  const QString shown = DisplayText(text);
  auto* label = new MessageText(shown, area.width() / 2, &box);
  body->addWidget(label, 1);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, Qt::Horizontal, &box);
  buttons->setCenterButtons(true);
  QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
  ok->setDefault(true);  // Enter; Esc rejects, which closes the box as well
  QObject::connect(buttons, &QDialogButtonBox::accepted, &box, &QDialog::accept);

  // Wide enough for the whole title beside the title bar's icon and
  // buttons, however short the text.
  const int bar = box.style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &box);
  const int margins = box.style()->pixelMetric(QStyle::PM_LayoutLeftMargin, nullptr, &box) +
                      box.style()->pixelMetric(QStyle::PM_LayoutRightMargin, nullptr, &box);
  buttons->setMinimumWidth(TitleWidth(box.windowTitle(), bar) - margins);

  auto* layout = new QVBoxLayout(&box);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  layout->addLayout(body);
  layout->addWidget(buttons);

  ok->setFocus();
  box.exec();
}

}  // namespace

QString ApplicationTitle(const QString& executable_path) {
  QString name = QFileInfo(executable_path).fileName();
  const qsizetype dot = name.indexOf(QLatin1Char('.'));
  if (dot >= 0) name.truncate(dot);
  if (name.size() > 1) name = name.left(1) + name.mid(1).toLower();
  return name;
}

QString ApplicationTitle() { return ApplicationTitle(QCoreApplication::applicationFilePath()); }

void ShowMessageBox(const std::string& text) { RunBox(text, false); }

void ShowErrorDisplay(const std::string& message) { RunBox(ErrorDisplayText(message), true); }

}  // namespace app
