#include "platform/ProcessRunner.h"

#include "platform/Clock.h"
#include "platform/windows/CommandLine.h"
#include "platform/windows/WindowsApi.h"

namespace zelvo::platform {
namespace {

constexpr DWORD kReadChunk = 2001;
constexpr DWORD kPollStepMs = 10;
constexpr DWORD kReapLimitMs = 5000;

// One handle, closed with its owner.
class UniqueHandle {
 public:
  explicit UniqueHandle(HANDLE h = nullptr) : handle_(h) {}
  ~UniqueHandle() { Reset(); }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  HANDLE Get() const { return handle_; }
  void Reset(HANDLE h = nullptr) {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = h;
  }

 private:
  HANDLE handle_;
};

DWORD RemainingMs(double deadline) {
  double left = deadline - MonotonicSeconds();
  return left <= 0 ? 0 : static_cast<DWORD>(left * 1000.0) + 1;
}

bool Ended(HANDLE process) {
  return WaitForSingleObject(process, 0) != WAIT_TIMEOUT;
}

// Bytes waiting in the pipe: >0 some, 0 none yet, -1 the pipe is closed
// (every writer let go) or broken.
long Waiting(HANDLE pipe) {
  DWORD available = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return -1;
  return static_cast<long>(available);
}

}  // namespace

ProcessRunner::Result ProcessRunner::Run(const std::vector<std::string>& argv, int timeoutMs,
                                         const std::function<bool()>& keepReading) {
  Result result;
  std::string commandLine;
  if (!BuildCommandLine(argv, &commandLine)) {
    result.outcome = Outcome::kNotStarted;
    result.error = argv.empty() || argv[0].empty() ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_NAME;
    return result;
  }
  // An inheritable pipe whose read end stays here.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!CreatePipe(&r, &w, &inherit, 0)) {
    result.outcome = Outcome::kNoPipe;
    result.error = static_cast<int>(GetLastError());
    return result;
  }
  UniqueHandle readEnd(r);
  UniqueHandle writeEnd(w);
  if (!SetHandleInformation(readEnd.Get(), HANDLE_FLAG_INHERIT, 0)) {
    result.outcome = Outcome::kNoPipe;
    result.error = static_cast<int>(GetLastError());
    return result;
  }

  // A job holds the program and whatever it starts, so a time-out ends them
  // all, as a process group does on Linux. Without one (the system refuses)
  // the time-out ends the program alone.
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;  // 68 bytes
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = writeEnd.Get();
  startup.hStdError = writeEnd.Get();
  PROCESS_INFORMATION info{};
  double deadline = MonotonicSeconds() + timeoutMs / 1000.0;
  // No application name: the system looks for the first word of the line
  // (beside the host program, in the current and system folders, on the
  // PATH, with ".exe" added). Suspended until it is in the job.
  BOOL started =
      CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                     CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &startup, &info);
  DWORD startError = started ? 0 : GetLastError();
  writeEnd.Reset();  // the child holds its own copy; end of file comes when it lets go
  if (!started) {
    result.outcome = Outcome::kNotStarted;
    result.error = static_cast<int>(startError);
    return result;
  }
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  bool inJob = job.Get() != nullptr && AssignProcessToJobObject(job.Get(), process.Get());
  ResumeThread(thread.Get());

  // Read until the pipe closes, the program has ended with nothing more
  // waiting (something it started may keep the pipe open), or time is up.
  // Anonymous pipes cannot be waited on together with the process, so a
  // quiet pipe is looked at again every few milliseconds.
  char chunk[kReadChunk];
  for (;;) {
    DWORD wait = RemainingMs(deadline);
    if (wait == 0) break;
    long available = Waiting(readEnd.Get());
    if (available < 0) break;
    if (available == 0) {
      if (Ended(process.Get())) {
        if (Waiting(readEnd.Get()) == 0) break;  // written before it ended: read below
        continue;
      }
      WaitForSingleObject(process.Get(), wait < kPollStepMs ? wait : kPollStepMs);
      continue;
    }
    DWORD got = 0;
    DWORD want =
        static_cast<DWORD>(available) < kReadChunk ? static_cast<DWORD>(available) : kReadChunk;
    if (!ReadFile(readEnd.Get(), chunk, want, &got, nullptr) || got == 0) break;
    if (keepReading()) result.output.append(chunk, got);
  }
  readEnd.Reset();

  if (WaitForSingleObject(process.Get(), RemainingMs(deadline)) != WAIT_OBJECT_0) {
    if (!inJob || !TerminateJobObject(job.Get(), 1)) TerminateProcess(process.Get(), 1);
    WaitForSingleObject(process.Get(), kReapLimitMs);
    result.outcome = Outcome::kKilled;
    return result;
  }
  result.outcome = Outcome::kFinished;
  return result;
}

}  // namespace zelvo::platform
