#pragma once
// TfrmQueryLogs ("查看系统日志"): today's day log, read line by line with the
// viewer's own rules, which end the display at the first line it cannot take.

#include <QDialog>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/BackgroundJob.h"
#include "console/ViewerFrame.h"

class QFrame;
class QLabel;
class QListView;
class QPushButton;

namespace kelv {

// Why the day log's display ended.
enum class TDayLogStop {
  None,       // the end of the file
  EmptyLine,  // a line with nothing before its CR LF
  LongLine,   // a line of more than 1022 bytes: no CR LF within 1024 bytes
  NoLineEnd,  // the last line has no CR LF
  ZeroByte,   // a zero byte before the line's CR LF
  ReadError,  // the file could not be opened or read
  Cancelled,  // the viewer closed first
};

struct TDayLogRead {
  bool Exists = false;
  std::vector<std::string> Lines;  // GBK, without their CR LF
  TDayLogStop Stop = TDayLogStop::None;
  int64_t StopLine = 0;  // the line of the file (from 1) that ended the display
  std::string Error;     // ReadError: why (GBK)
};

// Reads the day log as the viewer shows it: from each line's start, a window
// of 1024 bytes cut at its first zero byte; the line is what stands before
// the window's first CR LF, and the next line starts behind that CR LF. A
// window without CR LF, or with it at its very start, ends the reading.
TDayLogRead ReadDayLog(const std::string& path, const std::atomic<bool>& cancel);

// What the viewer says about an early end; empty when the file was read to
// its end (or is missing).
QString DayLogStopText(const TDayLogRead& read);

// AppDir + "/Log/" + today as YYYYMMDD + ".log".
std::string TodaysDayLogFile(const std::string& appDir);

class TfrmQueryLogs : public QDialog {
  Q_OBJECT

 public:
  using TReader = std::function<TDayLogRead(const std::string& path, const std::atomic<bool>& cancel)>;

  // Starts reading today's day log of appDir at once; reader replaces
  // ReadDayLog (tests).
  explicit TfrmQueryLogs(const std::string& appDir, QWidget* parent = nullptr, TReader reader = nullptr);
  ~TfrmQueryLogs() override;

  const std::string& FileName() const { return fileName_; }
  // Reading the file.
  bool Loading() const { return job_.Running(); }

  QFrame* pnlHeader = nullptr;
  QLabel *Image1 = nullptr, *Label6 = nullptr, *Label7 = nullptr;
  QFrame* pnl1 = nullptr;
  QLabel* pnl2 = nullptr;
  QListView* mmolog = nullptr;
  TLogLines* Lines = nullptr;
  // Says that the log is being read, and why its display ended early.
  QLabel* lblReadState = nullptr;
  QPushButton* btnCancel = nullptr;

 signals:
  // The view holds what was read.
  void loaded();

 private:
  void FormCreate();

  std::string fileName_;
  TReader reader_;
  TBackgroundJob job_;
};

}  // namespace kelv
