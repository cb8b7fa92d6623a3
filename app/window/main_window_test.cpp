#include "app/window/main_window.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QApplication>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/test_helpers.h"
#include "app/texts.h"
#include "app/window/message_box.h"
#include "app/window/modal_closer.h"
#include "app/window/qt_text.h"
#include "engine/io/file_system.h"
#include "engine/table/table.h"
#include "testing/table_builder.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// Counts the pixels of `rect` in `image` that are close to `colour`.
int CountPixels(const QImage& image, const QRect& rect, const QColor& colour) {
  int count = 0;
  for (int y = rect.top(); y <= rect.bottom(); ++y)
    for (int x = rect.left(); x <= rect.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - colour.red()) < 40 && std::abs(c.green() - colour.green()) < 40 &&
          std::abs(c.blue() - colour.blue()) < 40)
        ++count;
    }
  return count;
}

void ExpectDesignFont(const QFont& font, bool bold) {
  ASSERT_FALSE(font.families().isEmpty());
  EXPECT_EQ(font.families().first(), QStringLiteral("MS Sans Serif"));
  EXPECT_EQ(font.pixelSize(), 11);
  EXPECT_EQ(font.bold(), bold);
}

bool AnyTopLevelVisible() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (widget->isVisible()) return true;
  return false;
}

class MainWindowTest : public testing::Test {
 protected:
  MainWindowTest() : cwd_(work_.path()) {}
  ~MainWindowTest() override { EXPECT_FALSE(AnyTopLevelVisible()); }
  fs::path LogPath() const { return work_.path() / "_LogTavrolin.txt"; }

  testing_support::TempDir database_;
  testing_support::TempDir work_;
  test::WorkingDirectory cwd_;
};

TEST_F(MainWindowTest, DesignedLayoutTextsColoursAndFonts) {
  TForm1 form(database_.folder());
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));

  EXPECT_EQ(form.windowTitle(), QStringLiteral("Atualiza Merkalo"));
  EXPECT_EQ(form.pos(), QPoint(1, 1));
  EXPECT_EQ(form.frameGeometry().size(), QSize(348, 157));
  ExpectDesignFont(form.font(), false);
  EXPECT_EQ(form.palette().color(QPalette::Window), form.palette().color(QPalette::Button));

  EXPECT_EQ(form.lbStatus->geometry(), QRect(8, 80, 316, 17));
  EXPECT_EQ(form.StatusCaption(), "Atualiza\xE7\xE3o Merkalo");
  EXPECT_TRUE(form.lbStatus->text().contains(QStringLiteral("Atualização Merkalo")));
  EXPECT_EQ(form.lbStatus->alignment(), Qt::AlignHCenter | Qt::AlignTop);
  EXPECT_FALSE(form.lbStatus->wordWrap());
  ExpectDesignFont(form.lbStatus->font(), true);
  EXPECT_EQ(form.lbStatus->palette().color(QPalette::WindowText), QColor(128, 0, 0));

  EXPECT_EQ(form.BitBtn1->geometry(), QRect(103, 17, 122, 29));
  EXPECT_EQ(form.BitBtn1->text(), QStringLiteral("Atualizar"));
  EXPECT_TRUE(form.BitBtn1->icon().isNull());
  ExpectDesignFont(form.BitBtn1->font(), true);
  EXPECT_EQ(form.BitBtn1->palette().color(QPalette::ButtonText), QColor(0, 0, 255));
  EXPECT_EQ(form.Table1.TableName(), "CONDPAG.DB");

  // The colours reach the screen: maroon text in the label, blue in the button.
  const QImage image = form.grab().toImage();
  EXPECT_GT(CountPixels(image, form.lbStatus->geometry(), QColor(128, 0, 0)), 20);
  EXPECT_GT(CountPixels(image, form.BitBtn1->geometry(), QColor(0, 0, 255)), 20);

  // Resizing moves nothing.
  form.resize(600, 400);
  EXPECT_EQ(form.lbStatus->geometry(), QRect(8, 80, 316, 17));
  EXPECT_EQ(form.BitBtn1->geometry(), QRect(103, 17, 122, 29));
  form.close();
}

