/*
 * Checks the words of each subcommand locally, then exchanges one JSON request for one answer with
 * the running service over a fresh connection. Bad words end in exit code 2 before the service is
 * contacted; a failed connection, a broken exchange or a refusal ends in 1. Status prints what the
 * answer holds, while the two setters need only its verdict.
 */
#include "commands/Commands.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "VideoFormat.h"
#include "commands/CommandWords.h"
#include "commands/ControlClient.h"

namespace zelvo::devices {
namespace {

using nlohmann::json;

// Sends one request and waits for its answer. Exit code kExitOk when the
// service answered "ok", else kExitNotRunning with the reason on stderr.
int Request(const json& request, json* answer) {
  ControlClient client;
  // Connect has already put its message on stderr, so a second one here would break the one-line
  // rule.
  if (!client.Connect()) return kExitNotRunning;
  std::string error;
  if (!client.Ask(request, answer, nullptr, &error)) {
    fprintf(stderr, "zelvo-devices: %s\n", error.c_str());
    return kExitNotRunning;
  }
  return kExitOk;
}

// Each field named here must be in the answer with a fitting type, because at() and get() throw
// otherwise.
void PrintStatus(const json& status) {
  for (const json& c : status.at("cameras")) {
    printf(
        "camera %d \"%s\": %s, format %s, %llu writes, %llu frames, %llu bytes, control %d, "
        "switch %d\n",
        c.at("index").get<int>(), c.at("name").get<std::string>().c_str(),
        c.at("attached").get<bool>() ? "attached" : "not attached",
        c.at("format").at("text").get<std::string>().c_str(),
        c.at("writes").get<unsigned long long>(), c.at("frames").get<unsigned long long>(),
        c.at("bytes").get<unsigned long long>(), c.at("controlValue").get<int>(),
        c.at("controlSwitch").get<int>());
  }
  for (const json& m : status.at("microphones")) {
    printf("microphone %d \"%s\": %s, %llu writes, %llu bytes, %u held\n", m.at("index").get<int>(),
           m.at("name").get<std::string>().c_str(),
           m.at("attached").get<bool>() ? "attached" : "not attached",
           m.at("writes").get<unsigned long long>(), m.at("bytes").get<unsigned long long>(),
           m.at("held").get<unsigned>());
  }
}

}  // namespace

int UsageError(const std::string& message) {
  fprintf(stderr, "zelvo-devices: %s\n", message.c_str());
  return kExitUsage;
}

int StatusCommand(const std::vector<std::string>& words) {
  bool asJson = false;
  for (const std::string& word : words) {
    if (word != "--json") return UsageError("status takes only --json, not " + word);
    asJson = true;
  }
  json answer;
  int code = Request({{"cmd", "status"}}, &answer);
  if (code != kExitOk) return code;
  // Request has already acted on the verdict, so it is dropped and --json prints the status alone.
  answer.erase("ok");
  if (asJson) {
    printf("%s\n", answer.dump().c_str());
  } else {
    PrintStatus(answer);
  }
  return kExitOk;
}

int SetFormatCommand(const std::vector<std::string>& words) {
  if (words.size() != 2) return UsageError("usage: set-format CAMERA WxH:rgb24|yuy2:FPS");
  // An index or a friendly name is accepted, but the request carries the index in both cases.
  int camera = CameraIndex(words[0]);
  if (camera < 0) return UsageError("no such camera: " + words[0]);
  // Parsed only to catch a mistake before connecting; the result is discarded and the service
  // receives the text as typed.
  if (!VideoFormat::Parse(words[1])) return UsageError("bad format: " + words[1]);
  json answer;
  return Request({{"cmd", "set-format"}, {"camera", camera}, {"format", words[1]}}, &answer);
}

int SetControlCommand(const std::vector<std::string>& words) {
  if (words.size() != 3) return UsageError("usage: set-control CAMERA VALUE SWITCH");
  int camera = CameraIndex(words[0]);
  if (camera < 0) return UsageError("no such camera: " + words[0]);
  int32_t value = 0;
  // The int32_t target sets the range: 2147483648 is refused as out of range rather than wrapped
  // to a negative value.
  if (!ParseNumber(words[1], &value)) return UsageError("VALUE must be an int32: " + words[1]);
  if (words[2] != "0" && words[2] != "1") return UsageError("SWITCH must be 0 or 1: " + words[2]);
  json answer;
  return Request({{"cmd", "set-control"},
                  {"camera", camera},
                  {"value", value},
                  {"switch", words[2] == "1" ? 1 : 0}},
                 &answer);
}

}  // namespace zelvo::devices
