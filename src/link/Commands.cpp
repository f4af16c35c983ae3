/*
 * Builds the control messages for host buttons and sends the stored error report over a transport.
 */
#include "link/Commands.h"

#include "link/Transport.h"
#include "trail/ErrorTrail.h"

namespace zelvo::link {

std::optional<Message<12>> ButtonControl(int32_t control, int32_t value) {
  // The first group ignores `value` and sends 0, as 11 ignores it and sends 2. For 7 and 8 a value
  // of 5000 becomes 0.5.
  switch (control) {
    case 2:
    case 3:
    case 5:
    case 10:
      return BuildControlInt(control, 0);
    case 4:
    case 6:
    case 9:
      return BuildControlInt(control, value);
    case 7:
      return BuildControlFloat(control, value < 0 ? -1.0f : static_cast<float>(value) / 10000.0f);
    case 8:
      return BuildControlFloat(control, static_cast<float>(value) / 10000.0f);
    case 11:
      return BuildControlInt(control, 2);
    default:
      return std::nullopt;
  }
}

void ReportErrorTrail(Transport& transport) {
  char text[trail::kReportTextLength];
  // Taking the text also deletes it, so a failed Send does not bring it back.
  if (!trail::TakeForReport(text)) return;
  auto report = BuildErrorReport(text);
  transport.Send(report.data(), static_cast<int32_t>(report.size()));
}

}  // namespace zelvo::link
