// The capture devices on Windows, for real under Wine: DirectShow's system
// device enumerator lists the capture-category monikers the test registers,
// CreateFileW opens the devices of a kernel driver that winedevice.exe runs,
// and DeviceIoControl carries the calls, with their deadline.
#include <gtest/gtest.h>
#include <objbase.h>
#include <strmif.h>

#include <cstring>
#include <memory>
#include <thread>

#include "TestCaptureDriver.h"
#include "platform/CaptureDevices.h"
#include "platform/Clock.h"

namespace zelvo::platform {
namespace {

using test::TestDevicePath;
using test::TestMoniker;

// Cameras and microphones both answer this code, in different sizes: a camera takes two words and
// fills 32 bytes, a microphone takes one word and fills 4.
constexpr uint32_t kQuery = 0x222008;

// The first call has no buffer and only measures; the second converts into a string of exactly
// that size. The length is passed explicitly, so no terminator is counted or written, and an empty
// string gives size 0 and an empty result.
std::string Utf8(const std::wstring& wide) {
  int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

// The devices listed that the test registered (the prefix may hold others).
std::vector<CaptureDeviceInfo> OurDevices() {
  std::vector<CaptureDeviceInfo> ours;
  for (CaptureDeviceInfo& info : SystemCaptureDevices().List()) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (info.devicePath.rfind("\\\\.\\ZelvoTest", 0) == 0) ours.push_back(std::move(info));
  }
  return ours;
}

// Gives null when the device cannot be opened, so callers assert on the result before using it.
// The tests hold to different indexes (0, 1, 2 and 3), which keeps a hung call on one device away
// from the others.
std::unique_ptr<DeviceConnection> Open(bool camera, int index) {
  return SystemCaptureDevices().OpenDevice(Utf8(TestDevicePath(camera, index)));
}

// One driver serves the whole suite; what a test changes on the devices is reset in SetUp, and its
// monikers are removed in TearDown, so tests do not depend on their order.
class CaptureDevicesTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { driver_ = new test::TestCaptureDriver; }
  static void TearDownTestSuite() {
    delete driver_;
    driver_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so a driver that did not start is
    // reported by its own error text.
    ASSERT_EQ(driver_->Error(), "");
    ASSERT_TRUE(test::ResetDevices());
    // Balanced by the CoUninitialize in TearDown. Tests on this thread therefore list devices with
    // COM already started as multithreaded.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  }
  void TearDown() override {
    test::RemoveMonikers();
    CoUninitialize();
  }

  static test::TestCaptureDriver* driver_;
};
test::TestCaptureDriver* CaptureDevicesTest::driver_ = nullptr;

TEST_F(CaptureDevicesTest, ListsTheMonikersWithNameAndPathInEnumerationOrder) {
  test::RegisterMonikers({
      {L"Zelvo Webcam Audio", TestDevicePath(false, 0)},
      {L"Zelvo Webcam", TestDevicePath(true, 0)},
      {L"Zelvo Webcam", L""},  // no DevicePath: cannot be opened, not listed
      {L"Zelvo Webcam #2", TestDevicePath(true, 1)},
      {L"Zelvo Webcam \u00e9\u6f22", TestDevicePath(true, 2)},  // names are UTF-16 text
  });
  std::vector<CaptureDeviceInfo> devices = OurDevices();
  // Five are registered and the one without a path drops out, so later entries move up: devices[2]
  // is the fourth registered.
  ASSERT_EQ(devices.size(), 4u);
  EXPECT_EQ(devices[0].friendlyName, "Zelvo Webcam Audio");
  EXPECT_EQ(devices[0].devicePath, "\\\\.\\ZelvoTestMicrophone0");
  EXPECT_EQ(devices[1].friendlyName, "Zelvo Webcam");
  EXPECT_EQ(devices[1].devicePath, "\\\\.\\ZelvoTestCamera0");
  EXPECT_EQ(devices[2].friendlyName, "Zelvo Webcam #2");
  // The name comes back as UTF-8: U+00E9 becomes the two bytes C3 A9 and U+6F22 the three bytes E6
  // BC A2.
  EXPECT_EQ(devices[3].friendlyName, "Zelvo Webcam \xc3\xa9\xe6\xbc\xa2");
  EXPECT_EQ(devices[3].devicePath, "\\\\.\\ZelvoTestCamera2");
}

TEST_F(CaptureDevicesTest, AnEmptyCategoryListsNothingOfOurs) {
  test::RegisterMonikers({});
  EXPECT_TRUE(OurDevices().empty());
}

TEST_F(CaptureDevicesTest, ListsFromThreadsWithAndWithoutComAndLeavesTheirComAsItWas) {
  test::RegisterMonikers({{L"Zelvo Webcam", TestDevicePath(true, 0)}});
  // The engine's own threads (the frame pump looks devices up again) have no COM.
  size_t bare = 0;
  // The join comes before the check, so the count is written before this thread reads it.
  std::thread([&] { bare = OurDevices().size(); }).join();
  EXPECT_EQ(bare, 1u);

  size_t apartment = 0;
  HRESULT after = E_FAIL;
  std::thread([&] {
    // An ASSERT in a lambda leaves only the lambda. The values set beforehand, 0 and E_FAIL, then
    // make the checks after the join fail too.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    apartment = OurDevices().size();
    // Still initialised, in the same apartment: the look-up undid only its own start.
    after = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // S_OK and S_FALSE both count as a start, so two successful starts need two ends.
    CoUninitialize();
    CoUninitialize();
  }).join();
  EXPECT_EQ(apartment, 1u);
  EXPECT_EQ(after, S_FALSE);
}

TEST_F(CaptureDevicesTest, OpensExistingDevicesOnlyAndSharesThemForWriting) {
  EXPECT_EQ(SystemCaptureDevices().OpenDevice("\\\\.\\ZelvoTestNowhere"), nullptr);
  EXPECT_EQ(SystemCaptureDevices().OpenDevice(""), nullptr);
  auto first = Open(true, 0);
  // The first handle is still open here; had it been opened without sharing, this one would be
  // null.
  auto second = Open(true, 0);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(first->Broken());
}

// One call and what it must give. An empty input is passed as a null pointer, and so is the output
// when the capacity is 0. A failing case expects 0 bytes returned.
struct CallCase {
  const char* name;
  bool camera;
  uint32_t code;
  std::vector<uint8_t> input;
  uint32_t capacity;
  bool succeeds;
  uint32_t returned;
  std::vector<uint8_t> output;  // the first `returned` bytes expected
};

// Lays out each word with its lowest byte first, as the driver's structures have it in memory: 100
// becomes 64 00 00 00.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  return bytes;
}

TEST_F(CaptureDevicesTest, CallsCarryInputAndAnswerByteForByte) {
  ZelvoTestAnswers camera = test::DefaultAnswers();
  camera.status[1] = 1280;
  // The cast wraps to 0xFFFFFD30; the expected answer below uses the same cast, so the sign must
  // survive as plain bits.
  camera.status[2] = static_cast<uint32_t>(-720);
  camera.status[4] = 1;
  camera.status[5] = 333333;
  uint32_t reply[7] = {1920, 1080, 1, 0, 400000, 77, 1};
  std::memcpy(camera.reply, reply, sizeof reply);
  // The reply holds seven words (28 bytes) but only 20 bytes are to be sent. The case offers room
  // for 28, so it is the driver's count that ends the answer after 400000, not the capacity.
  camera.replyBytes = 20;
  ASSERT_TRUE(test::ConfigureDevice(true, 1, camera));
  ZelvoTestAnswers microphone = test::DefaultAnswers();
  microphone.microphoneStatus = 7;
  ASSERT_TRUE(test::ConfigureDevice(false, 1, microphone));

  const std::vector<CallCase> cases = {
      {"camera query", true, kQuery, Words({100, 1}), 32, true, 32,
       Words({100, 1280, static_cast<uint32_t>(-720), 1, 1, 333333, 0, 0})},
      {"microphone query", false, kQuery, Words({0}), 4, true, 4, Words({7})},
      {"attach without output", true, 0x222000, Words({100, 1}), 0, true, 0, {}},
      {"microphone detach without input", false, 0x222004, {}, 0, true, 0, {}},
      {"short write reply", true, 0x222014, std::vector<uint8_t>(6000, 0x5A), 28, true, 20,
       Words({1920, 1080, 1, 0, 400000})},
      {"camera query into too small a buffer", true, kQuery, Words({100, 1}), 16, false, 0, {}},
      {"unknown code", true, 0x222100, Words({1}), 8, false, 0, {}},
      {"camera write code on a microphone", false, 0x222014, Words({1}), 8, false, 0, {}},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = Open(c.camera, 1);
    ASSERT_NE(device, nullptr);
    // The buffer is larger than the largest capacity used (32), and its filler shows any stray
    // write. The 99 likewise shows whether the call sets the count even when it fails.
    std::vector<uint8_t> out(64, 0xAB);
    uint32_t returned = 99;
    bool ok = device->Control(c.code, c.input.empty() ? nullptr : c.input.data(),
                              static_cast<uint32_t>(c.input.size()),
                              c.capacity != 0 ? out.data() : nullptr, c.capacity, &returned);
    EXPECT_EQ(ok, c.succeeds);
    EXPECT_EQ(returned, c.returned);
    if (c.succeeds) {
      EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.returned), c.output);
    } else {
      EXPECT_EQ(out, std::vector<uint8_t>(64, 0xAB)) << "a failed call leaves the output alone";
    }
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + c.capacity, out.end()),
              std::vector<uint8_t>(64 - c.capacity, 0xAB))
        << "nothing written past the capacity";
    // A device that refuses a call is still there.
    EXPECT_FALSE(device->Broken());

    ZelvoTestReport report;
    ASSERT_TRUE(test::ReportDevice(c.camera, 1, &report));
    EXPECT_EQ(report.lastCode, c.code);
    EXPECT_EQ(report.lastInputSize, c.input.size());
    EXPECT_EQ(report.lastOutputSize, c.capacity);
    // The driver keeps only the start of a long input such as the 6000-byte one; the length check
    // above covers its full size.
    size_t kept = std::min<size_t>(c.input.size(), ZELVO_TEST_INPUT_KEPT);
    EXPECT_EQ(std::memcmp(report.lastInput, c.input.data(), kept), 0);
  }
}

