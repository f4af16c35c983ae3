// The simulator's event loop: the announcement and link listeners, the
// current link, commands on standard input, SIGINT/SIGTERM and --seconds.
// Everything runs on the thread that calls Run; no field is shared.
#pragma once

#include <memory>
#include <string>

#include "EventLog.h"
#include "LinkSession.h"
#include "MediaSource.h"
#include "PhoneOptions.h"
#include "TcpListener.h"
#include "UniqueFd.h"

namespace zelvo::phone {

class PhoneSimulator {
 public:
  PhoneSimulator(PhoneOptions options, MediaSourceFactory media, EventLog& log);

  // Runs until quit, a signal or the end of --seconds. Returns the exit code:
  // 0 for a normal end, 1 when the listeners or signals cannot be set up.
  // SIGINT and SIGTERM must be blocked in every thread before the call.
  int Run();

 private:
  bool SetUp();
  void ServeAnnouncements();
  void AcceptLinks(double now);
  void ReadCommands(double now);
  void RunCommand(const PhoneCommand& command, double now);
  void Fail(const std::string& message);

  const PhoneOptions options_;
  MediaSourceFactory media_;
  EventLog& log_;
  std::unique_ptr<TcpListener> announceListener_;
  std::unique_ptr<TcpListener> linkListener_;
  UniqueFd signals_;                      // signalfd for SIGINT and SIGTERM
  std::unique_ptr<LinkSession> session_;  // the live link, if any
  int links_ = 0;                         // links accepted so far
  bool stdinOpen_ = true;
  std::string stdinBuffer_;  // a partial command line
  std::string quitReason_;   // set when the loop is to end
};

}  // namespace zelvo::phone
