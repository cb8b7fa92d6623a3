#include "app/window/main_window.h"

#include <QAbstractTextDocumentLayout>
#include <QCloseEvent>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QTextDocument>
#include <QThread>
#include <filesystem>
#include <system_error>
#include <thread>

#include "app/program_folder.h"
#include "app/texts.h"
#include "app/update_run.h"
#include "app/window/message_box.h"
#include "app/window/password_box.h"
#include "app/window/qt_text.h"
#include "schema/messages.h"

namespace app {
namespace {

// "MS Sans Serif" where it is installed, else the closest sans faces. A
// pixel size keeps the designed 96-dpi metrics whatever the screen.
QFont DesignFont(bool bold) {
  QFont font;
  font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                    QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(11);
  font.setBold(bold);
  return font;
}

// A centred single-line label: text wider than the label is cut at both
// ends, keeping its middle in view, as the platform's centred labels do
// (Qt's rich-text label would keep the start and cut only the end).
class CentredLabel : public QLabel {
 public:
  explicit CentredLabel(QWidget* parent) : QLabel(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QTextDocument document;
    document.setDefaultFont(font());
    document.setDocumentMargin(0);
    QTextOption option = document.defaultTextOption();
    option.setWrapMode(QTextOption::NoWrap);
    document.setDefaultTextOption(option);
    document.setHtml(text());
    QPainter painter(this);
    painter.setClipRect(rect());
    painter.translate((width() - document.idealWidth()) / 2.0, 0);
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette = palette();
    context.palette.setColor(QPalette::Text, palette().color(QPalette::WindowText));
    document.documentLayout()->draw(&painter, context);
  }
};

void SetColour(QWidget* widget, QPalette::ColorRole role, const QColor& colour) {
  QPalette palette = widget->palette();
  palette.setColor(role, colour);
  widget->setPalette(palette);
}

}  // namespace

TForm1::TForm1(std::string program_folder, QWidget* parent)
    : QWidget(parent), program_folder_(std::move(program_folder)) {
  setWindowTitle(Cp1252ToQString(kWindowCaption));
  setFont(DesignFont(false));
  SetColour(this, QPalette::Window, palette().color(QPalette::Button));  // button face
  // Offscreen and before mapping there is no frame, so the client starts at
  // the outer size; FitOuterSize shrinks it once the frame is known.
  resize(kOuterWidth, kOuterHeight);
  move(242, 156);

  lbStatus = new CentredLabel(this);
  lbStatus->setGeometry(8, 80, 316, 17);
  lbStatus->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  lbStatus->setWordWrap(false);
  lbStatus->setTextFormat(Qt::RichText);
  lbStatus->setFont(DesignFont(true));
  SetColour(lbStatus, QPalette::WindowText, QColor(128, 0, 0));
  SetStatusCaption(kInitialStatus);

  BitBtn1 = new QPushButton(Cp1252ToQString(kButtonCaption), this);
  BitBtn1->setGeometry(103, 17, 122, 29);
  BitBtn1->setFont(DesignFont(true));
  SetColour(BitBtn1, QPalette::ButtonText, QColor(0, 0, 255));
  BitBtn1->setFocus();
  // Return presses the focused button, as Enter does on the platform the
  // window's design comes from (Space too, as everywhere).
  BitBtn1->setAutoDefault(true);
  connect(BitBtn1, &QPushButton::clicked, this, &TForm1::BitBtn1Click);

  pbProgress = new QProgressBar(this);
  pbProgress->setGeometry(8, 102, 316, 10);
  pbProgress->setRange(0, 1000);
  pbProgress->setTextVisible(false);
  pbProgress->hide();

  // The run calls these on its own thread: each is done on the window's.
  schema::SetMessageHandlers(
      {[this](const std::string& text) { OnWindowThread([&text] { ShowMessageBox(text); }); },
       [this](const std::string& caption) {
         OnWindowThread([this, &caption] { ShowStatusNow(caption); });
       }});
  schema::SetPasswordHandler([this](const std::string& table, int attempt) {
    std::optional<std::string> password;
    OnWindowThread([&] { password = AskTablePassword(table, attempt); });
    return password;
  });
  FormCreate();
}

TForm1::~TForm1() {
  schema::SetPasswordHandler({});
  schema::SetMessageHandlers({});
}

void TForm1::FormCreate() {
  move(x(), 1);
  move(1, y());
}

void TForm1::FormShow() {}

bool TForm1::ChooseDatabaseFolder() {
  std::error_code error;
  if (!ask_folder_ || std::filesystem::is_regular_file(DefinitionFilePath(program_folder_), error))
    return true;
  const std::optional<std::string> chosen = ask_folder_(this);
  if (!chosen) return false;
  program_folder_ = WithTrailingSeparator(*chosen);
  return true;
}

void TForm1::BitBtn1Click() {
  // A press while the run works (a Return held down, a second click) is
  // not kept for later.
  if (running_) return;
  if (!ChooseDatabaseFolder()) return;
  running_ = true;
  close_when_done_ = false;
  engine::ClearStopRequest();
  setCursor(Qt::WaitCursor);
  engine::SetProgressInterval(progress_interval_);
  engine::SetProgressListener([this](const engine::ProgressReport& report) {
    QMetaObject::invokeMethod(
        this, [this, report] { ShowProgress(report); }, Qt::QueuedConnection);
  });
  std::string error;
  bool failed = false;
  QEventLoop loop;
  std::thread worker([&] {
    // Qt's event loop must not see an exception: every error ends here.
    try {
      UpdateRun run(Table1, program_folder_);
      run.Execute();
    } catch (const std::exception& e) {
      failed = true;
      error = e.what();
    } catch (...) {
      failed = true;
      error = "Unknown error";
    }
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  loop.exec();
  worker.join();
  engine::SetProgressListener({});
  engine::SetProgressInterval(std::chrono::milliseconds(250));
  pbProgress->hide();
  unsetCursor();
  engine::ClearStopRequest();
  running_ = false;
  if (failed && !close_when_done_) {
    ShowErrorDisplay(error);
    return;
  }
  close();
}

void TForm1::OnWindowThread(const std::function<void()>& work) {
  if (QThread::currentThread() == thread())
    work();
  else
    QMetaObject::invokeMethod(this, work, Qt::BlockingQueuedConnection);
}

void TForm1::ShowProgress(const engine::ProgressReport& report) {
  if (!running_) return;
  if (report.done >= report.total) {
    pbProgress->hide();
    return;
  }
  pbProgress->setValue(static_cast<int>(report.done * 1000 / report.total));
  pbProgress->show();
}

void TForm1::closeEvent(QCloseEvent* event) {
  // The run's thread uses the window's table and handlers: the run is
  // asked to stop at its next safe point (the table it works on stays as
  // it was), and the window closes once it has.
  if (running_) {
    close_when_done_ = true;
    engine::RequestStop();
    event->ignore();
    return;
  }
  QWidget::closeEvent(event);
}

void TForm1::SetStatusCaption(const std::string& caption) {
  status_caption_ = caption;
  lbStatus->setText(AcceleratorHtml(Cp1252ToQString(caption)));
}

void TForm1::ShowStatusNow(const std::string& caption) {
  SetStatusCaption(caption);
  // The run does not return to the event loop between definitions, so the
  // new caption is painted at once: the label, then the whole window.
  lbStatus->repaint();
  repaint();
}

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  FitOuterSize();
  FormShow();
}

void TForm1::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  FitOuterSize();  // a window manager reports its frame with a move
}

// The designed size includes the frame: the client area is whatever is left
// of 348 x 157 once the window manager's frame is known.
void TForm1::FitOuterSize() {
  const int frame_width = frameGeometry().width() - geometry().width();
  const int frame_height = frameGeometry().height() - geometry().height();
  const QSize client(kOuterWidth - frame_width, kOuterHeight - frame_height);
  if (size() != client) resize(client);
}

std::optional<std::string> AskDatabaseFolder(QWidget* parent) {
  const QString folder = QFileDialog::getExistingDirectory(
      parent, Cp1252ToQString(kChooseDatabaseTitle), QDir::currentPath());
  if (folder.isEmpty()) return std::nullopt;
  return WithTrailingSeparator(QFile::encodeName(QDir::toNativeSeparators(folder)).toStdString());
}

QString AcceleratorHtml(const QString& caption) {
  QString html = QStringLiteral("<span style=\"white-space:pre\">");
  for (qsizetype i = 0; i < caption.size(); ++i) {
    const QChar c = caption[i];
    if (c != QLatin1Char('&')) {
      html += QString(c).toHtmlEscaped();
    } else if (i + 1 < caption.size()) {
      const QChar next = caption[++i];
      if (next == QLatin1Char('&'))
        html += QStringLiteral("&amp;");
      else
        html += QStringLiteral("<u>") + QString(next).toHtmlEscaped() + QStringLiteral("</u>");
    }
    // A lone "&" at the end marks nothing and is not shown.
  }
  return html + QStringLiteral("</span>");
}

}  // namespace app
