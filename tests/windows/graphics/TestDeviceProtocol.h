// What the test capture driver and the tests that drive it share: its
// device names and the test-only control calls that set its answers and
// report what it was sent. The camera and microphone calls themselves are
// the drivers' ordinary ones.
#pragma once

#ifdef __cplusplus
#include <cstdint>
#else
#include <stdint.h>
#endif

// Four cameras and four microphones, \\.\ZelvoTestCamera0 ... 3 and
// \\.\ZelvoTestMicrophone0 ... 3 (kernel names \Device\ZelvoTestCamera0 ...).
#define ZELVO_TEST_DEVICES_PER_KIND 4

// Test-only control codes (device type 0x22, buffered, any access).
#define ZELVO_TEST_CONFIGURE 0x222400u  // in: ZelvoTestAnswers; resets the counts
#define ZELVO_TEST_REPORT 0x222404u     // out: ZelvoTestReport
// Never answered; cancelled when the caller cancels it.
#define ZELVO_TEST_HANG 0x222408u
// Never answered and not cancellable: completed when the handle is closed.
#define ZELVO_TEST_HANG_UNTIL_CLOSED 0x22240Cu

// How a device answers from now on. Little-endian 32-bit words throughout.
typedef struct ZelvoTestAnswers {
  uint32_t status[8];         // the camera's answer to Query
  uint32_t microphoneStatus;  // the microphone's answer to Query
  uint32_t reply[7];          // the camera's answer to Write
  uint32_t replyBytes;        // how much of it comes back (at most 28)
  uint32_t audioHeld;         // word 1 of the microphone's answer to Write
} ZelvoTestAnswers;

#define ZELVO_TEST_INPUT_KEPT 64

typedef struct ZelvoTestReport {
  uint32_t attaches;
  uint32_t detaches;
  uint32_t queries;
  uint32_t writes;
  uint32_t lastCode;                         // the last ordinary call's code
  uint32_t lastInputSize;                    // and its input size
  uint32_t lastOutputSize;                   // the caller's output capacity
  uint8_t lastInput[ZELVO_TEST_INPUT_KEPT];  // its first bytes
} ZelvoTestReport;
