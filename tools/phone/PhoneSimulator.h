// The simulator's event loop: the announcement and link listeners, the
// current link, multicast announcements, commands on standard input,
// SIGINT/SIGTERM and --seconds. Everything runs on the thread that calls Run;
// no field is shared (the DNS-SD registration runs on Avahi's own thread and
// only writes to the log).
#pragma once

#include <memory>
#include <string>

#include "DnsSdPublisher.h"
#include "LinkSession.h"
#include "MediaSource.h"
#include "MulticastAnnouncer.h"
#include "PhoneEvent.h"
#include "PhoneOptions.h"
#include "TcpListener.h"
#include "platform/UniqueFd.h"

namespace zelvo::phone {

class PhoneSimulator {
 public:
  // An empty `audio` factory sends no sound.
  PhoneSimulator(PhoneOptions options, MediaSourceFactory media, AudioSourceFactory audio,
                 JsonLines& log);

  // Runs until quit, a signal or the end of --seconds. Returns the exit code:
  // 0 for a normal end, 1 when the listeners, signals or announcing cannot be
  // set up (a missing Avahi daemon is logged, not fatal).
  // SIGINT and SIGTERM must be blocked in every thread before the call.
  int Run();

 private:
  bool SetUp();
  bool SetUpAnnouncing();
  void ServeAnnouncements();
  void AcceptLinks(double now);
  void ReadCommands(double now);
  void RunCommand(const PhoneCommand& command, double now);
  void Fail(const std::string& message);

  const PhoneOptions options_;
  MediaSourceFactory media_;
  AudioSourceFactory audio_;
  JsonLines& log_;
  std::unique_ptr<TcpListener> announceListener_;
  std::unique_ptr<TcpListener> linkListener_;
  platform::UniqueFd signals_;                     // signalfd for SIGINT and SIGTERM
  std::unique_ptr<MulticastAnnouncer> multicast_;  // with --multicast
  std::unique_ptr<DnsSdPublisher> dnssd_;          // with --dnssd
  std::unique_ptr<LinkSession> session_;           // the live link, if any
  int links_ = 0;                                  // links accepted so far
  bool stdinOpen_ = true;
  std::string stdinBuffer_;  // a partial command line
  std::string quitReason_;   // set when the loop is to end
};

}  // namespace zelvo::phone
