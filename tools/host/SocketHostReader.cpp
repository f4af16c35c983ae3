/*
 * Turns the text a daemon sends back for `status` into a structured report. Read finds the runtime
 * folder, sends the command and hands the reply to ParseStatusReply; a failure of either earlier
 * step becomes a report whose first field is false and whose second holds the reason. The parser
 * goes line by line and builds one engine per state line, to which the phone lines after it are
 * added through ReadPhone and ReadQuoted.
 */
#include "SocketHostReader.h"

#include <cstdlib>
#include <optional>
#include <sstream>

#include "CommandSocket.h"
#include "platform/Paths.h"

namespace zelvo::host {
namespace {

// Reads a quoted text at `at` (on its opening quote), undoing the escapes of
// AppendQuoted (\" \\ \n \r \t \xHH); moves `at` past the closing quote.
std::optional<std::string> ReadQuoted(const std::string& line, size_t* at) {
  if (*at >= line.size() || line[*at] != '"') return std::nullopt;
  std::string text;
  for (size_t i = *at + 1; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      *at = i + 1;
      return text;
    }
    // A backslash that ends the line is kept as text, but the loop then runs out and the result is
    // still nullopt, with `at` unmoved.
    if (c != '\\' || i + 1 >= line.size()) {
      text += c;
      continue;
    }
    char e = line[++i];
    if (e == 'n') {
      text += '\n';
    } else if (e == 'r') {
      text += '\r';
    } else if (e == 't') {
      text += '\t';
    } else if (e == 'x' && i + 2 < line.size()) {
      text += static_cast<char>(std::strtol(line.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      text += e;
    }
  }
  return std::nullopt;
}

// "phone P key=K name="N" connected=C", K a plain word or quoted.
std::optional<HostPhone> ReadPhone(const std::string& text) {
  // The key comes before the quoted name, so the first match is the real one even if the name
  // contains " key=".
  size_t at = text.find(" key=");
  if (at == std::string::npos) return std::nullopt;
  at += 5;
  HostPhone phone;
  if (at < text.size() && text[at] == '"') {
    std::optional<std::string> key = ReadQuoted(text, &at);
    if (!key) return std::nullopt;
    phone.key = *key;
  } else {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) return std::nullopt;
    phone.key = text.substr(at, end - at);
    at = end;
  }
  if (text.compare(at, 6, " name=") != 0) return std::nullopt;
  at += 6;
  std::optional<std::string> name = ReadQuoted(text, &at);
  if (!name || text.compare(at, 11, " connected=") != 0) return std::nullopt;
  phone.name = *name;
  // Anything that does not start with a number reads as 0, so not connected.
  phone.connected = std::atoi(text.c_str() + at + 11) != 0;
  return phone;
}

}  // namespace

HostReport SocketHostReader::Read() {
  std::string refusal;
  std::string folder = platform::RuntimeDirectory(&refusal);
  if (folder.empty()) return {false, "no runtime folder: " + refusal, {}};
  std::string reply, error;
  if (!SendCommand(folder, "status", &reply, &error)) return {false, error, {}};
  return ParseStatusReply(reply);
}

HostReport ParseStatusReply(const std::string& reply) {
  // An empty reply gives a successful report without engines.
  HostReport report{true, "", {}};
  std::stringstream lines(reply);
  for (std::string line; std::getline(lines, line);) {
    // "engine N: <state>, format ..." or "engine N: phone P key=K name="..." connected=C".
    if (!line.starts_with("engine ")) continue;
    size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    int32_t index = std::atoi(line.c_str() + 7);
    std::string rest = line.substr(colon + 2);
    if (rest.starts_with("phone ")) {
      // A phone line belongs to the engine read last, so "engine 1: phone ..." is dropped unless
      // engine 1's state line was the latest one accepted.
      if (report.engines.empty() || report.engines.back().index != index) continue;
      if (std::optional<HostPhone> phone = ReadPhone(rest)) {
        report.engines.back().phones.push_back(std::move(*phone));
      }
      continue;
    }
    HostEngine engine;
    engine.index = index;
    if (rest.starts_with("uninitialised")) {
      engine.uninitialised = true;
    } else if (rest.starts_with("opened")) {
      engine.opened = true;
    } else if (rest.starts_with("status ")) {
      engine.opened = true;
      engine.status = std::atoi(rest.c_str() + 7);
    }
    // An engine with an unrecognised state is still listed, so its phone lines have somewhere to
    // go.
    report.engines.push_back(std::move(engine));
  }
  return report;
}

}  // namespace zelvo::host
