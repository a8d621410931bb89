#pragma once
// TfrmQueryProcessLogs ("查询业务日志"): today's request-error file of the
// asynchronous link, whose function ids the operator can turn into the
// functions' names once per opening.

#include <QDialog>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console/BackgroundJob.h"
#include "console/ViewerFrame.h"
#include "service/State/LogWriters.h"

class QFrame;
class QLabel;
class QListView;
class QPushButton;

namespace kelv {

struct TReqErrorLogRead {
  bool Exists = false;
  std::vector<std::string> Lines;  // GBK, without their line ends
  bool Failed = false;             // opening or reading failed: Lines holds what came before
  bool Cancelled = false;
  std::string Error;  // Failed: why (GBK)
};

// Every line of the file, split at CR LF, LF or CR; a line end at the very
// end of the file adds no empty line.
TReqErrorLogRead ReadRequestErrorLog(const std::string& path, const std::atomic<bool>& cancel);

// The line with its "&"-field 1 (the function id) replaced by the function's
// name ("未定义" for an id without one or a field that is no decimal
// number); every field is then followed by "&", so a closing "&" is added.
std::string ConvertFuncIdLine(std::string_view line);

class TfrmQueryProcessLogs : public QDialog {
  Q_OBJECT

 public:
  using TReader = std::function<TReqErrorLogRead(const std::string& path, const std::atomic<bool>& cancel)>;

  // Starts reading today's request-error file of appDir at once; reader
  // replaces ReadRequestErrorLog (tests).
  explicit TfrmQueryProcessLogs(const std::string& appDir, QWidget* parent = nullptr,
                                TReader reader = nullptr);
  ~TfrmQueryProcessLogs() override;

  const std::string& FileName() const { return fileName_; }
  // Reading the file or converting its lines.
  bool Busy() const { return job_.Running(); }
  // The shown lines (GBK) as they were read or converted.
  std::vector<std::string> Lines() const;

  // Turns the function ids of the memo's lines into names; once per opening.
  void btnConvertFlagClick();

  QFrame* pnlHeader = nullptr;
  QLabel *Image1 = nullptr, *lblTitle = nullptr, *lblLine = nullptr;
  QFrame* pnl1 = nullptr;
  QLabel *pnl3 = nullptr, *pnl5 = nullptr, *pnl7 = nullptr;
  QListView* mmolog = nullptr;
  QLabel* lblReadState = nullptr;
  QPushButton* btnConvertFlag = nullptr;
  QPushButton* btnCancel = nullptr;

 signals:
  // The memo holds the file's lines.
  void loaded();
  // The memo holds the converted lines (also after a failed conversion).
  void converted();

 private:
  void FormCreate();

  std::string fileName_;
  TReader reader_;
  // The lines, held once; the conversion reads them off the window thread
  // while nothing changes them.
  TLogLines* lines_ = nullptr;
  TBackgroundJob job_;
};

}  // namespace kelv
