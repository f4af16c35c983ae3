// One Lock and Unlock of a camera's frame mutex, as the frame producer and
// the frame pump take it about four times per picture: uncontended, in one
// thread, and with two threads taking it in turn.
#include <benchmark/benchmark.h>

#include <memory>

#include "platform/NamedMutex.h"
#include "support/TestEnvironment.h"

namespace {

void BM_NamedMutexLockUnlock(benchmark::State& state) {
  static zelvo::test::TestEnvironment* environment = nullptr;
  static std::unique_ptr<zelvo::platform::NamedMutex> mutex;
  if (state.thread_index() == 0) {
    environment = new zelvo::test::TestEnvironment;
    mutex = zelvo::platform::CreateNamedMutex("Local\\877A906B2F5F43268C9E6D05A19783C9");
  }
  for (auto _ : state) {
    if (!mutex->Lock(1000)) {
      state.SkipWithError("the mutex was not obtained");
      break;
    }
    mutex->Unlock();
  }
  if (state.thread_index() == 0) {
    mutex.reset();
    delete environment;
    environment = nullptr;
  }
}
BENCHMARK(BM_NamedMutexLockUnlock)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