TEST_F(MainWindowTest, RunOnFileWithoutDefinitionsWritesEmptyLogAndCloses) {
  test::WriteDefinitions(database_, "Tabela;Campo;Tipo;Tamanho\r\n\r\n");
  TForm1 form(database_.folder());
  form.show();
  test::ModalCloser closer(Qt::Key_Return);
  QTest::mouseClick(form.BitBtn1, Qt::LeftButton);

  ASSERT_EQ(closer.seen().size(), 1u);
  EXPECT_EQ(closer.seen()[0].text, QStringLiteral("Processo Encerrado !!"));
  EXPECT_EQ(closer.seen()[0].title, ApplicationTitle());
  EXPECT_FALSE(closer.seen()[0].has_icon);
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(form.StatusCaption(), "Atualiza\xE7\xE3o Merkalo");
  ASSERT_TRUE(fs::is_regular_file(LogPath()));
  EXPECT_EQ(test::ReadFile(LogPath()), "");
}

// Counts the times a widget is shown.
class ShowCounter : public QObject {
 public:
  int shown = 0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) ++shown;
    return QObject::eventFilter(watched, event);
  }
};

// T with `records` records, keyed on ID.
void WriteBigTable(const testing_support::TempDir& database, int records) {
  testing_support::TableSpec spec{
      "T", {{"ID", engine::FieldType::kLong, 4}, {"NOME", engine::FieldType::kAlpha, 10}}, 1, {}};
  for (int i = 1; i <= records; ++i) spec.rows.push_back({std::to_string(i), "N"});
  const engine::Result r = testing_support::WriteTable(database.folder(), spec);
  ASSERT_TRUE(r.ok()) << r.message();
}

std::size_t FieldCount(const testing_support::TempDir& database) {
  std::unique_ptr<engine::Table> table;
  const engine::Result r = engine::Table::OpenForReading(engine::DefaultFileSystem(),
                                                         database.folder(), "T", "", &table);
  EXPECT_TRUE(r.ok()) << r.message();
  return table ? table->fields().size() : 0;
}

// While the run works the window's thread is free: its timers fire, the
// cursor over it is busy, the progress bar shows how far the rewrite got
// (and goes once it is done), and a Return pressed then runs nothing more.
TEST_F(MainWindowTest, TheRunWorksOffTheWindowsThread) {
  WriteBigTable(database_, 60000);
  test::WriteDefinitions(database_, "tbT;EXTRA;A;5\r\n");
  TForm1 form(database_.folder());
  form.SetProgressInterval(std::chrono::milliseconds(0));
  ShowCounter bar;
  form.pbProgress->installEventFilter(&bar);
  form.show();
  int ticks_while_running = 0;
  bool busy_cursor = true;
  bool pressed = false;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    if (!form.Running() || QApplication::activeModalWidget() != nullptr) return;
    ++ticks_while_running;
    busy_cursor = busy_cursor && form.cursor().shape() == Qt::WaitCursor;
    if (!pressed) QTest::keyClick(form.BitBtn1, Qt::Key_Return);
    pressed = true;
  });
  timer.start(1);
  test::ModalCloser closer(Qt::Key_Return);
  QTest::mouseClick(form.BitBtn1, Qt::LeftButton);

  EXPECT_GT(ticks_while_running, 0);
  EXPECT_TRUE(pressed);
  EXPECT_TRUE(busy_cursor);
  EXPECT_GT(bar.shown, 0);
  EXPECT_FALSE(form.pbProgress->isVisible());
  EXPECT_NE(form.cursor().shape(), Qt::WaitCursor);
  // One run: one closing message, one log entry, the field added once.
  ASSERT_EQ(closer.seen().size(), 1u);
  EXPECT_EQ(closer.seen()[0].text, QStringLiteral("Processo Encerrado !!"));
  const std::string log = test::ReadFile(LogPath());
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_EQ(FieldCount(database_), 3u);
  EXPECT_FALSE(form.isVisible());
}

// Closing the window while the run works stops the run at its next safe
// point: the table stays as it was, no box opens, and the window closes.
TEST_F(MainWindowTest, ClosingTheWindowStopsTheRun) {
  WriteBigTable(database_, 60000);
  test::WriteDefinitions(database_, "tbT;EXTRA;A;5\r\n");
  const std::string before = test::ReadFile(database_.path() / "T.DB");
  TForm1 form(database_.folder());
  form.show();
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    if (form.Running()) form.close();
  });
  timer.start(0);
  test::ModalCloser closer(Qt::Key_Return);
  QTest::mouseClick(form.BitBtn1, Qt::LeftButton);
  EXPECT_TRUE(closer.seen().empty());
  EXPECT_FALSE(form.isVisible());
  EXPECT_TRUE(test::ReadFile(database_.path() / "T.DB") == before);
  EXPECT_FALSE(fs::exists(LogPath()));
  for (const auto& entry : fs::directory_iterator(database_.path()))
    EXPECT_EQ(entry.path().filename().string().find(".~"), std::string::npos) << entry.path();
}

