#pragma once
// What the downloads need of the service around them. The downloads know no
// socket and no timer: the service hands them requests, calls them on its
// send timer and tells them when a connection closes; they answer through
// this interface.

#include <cstdint>
#include <string>

#include "messaging/FuncTables.h"
#include "platform/IniFile.h"
#include "service/Intake/ClientSocket.h"

namespace kelv {

// The settings of the downloads, as the configuration gives them.
struct TDownloadSettings {
  // True: the file list shows the plain files; false: only their twins.
  bool ListPlainFiles = true;
  // Two periods (milliseconds of the day) in which downloads are allowed; a
  // start later than its end runs across midnight.
  int32_t DownloadStart1 = TimeOfDayMs(15, 2);
  int32_t DownloadEnd1 = TimeOfDayMs(8, 0);
  int32_t DownloadStart2 = TimeOfDayMs(11, 35);
  int32_t DownloadEnd2 = TimeOfDayMs(13, 25);
  // True: Saturday and Sunday are free of the periods.
  bool DownloadWeekendFree = true;
  // A job whose client has acknowledged nothing it was sent for this long
  // (seconds) ends and its connection is closed.
  int32_t JobIdleSeconds = 60;
};

class TDownloadHost {
 public:
  virtual ~TDownloadHost() = default;
  // Sends one whole reply on the connection. False: the connection is gone
  // (its slot holds another ConnId or none) or the send failed.
  virtual bool SendToClient(ConnId id, const std::string& bytes) = 0;
  // The connection's queued output is past its high-water mark: its jobs
  // wait for a later tick.
  virtual bool OutputBusy(ConnId id) = 0;
  // What the client has acknowledged of its connection's output and what
  // the kernel still holds for it; false when that cannot be known.
  virtual bool SendProgress(ConnId id, TSendProgress& progress) = 0;
  // Has the connection's kernel ask its client for the room it has every
  // Seconds while nothing else goes to it; 0: no more.
  virtual void AskForWindow(ConnId id, int seconds) = 0;
  // Whether id is still an open connection of a listener whose port text
  // (trimmed) is ListenPort.
  virtual bool ClientOpen(ConnId id, const std::string& listenPort) = 0;
  // One block went out: the service's counters of received and processed
  // requests each grow by one.
  virtual void BlockSent() = 0;
  // The settings now in force.
  virtual TDownloadSettings Settings() = 0;
  // The peer's IPv4 address as dotted text; empty when it cannot be read.
  virtual std::string ClientAddress(ConnId id) = 0;
  // Closes the connection (a client that takes nothing it is sent) and logs
  // it; its close reports reach the downloads as any other close.
  virtual void CloseIdleClient(ConnId id) = 0;
  // The service's log: kind 0 information, 1 error, other warning (GBK).
  virtual void WriteLog(int32_t kind, const std::string& text) = 0;
};

}  // namespace kelv