TEST_F(CaptureDevicesTest, ACallPastItsDeadlineIsCancelledAndBreaksTheHandle) {
  auto device = Open(true, 2);
  ASSERT_NE(device, nullptr);
  uint8_t out[8];
  std::memset(out, 0xCD, sizeof out);
  uint32_t returned = 5;
  double start = MonotonicSeconds();
  // The deadline is a point on the MonotonicSeconds clock, not a duration, hence start + 0.3. The
  // upper bound below is loose so that a slow machine does not fail the test.
  EXPECT_FALSE(
      device->Control(ZELVO_TEST_HANG, nullptr, 0, out, sizeof out, &returned, start + 0.3));
  double took = MonotonicSeconds() - start;
  EXPECT_GE(took, 0.25) << "waited for its deadline";
  EXPECT_LT(took, 10.0);
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(out[0], 0xCD);
  EXPECT_TRUE(device->Broken());

  // A broken handle carries no more calls: the driver sees none.
  uint8_t in[8] = {100, 0, 0, 0, 2, 0, 0, 0};
  uint8_t status[32];
  EXPECT_FALSE(device->Control(kQuery, in, 8, status, 32, &returned));
  ZelvoTestReport report;
  ASSERT_TRUE(test::ReportDevice(true, 2, &report));
  EXPECT_EQ(report.queries, 0u);

  // A fresh handle works.
  auto again = Open(true, 2);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->Control(kQuery, in, 8, status, 32, &returned));
  EXPECT_EQ(returned, 32u);
}

