#pragma once
// The fault switches' control: one text command at a time, from the command
// line at start or from lines on stdin while running.

#include <string>

#include "AsyncSide.h"
#include "Responder.h"
#include "SyncSide.h"

namespace kelv::uppersim {

class Control {
 public:
  Control(AsyncSide& async, AsyncFaults& asyncFaults, ContentFaults& content, SyncSide& sync)
      : async_(async), asyncFaults_(asyncFaults), content_(content), sync_(sync) {}

  // "" when applied, else why not. Sets *quit for "quit".
  std::string Apply(const std::string& line, bool* quit);

 private:
  AsyncSide& async_;
  AsyncFaults& asyncFaults_;
  ContentFaults& content_;
  SyncSide& sync_;
};

}  // namespace kelv::uppersim