TEST_F(MainWindowTest, MissingDefinitionFileShowsErrorAndStaysOpen) {
  TForm1 form(database_.folder());
  form.show();
  test::ModalCloser closer(Qt::Key_Escape);
  QTest::mouseClick(form.BitBtn1, Qt::LeftButton);

  ASSERT_EQ(closer.seen().size(), 1u);
  EXPECT_EQ(closer.seen()[0].text,
            QString::fromStdString("Cannot open file \"" + database_.folder() +
                                   "_CamposAtualizacaoMerkalo.csv\". No such file or directory."));
  EXPECT_TRUE(closer.seen()[0].has_icon);
  EXPECT_EQ(closer.seen()[0].title, ApplicationTitle());
  EXPECT_TRUE(form.isVisible());
  EXPECT_FALSE(fs::exists(LogPath()));
  form.close();
}

TEST_F(MainWindowTest, ErrorsLeaveTheWindowOpenWithTheLastDefinitionShown) {
  // Type "0" lines for tables that exist ask for no work at all.
  test::WriteDefinitions(database_, "tbCLIENTES;NOME;0;40\r\ntbPEDIDOS;&Total;0;0\r\n");
  test::WriteFile(database_.path() / "CLIENTES.db", "");
  test::WriteFile(database_.path() / "PEDIDOS.db", "");
  fs::create_directory(LogPath());
  TForm1 form(database_.folder());
  form.show();
  {
    // The log's place is checked before the first definition.
    test::ModalCloser closer;
    QTest::mouseClick(form.BitBtn1, Qt::LeftButton);
    ASSERT_EQ(closer.seen().size(), 1u);
    EXPECT_EQ(closer.seen()[0].text,
              QString::fromStdString("Cannot create file \"" + LogPath().string() +
                                     "\". Is a directory."));
  }
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(form.StatusCaption(), "Atualiza\xE7\xE3o Merkalo");
  fs::remove(LogPath());
  {
    // An error in a line ends the run there (the empty PEDIDOS.db cannot
    // be opened).
    test::WriteDefinitions(database_, "tbCLIENTES;NOME;0;40\r\ntbPEDIDOS;&Total;A;10\r\n");
    test::ModalCloser closer;
    QTest::mouseClick(form.BitBtn1, Qt::LeftButton);
    ASSERT_EQ(closer.seen().size(), 1u);
    EXPECT_TRUE(closer.seen()[0].has_icon);
  }
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(form.StatusCaption(), "PEDIDOS - &Total - A - 10");
  EXPECT_EQ(form.lbStatus->text(), AcceleratorHtml(QStringLiteral("PEDIDOS - &Total - A - 10")));
  EXPECT_FALSE(fs::exists(LogPath()));

  // A further press starts again from the first line.
  test::WriteDefinitions(database_, "tbCLIENTES;NOME;0;40\r\ntbPEDIDOS;&Total;0;0\r\n");
  test::ModalCloser again;
  QTest::mouseClick(form.BitBtn1, Qt::LeftButton);
  ASSERT_EQ(again.seen().size(), 1u);
  EXPECT_EQ(again.seen()[0].text, QStringLiteral("Processo Encerrado !!"));
  EXPECT_FALSE(form.isVisible());
}

TEST_F(MainWindowTest, ReturnPressesTheFocusedButton) {
  test::WriteDefinitions(database_, "Tabela;Campo;Tipo;Tamanho\r\n");
  TForm1 form(database_.folder());
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  form.activateWindow();
  ASSERT_EQ(QApplication::focusWidget(), form.BitBtn1);
  test::ModalCloser closer;
  QTest::keyClick(form.BitBtn1, Qt::Key_Return);
  ASSERT_EQ(closer.seen().size(), 1u);
  EXPECT_EQ(closer.seen()[0].text, QStringLiteral("Processo Encerrado !!"));
  EXPECT_FALSE(form.isVisible());
}

