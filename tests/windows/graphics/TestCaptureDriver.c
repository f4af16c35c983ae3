// A kernel-mode test driver standing in for the product's camera and
// microphone drivers under Wine (winedevice.exe runs it as a service): it
// makes four camera and four microphone devices that answer Attach, Detach,
// Query and Write with the buffer layouts the engine relies on, with answers
// a test sets, and reports what it was sent.
#include <ddk/wdm.h>

#include "TestDeviceProtocol.h"

// The low two bits of these codes are zero, which is Windows' buffered method: the system copies
// input and output through one kernel buffer, the one Control uses. The write codes run from FIRST
// to LAST in steps of 4: 0x222010, 0x222014, 0x222018 and 0x22201C.
#define CODE_ATTACH 0x222000u
#define CODE_DETACH 0x222004u
#define CODE_QUERY 0x222008u
#define CODE_WRITE_FIRST 0x222010u
#define CODE_WRITE_LAST 0x22201Cu

// Lives in the device object's extension, so each of the eight devices has its own answers, counts
// and lock. The fields camera and index are set once in DriverEntry and read without the lock.
typedef struct Device {
  int camera;  // 1 camera, 0 microphone
  int index;
  KSPIN_LOCK lock;  // guards everything below
  ZelvoTestAnswers answers;
  ZelvoTestReport report;
  // While this is set the driver owes the call a completion. Whoever takes it must clear it under
  // the lock first, so that it is completed once only.
  PIRP held;  // a ZELVO_TEST_HANG_UNTIL_CLOSED call, or NULL
  PFILE_OBJECT heldBy;
} Device;

// The request may be freed as soon as it is completed, so callers must not touch irp afterwards;
// the status is returned from the parameter for that reason. Callers release the device lock
// before coming here.
static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Takes no lock itself: Control calls it with the lock held, DriverEntry before the device has its
// link. A held call is left alone, so configuring a device does not finish it.
static void Defaults(Device* d) {
  RtlZeroMemory(&d->answers, sizeof d->answers);
  RtlZeroMemory(&d->report, sizeof d->report);
  d->answers.status[0] = 100;  // current generation
  d->answers.status[1] = 640;
  d->answers.status[2] = 480;
  d->answers.status[3] = 1;
  d->answers.microphoneStatus = 1;
  d->answers.replyBytes = 28;
}

static NTSTATUS NTAPI Create(PDEVICE_OBJECT device, PIRP irp) {
  (void)device;
  return Complete(irp, STATUS_SUCCESS, 0);
}

// May run twice for one handle, once for cleanup and once for close; the second run finds held
// already NULL and only completes its own request.
static NTSTATUS NTAPI Cleanup(PDEVICE_OBJECT object, PIRP irp) {
  Device* d = (Device*)object->DeviceExtension;
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  PIRP held = NULL;
  KIRQL irql;
  KeAcquireSpinLock(&d->lock, &irql);
  // The file object must match, so closing another handle to the same device leaves the held call
  // waiting.
  if (d->held != NULL && d->heldBy == file) {
    held = d->held;
    d->held = NULL;
    d->heldBy = NULL;
  }
  KeReleaseSpinLock(&d->lock, irql);
  if (held != NULL) Complete(held, STATUS_CANCELLED, 0);
  return Complete(irp, STATUS_SUCCESS, 0);
}

static void NTAPI CancelHang(PDEVICE_OBJECT object, PIRP irp) {
  (void)object;
  // The system enters a cancel routine with the global cancel lock held. It must be released, at
  // the level saved in the request, before the request is completed.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  Complete(irp, STATUS_CANCELLED, 0);
}