TEST_F(CaptureDevicesTest, ACallTheDriverWillNotCancelEndsWhenTheHandleCloses) {
  auto device = Open(false, 3);
  ASSERT_NE(device, nullptr);
  uint32_t returned = 0;
  double start = MonotonicSeconds();
  // The driver keeps this request pending after the cancel, yet the call must still come back to
  // its caller soon after the deadline.
  EXPECT_FALSE(device->Control(ZELVO_TEST_HANG_UNTIL_CLOSED, nullptr, 0, nullptr, 0, &returned,
                               start + 0.2));
  EXPECT_LT(MonotonicSeconds() - start, 10.0);
  EXPECT_TRUE(device->Broken());
  // Closing ends the call at the driver; the driver holds nothing of it after.
  device.reset();
  auto again = Open(false, 3);
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(again->Control(ZELVO_TEST_HANG_UNTIL_CLOSED, nullptr, 0, nullptr, 0, &returned,
                              MonotonicSeconds() + 0.2));
  // The driver refuses a second hold at once (without breaking the handle)
  // while it still has the first: this one timed out, so the first was finished.
  EXPECT_TRUE(again->Broken());
}

// A system device enumerator that does not answer (a capture driver that
// hangs it, COM that never starts): registered over the system's for this
// process, it waits in CreateClassEnumerator until the test lets it go.
class HangingEnumerator final : public ICreateDevEnum, public IClassFactory {
 public:
  HangingEnumerator()
      : release_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        entered_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~HangingEnumerator() {
    CloseHandle(release_);
    CloseHandle(entered_);
  }
  HangingEnumerator(const HangingEnumerator&) = delete;
  HangingEnumerator& operator=(const HangingEnumerator&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, kCreateDevEnumIid)) {
      *out = static_cast<ICreateDevEnum*>(this);
    } else if (IsEqualIID(iid, IID_IClassFactory)) {
      *out = static_cast<IClassFactory*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    return S_OK;
  }
  // Lives on the test's stack, beyond every reference COM takes.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return QueryInterface(iid, out);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE CreateClassEnumerator(REFCLSID, IEnumMoniker** out, DWORD) override {
    InterlockedIncrement(&calls_);
    SetEvent(entered_);
    WaitForSingleObject(release_, INFINITE);
    *out = nullptr;
    return S_FALSE;  // an empty category
  }

  void LetGo() { SetEvent(release_); }
  bool Entered(DWORD ms) { return WaitForSingleObject(entered_, ms) == WAIT_OBJECT_0; }
  void ForgetEntered() { ResetEvent(entered_); }
  LONG Calls() const { return calls_; }

  static constexpr IID kCreateDevEnumIid = {
      0x29840822, 0x5B84, 0x11D0, {0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
  static constexpr CLSID kSystemDeviceEnum = {
      0x62BE5D10, 0x60EB, 0x11D0, {0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};

 private:
  HANDLE release_;
  HANDLE entered_;
  volatile LONG calls_ = 0;
};

// A look-up that does not answer finds no device by its deadline instead of
// holding the caller; a caller meanwhile joins it rather than starting
// another, and once it has ended the next caller starts afresh.
TEST(CaptureDeviceLookup, OneThatDoesNotAnswerFindsNothingAndHoldsNoCaller) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  HangingEnumerator enumerator;
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(HangingEnumerator::kSystemDeviceEnum,
                                  static_cast<IClassFactory*>(&enumerator), CLSCTX_INPROC_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie),
            S_OK);

  EXPECT_TRUE(SystemCaptureDevices().List().empty());
  ASSERT_TRUE(enumerator.Entered(0)) << "the look-up never reached the enumerator";
  EXPECT_TRUE(SystemCaptureDevices().List().empty());
  EXPECT_EQ(enumerator.Calls(), 1) << "a second look-up began while the first hung";

  enumerator.ForgetEntered();
  enumerator.LetGo();
  // The hung look-up ends; a later one reaches the enumerator again.
  double deadline = MonotonicSeconds() + 60;
  while (enumerator.Calls() < 2 && MonotonicSeconds() < deadline) {
    SystemCaptureDevices().List();
    SleepMs(50);
  }
  EXPECT_EQ(enumerator.Calls(), 2);
  CoRevokeClassObject(cookie);
  CoUninitialize();
}

}  // namespace
}  // namespace zelvo::platform
