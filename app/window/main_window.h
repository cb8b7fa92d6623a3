// TForm1 is the program's one window: a button that starts the update run
// and a status label that shows the definition being worked on. The window
// owns its components for its whole life; the run itself is UpdateRun, which
// the button's handler starts and whose errors it shows. UI thread only.
//
//   +-- Atualiza Merkalo -------------------+   outer size 348 x 157, frame
//   |          [   Atualizar   ]            |   included; placed at 1, 1
//   |                                       |
//   |     CLIENTES - NOME - A - 40          |   lbStatus, maroon, centred
//   +---------------------------------------+
#pragma once

#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "engine/progress.h"
#include "schema/engine_interface.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace app {

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  // `program_folder` (ending in "/") is the database folder: the
  // executable's own folder in the real program. While the window exists it
  // receives the program's status captions, shows its message boxes and
  // asks for the passwords of encrypted tables.
  explicit TForm1(std::string program_folder, QWidget* parent = nullptr);

  // Asks for the database folder; nullopt when the user cancels.
  using FolderAsker = std::function<std::optional<std::string>(QWidget* parent)>;
  // With an asker, a click whose database folder holds no definition file
  // (the program installed elsewhere, started from a menu) first asks for
  // the folder: a cancel leaves the window as it was and runs nothing; the
  // folder chosen is the database from then on. Without one (the default)
  // the folder given to the constructor is always the database.
  void SetFolderAsker(FolderAsker ask) { ask_folder_ = std::move(ask); }
  const std::string& DatabaseFolder() const { return program_folder_; }
  ~TForm1() override;
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  QPushButton* BitBtn1;   // owned by the window
  schema::TTable Table1;  // pointed at the database folder by each run
  QLabel* lbStatus;       // owned by the window
  // Below the status, shown only while the engine reports a long rewrite,
  // sort or index build (its records done of its total).
  QProgressBar* pbProgress;

  // One whole update run; closes the window when it reaches the end, shows
  // the error display and stays open when an error ends it. The run works
  // on a thread of its own while the window goes on painting (busy cursor
  // over it); its captions, message boxes and password questions come to
  // the window's thread, and the call returns when the run has ended. A
  // press while a run works (Return, a click) starts nothing; closing the
  // window then asks the run to stop at its next safe point and closes it
  // once the run has ended, without the error display.
  void BitBtn1Click();
  bool Running() const { return running_; }
  // The least time between two progress reports (tests shorten it).
  void SetProgressInterval(std::chrono::milliseconds interval) { progress_interval_ = interval; }
  void FormShow();
  // Places the window one pixel from the top-left corner of the screen.
  void FormCreate();

  // The status caption as Windows-1252 text; an "&" marks the next
  // character as an accelerator (underlined), "&&" shows one "&".
  void SetStatusCaption(const std::string& caption);
  const std::string& StatusCaption() const { return status_caption_; }

  // The designed outer size, frame included.
  static constexpr int kOuterWidth = 348;
  static constexpr int kOuterHeight = 157;

 protected:
  void showEvent(QShowEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void FitOuterSize();
  void ShowStatusNow(const std::string& caption);
  void ShowProgress(const engine::ProgressReport& report);
  // Runs `work` on the window's thread and returns when it is done.
  void OnWindowThread(const std::function<void()>& work);

  // Whether a run may start: the database folder holds the definition
  // file, or the asker gave one.
  bool ChooseDatabaseFolder();

  std::string program_folder_;
  std::string status_caption_;
  FolderAsker ask_folder_;
  bool running_ = false;
  bool close_when_done_ = false;
  std::chrono::milliseconds progress_interval_{250};
};

// The label's rich text for a caption with "&" accelerator marks.
QString AcceleratorHtml(const QString& caption);

// The platform's folder dialog (QFileDialog), titled kChooseDatabaseTitle,
// starting in the working folder; the folder chosen ends in "/".
std::optional<std::string> AskDatabaseFolder(QWidget* parent);

}  // namespace app