static NTSTATUS NTAPI Control(PDEVICE_OBJECT object, PIRP irp) {
  Device* d = (Device*)object->DeviceExtension;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  ULONG inSize = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG outSize = stack->Parameters.DeviceIoControl.OutputBufferLength;
  uint8_t* buffer = (uint8_t*)irp->AssociatedIrp.SystemBuffer;  // input in, output out
  KIRQL irql;

  if (code == ZELVO_TEST_CONFIGURE) {
    // The size must match exactly, so a test program built with another layout of the structure is
    // refused instead of half applied.
    if (inSize != sizeof(ZelvoTestAnswers)) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    KeAcquireSpinLock(&d->lock, &irql);
    // Needed for the report, which it clears; the answers it sets are overwritten in full by the
    // copy that follows.
    Defaults(d);
    RtlCopyMemory(&d->answers, buffer, sizeof d->answers);
    KeReleaseSpinLock(&d->lock, irql);
    return Complete(irp, STATUS_SUCCESS, 0);
  }
  // Returns before the recording below, so reading the report changes neither the counts nor the
  // last call it shows.
  if (code == ZELVO_TEST_REPORT) {
    if (outSize < sizeof(ZelvoTestReport)) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
    KeAcquireSpinLock(&d->lock, &irql);
    RtlCopyMemory(buffer, &d->report, sizeof d->report);
    KeReleaseSpinLock(&d->lock, irql);
    return Complete(irp, STATUS_SUCCESS, sizeof(ZelvoTestReport));
  }
  if (code == ZELVO_TEST_HANG) {
    // Marked before the cancel routine is in place, because from then on another thread may finish
    // the call. A request marked this way must be answered with STATUS_PENDING.
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CancelHang);
    // Cancelled while the routine was being set: finish it here.
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) {
      Complete(irp, STATUS_CANCELLED, 0);
    }
    return STATUS_PENDING;
  }
  if (code == ZELVO_TEST_HANG_UNTIL_CLOSED) {
    KeAcquireSpinLock(&d->lock, &irql);
    // One call can be held per device; a second gets STATUS_DEVICE_BUSY at once, even from the
    // same handle.
    if (d->held != NULL) {
      KeReleaseSpinLock(&d->lock, irql);
      return Complete(irp, STATUS_DEVICE_BUSY, 0);
    }
    // Marked and stored under the lock, so Cleanup cannot complete the request before it is marked
    // pending.
    IoMarkIrpPending(irp);
    d->held = irp;
    d->heldBy = stack->FileObject;
    KeReleaseSpinLock(&d->lock, irql);
    return STATUS_PENDING;
  }

  ULONG answered = 0;
  NTSTATUS status = STATUS_SUCCESS;
  KeAcquireSpinLock(&d->lock, &irql);
  // Recorded before the code is looked at, so a call refused below still shows up as the last one,
  // though an unknown code raises no count.
  d->report.lastCode = code;
  d->report.lastInputSize = inSize;
  d->report.lastOutputSize = outSize;
  // Input and output share one buffer, so the input has to be saved before an answer overwrites
  // it. Clearing first keeps the tail of a longer earlier input from showing. An input of 100
  // bytes is reported with size 100 and its first 64 bytes.
  RtlZeroMemory(d->report.lastInput, sizeof d->report.lastInput);
  RtlCopyMemory(d->report.lastInput, buffer,
                inSize < ZELVO_TEST_INPUT_KEPT ? inSize : ZELVO_TEST_INPUT_KEPT);
  if (code == CODE_ATTACH) {
    ++d->report.attaches;
  } else if (code == CODE_DETACH) {
    ++d->report.detaches;
  } else if (code == CODE_QUERY) {
    ++d->report.queries;
    if (d->camera && outSize >= 32) {
      RtlCopyMemory(buffer, d->answers.status, 32);
      answered = 32;
    } else if (!d->camera && outSize >= 4) {
      RtlCopyMemory(buffer, &d->answers.microphoneStatus, 4);
      answered = 4;
    } else {
      status = STATUS_BUFFER_TOO_SMALL;
    }
  } else if (code >= CODE_WRITE_FIRST && code <= CODE_WRITE_LAST && (code & 3) == 0 &&
             (d->camera || code == CODE_WRITE_FIRST)) {
    // A camera accepts all four write codes, a microphone only the first; its other three end in
    // the refusal below.
    ++d->report.writes;
    if (d->camera) {
      // Cut to the 28 bytes that reply holds, then to the caller's room: replyBytes 40 with an
      // outSize of 20 gives 28, then 20.
      answered = d->answers.replyBytes < 28 ? d->answers.replyBytes : 28;
      if (answered > outSize) answered = outSize;
      RtlCopyMemory(buffer, d->answers.reply, answered);
    } else if (outSize >= 8) {
      uint32_t words[2] = {0, d->answers.audioHeld};
      RtlCopyMemory(buffer, words, 8);
      answered = 8;
    }
  } else {
    status = STATUS_INVALID_DEVICE_REQUEST;
  }
  KeReleaseSpinLock(&d->lock, irql);
  return Complete(irp, status, answered);
}