// The label is centred on one line: a wider caption keeps its middle in
// view and is cut at both ends.
TEST_F(MainWindowTest, StatusWiderThanTheLabelIsCutAtBothEnds) {
  TForm1 form(database_.folder());
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  const QColor maroon(128, 0, 0);
  const auto ink = [&](const std::string& caption, int from, int to) {
    form.SetStatusCaption(caption);
    const QImage image = form.lbStatus->grab().toImage();
    return CountPixels(image, QRect(from, 0, to - from, image.height()), maroon);
  };
  const int width = form.lbStatus->width();
  // Short: in the middle, nothing at the edges.
  EXPECT_GT(ink("MMM", width / 2 - 20, width / 2 + 20), 5);
  EXPECT_EQ(ink("MMM", 0, 40), 0);
  EXPECT_EQ(ink("MMM", width - 40, width), 0);
  // Wide text fills the label from edge to edge...
  EXPECT_GT(ink(std::string(120, 'M'), 0, 10), 5);
  EXPECT_GT(ink(std::string(120, 'M'), width - 10, width), 5);
  // ... and its two ends lie outside it: only blanks are left in view.
  EXPECT_EQ(ink("MMMM" + std::string(300, ' ') + "MMMM", 0, width), 0);
  form.close();
}

// Delivered beside its definition file the window keeps its own folder;
// installed elsewhere it asks, and a cancel runs nothing.
TEST_F(MainWindowTest, AsksForTheDatabaseFolderOnlyWhenItsOwnHoldsNoDefinitionFile) {
  test::WriteDefinitions(database_, "Tabela;Campo;Tipo;Tamanho\r\n");
  testing_support::TempDir installed;
  std::vector<std::optional<std::string>> answers = {std::nullopt, database_.folder()};
  int asked = 0;
  const auto asker = [&](QWidget* parent) {
    EXPECT_NE(parent, nullptr);
    return answers[static_cast<std::size_t>(asked++)];
  };
  {
    TForm1 form(installed.folder());
    form.SetFolderAsker(asker);
    form.show();
    test::ModalCloser closer(Qt::Key_Return);
    QTest::mouseClick(form.BitBtn1, Qt::LeftButton);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(closer.seen().empty());  // cancelled: no run, no error display
    EXPECT_TRUE(form.isVisible());
    EXPECT_FALSE(fs::exists(LogPath()));
    QTest::mouseClick(form.BitBtn1, Qt::LeftButton);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(form.DatabaseFolder(), database_.folder());
    ASSERT_EQ(closer.seen().size(), 1u);
    EXPECT_EQ(closer.seen()[0].text, QStringLiteral("Processo Encerrado !!"));
    EXPECT_FALSE(form.isVisible());
    EXPECT_TRUE(fs::exists(LogPath()));
  }
  TForm1 delivered(database_.folder());
  delivered.SetFolderAsker(asker);
  delivered.show();
  test::ModalCloser closer(Qt::Key_Return);
  QTest::mouseClick(delivered.BitBtn1, Qt::LeftButton);
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(delivered.isVisible());
}

// The asker is the file dialog in its folder mode.
TEST(FolderDialog, ChoosesAFolder) {
  testing_support::TempDir folder;
  QWidget parent;
  QString title;
  bool folders_only = false;
  QTimer::singleShot(0, [&] {
    for (int i = 0; i < 200; ++i) {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (dialog != nullptr) {
        title = dialog->windowTitle();
        folders_only = dialog->fileMode() == QFileDialog::Directory;
        dialog->setDirectory(QString::fromStdString(folder.path().string()));
        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
        return;
      }
      QTest::qWait(10);
    }
  });
  EXPECT_EQ(AskDatabaseFolder(&parent), folder.folder());
  EXPECT_EQ(title, Cp1252ToQString(kChooseDatabaseTitle));
  EXPECT_TRUE(folders_only);
}

// Started without a display, the window program says so in one line.
TEST(WindowProgram, WithoutADisplayItSaysSo) {
  testing_support::TempDir work;
  const fs::path err = work.path() / "err.txt";
  const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM '" AM_WINDOW_EXE
                              "' 2>'" +
                              err.string() + "' </dev/null";
  const int raw = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 1);
  const std::string said = test::ReadFile(err);
  EXPECT_EQ(said.rfind("AtualizaMerkalo: no display to open the window on", 0), 0u) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

