// Drives the adb stand-in (tests/peers/fake-adb/adb, a Python program) for a
// test: a fresh folder for its state, a folder first on PATH that holds it
// (or, until Install, holds no adb at all), the devices it lists, and what it
// was asked. Used from the test's thread; create it before anything that may
// run adb, destroy it after.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/PeerSupport.h"

namespace zelvo::test {

struct FakeAdbDevice {
  std::string serial;
  std::string state = "device";
  uint16_t announcePort = 0;  // where the device's port 4697 leads on 127.0.0.1
  uint16_t linkPort = 0;      // where the device's port 4699 leads
};

class FakeAdb {
 public:
  // True when the stand-in can run here (it needs python3 on PATH).
  static bool Available() { return RunProgram({"python3", "-c", "pass"}) == 0; }

  // `installed` false: the PATH folder holds no adb until Install().
  explicit FakeAdb(bool installed = true) {
    char folder[] = "/tmp/zelvo-adb-XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    root_ = folder;
    std::filesystem::create_directory(StateDir());
    std::filesystem::create_directory(BinDir());
    if (const char* p = std::getenv("PATH")) oldPath_ = p;
    hadPath_ = std::getenv("PATH") != nullptr;
    // No other adb may be found: PATH keeps only folders without one.
    std::string path = BinDir();
    std::stringstream rest(oldPath_);
    for (std::string dir; std::getline(rest, dir, ':');) {
      if (!dir.empty() && access((dir + "/adb").c_str(), X_OK) != 0) path += ":" + dir;
    }
    setenv("PATH", path.c_str(), 1);
    if (const char* d = std::getenv("ZELVO_FAKE_ADB_DIR")) oldDir_ = d;
    hadDir_ = std::getenv("ZELVO_FAKE_ADB_DIR") != nullptr;
    setenv("ZELVO_FAKE_ADB_DIR", StateDir().c_str(), 1);
    SetState(nlohmann::json::object({{"devices", nlohmann::json::array()}}));
    if (installed) Install();
  }

  // Ends every forward, restores PATH and the state variable, removes the folders.
  ~FakeAdb() {
    if (root_.empty()) return;
    // The forwards must be gone before their folder: they write into it.
    std::vector<pid_t> forwards = EndForwards();
    WaitUntil(
        [&] {
          return std::all_of(forwards.begin(), forwards.end(),
                             [](pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; });
        },
        10000);
    if (hadPath_) {
      setenv("PATH", oldPath_.c_str(), 1);
    } else {
      unsetenv("PATH");
    }
    if (hadDir_) {
      setenv("ZELVO_FAKE_ADB_DIR", oldDir_.c_str(), 1);
    } else {
      unsetenv("ZELVO_FAKE_ADB_DIR");
    }
    for (int attempt = 0; attempt < 10; ++attempt) {
      std::error_code failed;
      std::filesystem::remove_all(root_, failed);
      if (!failed) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  FakeAdb(const FakeAdb&) = delete;
  FakeAdb& operator=(const FakeAdb&) = delete;

  bool Ready() const { return !root_.empty(); }
  std::string StateDir() const { return root_ + "/state"; }
  std::string BinDir() const { return root_ + "/bin"; }

  // Puts adb into the PATH folder.
  void Install() {
    std::string program = std::string(ZELVO_SOURCE_DIR) + "/tests/peers/fake-adb/adb";
    if (symlink(program.c_str(), (BinDir() + "/adb").c_str()) != 0) {
      ADD_FAILURE() << "cannot link " << BinDir() << "/adb: " << strerror(errno);
    }
  }

  // What "adb devices" lists from now on. Unlisted devices lose their forwards.
  void SetDevices(const std::vector<FakeAdbDevice>& devices) {
    nlohmann::json list = nlohmann::json::array();
    for (const FakeAdbDevice& d : devices) {
      list.push_back({{"serial", d.serial},
                      {"state", d.state},
                      {"announce_port", d.announcePort},
                      {"link_port", d.linkPort}});
    }
    state_["devices"] = list;
    SetState(state_);
  }
  // Commands ("devices", "forward", "kill-server", "" for none) that never end.
  void SetHang(const std::vector<std::string>& commands) {
    state_["hang"] = commands;
    SetState(state_);
  }
  void SetLineEnd(const std::string& end) {
    state_["line_end"] = end;
    SetState(state_);
  }
  // false: forwards are recorded and succeed, but nothing listens.
  void SetListen(bool listen) {
    state_["listen"] = listen;
    SetState(state_);
  }

  // The arguments of every run so far, in order.
  std::vector<std::vector<std::string>> Calls() const {
    std::vector<std::vector<std::string>> calls;
    for (const nlohmann::json& j : Lines("calls.jsonl")) {
      calls.push_back(j.value("args", std::vector<std::string>{}));
    }
    return calls;
  }
  // The runs with their process ids: {"pid": ..., "args": [...]}.
  std::vector<nlohmann::json> CallRecords() const { return Lines("calls.jsonl"); }
  // What the forwards did: "accepted", "refused", "forward_closed", each with
  // "local_port", "serial" and "remote_port".
  std::vector<nlohmann::json> Events() const { return Lines("events.jsonl"); }

  size_t CountCalls(const std::vector<std::string>& args) const {
    size_t n = 0;
    for (const auto& c : Calls()) n += c == args ? 1 : 0;
    return n;
  }
  size_t CountEvents(const std::string& event, int localPort) const {
    size_t n = 0;
    for (const nlohmann::json& e : Events()) {
      n += e.value("event", "") == event && e.value("local_port", 0) == localPort ? 1 : 0;
    }
    return n;
  }

  // Ends every forward process, as kill-server does; their process ids.
  std::vector<pid_t> EndForwards() const {
    std::vector<pid_t> ended;
    std::error_code ignored;
    std::filesystem::path forwards = StateDir() + "/forwards";
    if (!std::filesystem::is_directory(forwards, ignored)) return ended;
    for (const auto& f : std::filesystem::directory_iterator(forwards, ignored)) {
      std::ifstream in(f.path());
      nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
      pid_t pid = j.is_object() ? j.value("pid", 0) : 0;
      if (pid > 0 && kill(pid, SIGTERM) == 0) ended.push_back(pid);
    }
    return ended;
  }

 private:
  // Gone, or ended and waiting to be reaped by whoever adopted it.
  static bool Ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    return !stat.is_open() || close == std::string::npos || close + 2 >= text.size() ||
           text[close + 2] == 'Z' || text[close + 2] == 'X';
  }

  void SetState(const nlohmann::json& state) {
    state_ = state;
    std::string tmp = StateDir() + "/state.json.tmp";
    std::ofstream(tmp) << state.dump();
    std::rename(tmp.c_str(), (StateDir() + "/state.json").c_str());
  }
  std::vector<nlohmann::json> Lines(const std::string& name) const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(StateDir() + "/" + name);
    for (std::string line; std::getline(in, line);) {
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) lines.push_back(j);
    }
    return lines;
  }

  std::string root_;
  std::string oldPath_, oldDir_;
  bool hadPath_ = false, hadDir_ = false;
  nlohmann::json state_;
};

}  // namespace zelvo::test