// Does not check the size of out. The longest name, the DosDevices prefix with Microphone and a
// digit, takes 33 characters with its terminator, and callers pass 64. The index must be 0 to 9 to
// give one digit.
static void Name(WCHAR* out, const WCHAR* prefix, int camera, int index) {
  const WCHAR* kind = camera ? L"Camera" : L"Microphone";
  int n = 0;
  while (*prefix) out[n++] = *prefix++;
  while (*kind) out[n++] = *kind++;
  out[n++] = (WCHAR)(L'0' + index);
  out[n] = 0;
}

// Also clears up after a DriverEntry that failed halfway, so it tries every link name, made or
// not, and ignores the results. IoDeleteDevice takes the device off the driver's list, so the loop
// deletes the head until none is left.
static void NTAPI Unload(PDRIVER_OBJECT driver) {
  for (int camera = 0; camera < 2; ++camera) {
    for (int index = 0; index < ZELVO_TEST_DEVICES_PER_KIND; ++index) {
      WCHAR link[64];
      UNICODE_STRING linkName;
      Name(link, L"\\DosDevices\\ZelvoTest", camera, index);
      RtlInitUnicodeString(&linkName, link);
      IoDeleteSymbolicLink(&linkName);
    }
  }
  while (driver->DeviceObject != NULL) IoDeleteDevice(driver->DeviceObject);
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  (void)registryPath;
  driver->MajorFunction[IRP_MJ_CREATE] = Create;
  // Windows sends the cleanup call when the last handle goes, Wine only the
  // close call: either finishes a call held for that handle.
  driver->MajorFunction[IRP_MJ_CLOSE] = Cleanup;
  driver->MajorFunction[IRP_MJ_CLEANUP] = Cleanup;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Control;
  driver->DriverUnload = Unload;
  for (int camera = 0; camera < 2; ++camera) {
    for (int index = 0; index < ZELVO_TEST_DEVICES_PER_KIND; ++index) {
      WCHAR device[64], link[64];
      UNICODE_STRING deviceName, linkName;
      Name(device, L"\\Device\\ZelvoTest", camera, index);
      Name(link, L"\\DosDevices\\ZelvoTest", camera, index);
      RtlInitUnicodeString(&deviceName, device);
      RtlInitUnicodeString(&linkName, link);
      PDEVICE_OBJECT object = NULL;
      NTSTATUS status = IoCreateDevice(driver, sizeof(Device), &deviceName, FILE_DEVICE_UNKNOWN, 0,
                                       FALSE, &object);
      if (!NT_SUCCESS(status)) {
        // The system does not call DriverUnload when DriverEntry fails, so the devices made so far
        // are removed here.
        Unload(driver);
        return status;
      }
      Device* d = (Device*)object->DeviceExtension;
      RtlZeroMemory(d, sizeof *d);
      d->camera = camera;
      d->index = index;
      KeInitializeSpinLock(&d->lock);
      Defaults(d);
      object->Flags |= DO_BUFFERED_IO;
      object->Flags &= ~DO_DEVICE_INITIALIZING;
      status = IoCreateSymbolicLink(&linkName, &deviceName);
      if (!NT_SUCCESS(status)) {
        Unload(driver);
        return status;
      }
    }
  }
  return STATUS_SUCCESS;
}