// --version and --help print and exit, without a display too.
TEST(WindowProgram, VersionAndHelpPrintAndExit) {
  testing_support::TempDir work;
  const fs::path out = work.path() / "out.txt";
  for (const char* option : {"--version", "--help"}) {
    SCOPED_TRACE(option);
    const std::string command =
        "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM '" AM_WINDOW_EXE "' " +
        std::string(option) + " >'" + out.string() + "' </dev/null";
    const int raw = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 0);
    const std::string said = test::ReadFile(out);
    if (std::string(option) == "--version")
      EXPECT_EQ(said, "AtualizaMerkalo " AM_VERSION "\n");
    else
      EXPECT_NE(said.find("AtualizaMerkalo [OPTIONS]"), std::string::npos) << said;
  }
}

TEST(AcceleratorHtml, MarksHideTheAmpersand) {
  const std::pair<QString, QString> cases[] = {
      {"Atualiza\u00e7\u00e3o", "Atualiza\u00e7\u00e3o"},
      {"&Total", "<u>T</u>otal"},
      {"A && B", "A &amp; B"},
      {"a&", "a"},
      {"<b>x</b>", "&lt;b&gt;x&lt;/b&gt;"},
      {"&<", "<u>&lt;</u>"},
      {"A -  B", "A -  B"},  // blanks kept: the span is white-space:pre
  };
  for (const auto& [caption, inner] : cases) {
    SCOPED_TRACE(caption.toStdString());
    EXPECT_EQ(AcceleratorHtml(caption), QStringLiteral("<span style=\"white-space:pre\">") + inner +
                                            QStringLiteral("</span>"));
  }
}

TEST(ApplicationTitle, FileNameCutAtFirstDotAndLowerCased) {
  const std::pair<QString, QString> cases[] = {
      {"/opt/merkalo/AtualizaMerkalo", "Atualizamerkalo"},
      {"/opt/merkalo/AtualizaMerkalo.exe", "Atualizamerkalo"},
      {"/opt/m.x/ATUALIZA.v2.bin", "Atualiza"},
      {"atualiza", "atualiza"},
      {"/x/aBC", "abc"},  // the first character keeps its case
      {"/x/.hidden", ""},
      {"/x/\u00c9CRAN", "\u00c9cran"},
      {"/x/AB", "Ab"},
  };
  for (const auto& [path, title] : cases) {
    SCOPED_TRACE(path.toStdString());
    EXPECT_EQ(ApplicationTitle(path), title);
  }
}

TEST(MessageBox, CentredHalfScreenWideClosedByEnterOrEsc) {
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  const std::string long_text(400, 'w');
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
    SCOPED_TRACE(key);
    test::ModalCloser closer(key);
    ShowMessageBox("Erro ao Criar Campo X da tabela T\r\r" + long_text);
    ASSERT_EQ(closer.seen().size(), 1u);
    const test::SeenBox& box = closer.seen()[0];
    EXPECT_FALSE(box.has_icon);
    EXPECT_EQ(box.text,
              QString::fromStdString("Erro ao Criar Campo X da tabela T\n\n" + long_text));
    EXPECT_LE(box.text_width, screen.width() / 2);
    EXPECT_GE(box.text_lines, 4);  // two lines, an empty one, the long word broken
    EXPECT_LE(std::abs(box.geometry.center().x() - screen.center().x()), 1);
    EXPECT_LE(std::abs(box.geometry.center().y() - screen.center().y()), 1);
  }
  EXPECT_FALSE(AnyTopLevelVisible());
}

TEST(MessageBox, WideEnoughForItsWholeTitle) {
  test::ModalCloser closer;
  ShowMessageBox("Ok");
  ASSERT_EQ(closer.seen().size(), 1u);
  const int bar = QApplication::style()->pixelMetric(QStyle::PM_TitleBarHeight);
  EXPECT_GE(closer.seen()[0].geometry.width(), TitleWidth(ApplicationTitle(), bar));
  EXPECT_GT(
      TitleWidth(QStringLiteral("Atualizamerkalo"), bar),
      QFontMetrics(QApplication::font()).horizontalAdvance(QStringLiteral("Atualizamerkalo")));
}

TEST(MessageBox, ShortTextIsNotWrappedAndKeepsAmpersands) {
  test::ModalCloser closer;
  ShowMessageBox("Indice criado : .A&B-idx1.txt");
  ASSERT_EQ(closer.seen().size(), 1u);
  EXPECT_EQ(closer.seen()[0].text, QStringLiteral("Indice criado : .A&B-idx1.txt"));
  EXPECT_LT(closer.seen()[0].text_width,
            QGuiApplication::primaryScreen()->availableGeometry().width() / 2);
  EXPECT_EQ(closer.seen()[0].text_lines, 1);
}

}  // namespace
}  // namespace app
