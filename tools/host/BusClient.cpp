/*
 * Carries one command line to the daemon over the D-Bus session bus and turns the outcome into an
 * exit status of 0 or 1. SendToService runs `watch` itself, swaps a WxH size for a format index,
 * and parses the rest into a HostCommand whose visitor makes the matching bus call or refuses it.
 * Client owns the connection, so Connect has to succeed before a method that talks to the bus.
 * Watch prints signals as text lines until `stop` is set, with AppendValue walking the types a
 * message holds. Results go to `out`, error lines to `err`.
 */
#include "BusClient.h"

#include <systemd/sd-bus.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <memory>
#include <sstream>
#include <variant>

#include "BusNames.h"
#include "EventWriter.h"
#include "HostCommand.h"

namespace zelvo::host {
namespace {

// Messages still queued are sent before the connection closes, which a plain unref would not
// ensure.
struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

// An sd_bus_error freed at the end of its scope.
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
};

// Joins several lambdas into one object with all their call operators, so std::visit picks the
// handler by the alternative's type. A lambda for an exact type wins over a generic `const auto&`
// one, which therefore takes just what is left over.
template <typename... Fns>
struct Overloaded : Fns... {
  using Fns::operator()...;
};

// What went wrong with a call, in one line.
std::string Explain(const sd_bus_error& e, int r, const std::string& path) {
  // The name is null when the call failed without an error being filled in; then `r`, a negative
  // errno, is all there is to tell.
  const std::string name = e.name != nullptr ? e.name : "";
  if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
      name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
    return std::string("no zelvo-host --daemon serves ") + bus::kName +
           " on the session bus, and it could not be started (" +
           (e.message != nullptr ? e.message : name) + ")";
  }
  if (name == "org.freedesktop.DBus.Error.UnknownObject" ||
      name == "org.freedesktop.DBus.Error.UnknownMethod") {
    return "the daemon has no " + path + " (fewer cameras?)";
  }
  // From the most telling to the least: the message, the error's name, the errno text.
  if (e.message != nullptr && *e.message != '\0') return e.message;
  if (!name.empty()) return name;
  return strerror(-r);
}

// One connection and the two streams it reports to. The methods return bool so that callers can
// chain them with && and stop at the first failure.
class Client {
 public:
  Client(FILE* out, FILE* err) : out_(out), err_(err) {}

  bool Connect() {
    sd_bus* bus = nullptr;
    int r = sd_bus_open_user(&bus);
    if (r < 0) {
      return Error(std::string("no session bus to reach the daemon on (") + strerror(-r) +
                   "): run it inside your desktop session, or set DBUS_SESSION_BUS_ADDRESS");
    }
    bus_.reset(bus);
    return true;
  }

  // Calls `member` with arguments appended by `append`; false after an error line.
  template <typename Append>
  bool Call(const std::string& path, const char* interface, const char* member, Append&& append,
            Message* reply = nullptr) {
    // `r` carries the first failure through the steps: once it is negative the later ones are
    // skipped and Explain gets it. `call` owns the message from the moment it exists, so each
    // return releases it.
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus_.get(), &raw, bus::kName, path.c_str(), interface,
                                           member);
    Message call(raw);
    if (r >= 0) r = append(raw);
    BusError error;
    sd_bus_message* answer = nullptr;
    // A timeout of 0 asks for sd-bus's default one.
    if (r >= 0) r = sd_bus_call(bus_.get(), raw, 0, &error.e, &answer);
    if (r < 0) return Error(Explain(error.e, r, path));
    if (reply != nullptr) {
      // The caller becomes the owner of the answer, and strings read from it live as long as it
      // does.
      reply->reset(answer);
    } else {
      sd_bus_message_unref(answer);
    }
    return true;
  }
  // For methods without arguments: the empty append returns 0, which counts as success.
  bool Call(const std::string& path, const char* interface, const char* member) {
    return Call(path, interface, member, [](sd_bus_message*) { return 0; });
  }

  // Reads one property into `reply`, positioned at its value.
  bool Property(const std::string& path, const char* interface, const char* name, const char* type,
                Message* reply) {
    BusError error;
    sd_bus_message* answer = nullptr;
    int r = sd_bus_get_property(bus_.get(), bus::kName, path.c_str(), interface, name, &error.e,
                                &answer, type);
    if (r < 0) return Error(Explain(error.e, r, path));
    reply->reset(answer);
    return true;
  }

  bool Formats(const std::string& path, std::vector<FormatRow>* formats) {
    Message reply;
    if (!Property(path, bus::kCameraInterface, "Formats", "a(iuud)", &reply)) return false;
    // Reading a row gives a positive number, the end of the array 0 and a failure a negative one.
    // The loop therefore leaves `r` at 0 when the whole table was read, and does not start when
    // the array could not be entered. Rows are added to what `formats` already holds.
    int r = sd_bus_message_enter_container(reply.get(), 'a', "(iuud)");
    FormatRow row{};
    while (r >= 0 && (r = sd_bus_message_read(reply.get(), "(iuud)", &row.index, &row.width,
                                              &row.height, &row.fps)) > 0) {
      formats->push_back(row);
    }
    return r >= 0 || Error("the daemon's Formats could not be read");
  }

  bool Status();
  bool Watch(const std::atomic<bool>& stop);

  // Returns false so that a failing method can report and return in one statement.
  bool Error(const std::string& message) {
    fprintf(err_, "error: %s\n", message.c_str());
    return false;
  }
  FILE* Out() const { return out_; }

 private:
  // Static, because sd-bus calls a plain function pointer; the Client comes back through
  // `userdata`.
  static int OnSignal(sd_bus_message* m, void* userdata, sd_bus_error*);

  Bus bus_;
  FILE* const out_;
  FILE* const err_;
};

// A value of a message as text: numbers, strings quoted, arrays and
// structures in brackets and parentheses, dictionaries as {key: value, ...}.
int AppendValue(sd_bus_message* m, std::string* text);

// Writes the values of the container just entered, up to its end, with ", " between them: an array
// of 1 and 2 becomes [1, 2], an empty one []. It calls AppendValue for each element, which calls
// back here for nested containers. Entering and leaving the container is the caller's part.
int AppendContents(sd_bus_message* m, char open, char close, std::string* text) {
  *text += open;
  bool first = true;
  for (;;) {
    int r = sd_bus_message_at_end(m, false);
    if (r < 0) return r;
    if (r > 0) break;
    if (!first) *text += ", ";
    first = false;
    if ((r = AppendValue(m, text)) < 0) return r;
  }
  *text += close;
  return 1;
}

int AppendValue(sd_bus_message* m, std::string* text) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  // 0 means there is no value left where one was expected, so it is turned into an error instead
  // of empty text.
  if (r <= 0) return r < 0 ? r : -EBADMSG;
  switch (type) {
    case 's':
    case 'o': {
      // The string belongs to the message: it is not freed here.
      const char* s = nullptr;
      if ((r = sd_bus_message_read_basic(m, type, &s)) < 0) return r;
      *text += '"';
      AppendQuoted(text, s);
      *text += '"';
      return 1;
    }
    case 'b': {
      // sd-bus stores a D-Bus boolean in an int; a C++ bool would be too small for it.
      int b = 0;
      if ((r = sd_bus_message_read_basic(m, type, &b)) < 0) return r;
      *text += b ? "true" : "false";
      return 1;
    }
    case 'i': {
      int32_t v = 0;
      if ((r = sd_bus_message_read_basic(m, type, &v)) < 0) return r;
      *text += std::to_string(v);
      return 1;
    }
    case 'u': {
      uint32_t v = 0;
      if ((r = sd_bus_message_read_basic(m, type, &v)) < 0) return r;
      *text += std::to_string(v);
      return 1;
    }
    case 'd': {
      double v = 0;
      if ((r = sd_bus_message_read_basic(m, type, &v)) < 0) return r;
      char buf[32];
      // %g keeps six significant digits and drops trailing zeros: 30.0 prints as 30, 29.97 as
      // 29.97.
      snprintf(buf, sizeof buf, "%g", v);
      *text += buf;
      return 1;
    }
    case 'a':
    case 'r':
    case 'e':
    case 'v': {
      // `contents` is the signature inside the container, as peek_type reported it, and entering
      // needs it to match.
      if ((r = sd_bus_message_enter_container(m, type, contents)) < 0) return r;
      if (type == 'v') {
        // A variant holds exactly one value, which is printed without any sign of the wrapping.
        r = AppendValue(m, text);
      } else if (type == 'e') {
        // A dictionary entry is exactly a key and a value. The entries reach this case through
        // AppendContents, which supplies the braces and commas around them.
        if ((r = AppendValue(m, text)) >= 0) {
          *text += ": ";
          r = AppendValue(m, text);
        }
      } else if (type == 'a' && contents[0] == '{') {
        // D-Bus has no dictionary type of its own: it is an array whose element signature starts
        // with a brace, such as {sv}.
        r = AppendContents(m, '{', '}', text);
      } else {
        r = AppendContents(m, type == 'a' ? '[' : '(', type == 'a' ? ']' : ')', text);
      }
      if (r < 0) return r;
      // Leaving succeeds only when everything inside was read, which the branches above have done
      // by now.
      return sd_bus_message_exit_container(m);
    }
    default:
      // Types without a case above are stepped over whole, so the values after them are still read
      // from the right place.
      if ((r = sd_bus_message_skip(m, nullptr)) < 0) return r;
      *text += "?";
      return 1;
  }
}

// Gathers the whole report before printing, so a failure halfway leaves `out_` without a partial
// one. The manager's properties come first, then those of each camera path it listed.
bool Client::Status() {
  Message reply;
  if (!Property(bus::kManagerPath, bus::kManagerInterface, "Cameras", "ao", &reply)) return false;
  std::vector<std::string> cameras;
  int r = sd_bus_message_enter_container(reply.get(), 'a', "o");
  const char* path = nullptr;
  while (r >= 0 && (r = sd_bus_message_read(reply.get(), "o", &path)) > 0) cameras.push_back(path);
  if (r < 0) return Error("the daemon's Cameras could not be read");
  std::ostringstream text;
  Message blank;
  if (!Property(bus::kManagerPath, bus::kManagerInterface, "Blank", "b", &blank)) return false;
  int isBlank = 0;
  sd_bus_message_read(blank.get(), "b", &isBlank);
  text << "blank " << (isBlank ? "on" : "off") << "\n";
  for (const std::string& camera : cameras) {
    // Reads one property of a basic type. `value` must point to the C type that goes with the
    // letter: uint32_t for "u", int32_t for "i". The message is released on return, so this suits
    // numbers but not strings, which would point into freed memory.
    auto get = [&](const char* name, const char* type, auto* value) {
      Message m;
      return Property(camera, bus::kCameraInterface, name, type, &m) &&
             sd_bus_message_read_basic(m.get(), type[0], value) >= 0;
    };
    uint32_t index = 0, width = 0, height = 0;
    int32_t status = 0, format = 0;
    const char* statusText = nullptr;
    // Keeps the answer alive while statusText points into it.
    Message statusMessage;
    if (!get("Index", "u", &index) || !get("Status", "i", &status) ||
        !get("FormatIndex", "i", &format) || !get("VideoWidth", "u", &width) ||
        !get("VideoHeight", "u", &height) ||
        !Property(camera, bus::kCameraInterface, "StatusText", "s", &statusMessage) ||
        sd_bus_message_read(statusMessage.get(), "s", &statusText) < 0) {
      return false;
    }
    text << "camera " << index << ": status " << status << " (" << statusText << "), format "
         << format;
    // A width of 0 leaves the video part out of the line.
    if (width != 0) text << ", video " << width << "x" << height;
    text << "\n";
    Message phones;
    if (!Property(camera, bus::kCameraInterface, "Phones", "a(sssb)", &phones)) return false;
    r = sd_bus_message_enter_container(phones.get(), 'a', "(sssb)");
    const char *key = nullptr, *name = nullptr, *transport = nullptr;
    int inUse = 0;
    while (r >= 0 &&
           (r = sd_bus_message_read(phones.get(), "(sssb)", &key, &name, &transport, &inUse)) > 0) {
      // The name goes through AppendQuoted because it stands between quotes in the line.
      std::string quoted;
      AppendQuoted(&quoted, name);
      text << "  phone key=" << key << " name=\"" << quoted
           << "\" transport=" << (*transport != '\0' ? transport : "unknown")
           << (inUse ? " in-use" : "") << "\n";
    }
    if (r < 0) return Error("the daemon's Phones could not be read");
  }
  fputs(text.str().c_str(), out_);
  return true;
}

// Handles the three matches that Watch sets up, telling them apart by interface and member. Values
// must be read in the order of the message body, since sd-bus reads forward. Text is collected in
// `line` and printed at the end; a signal that cannot be read is passed over by returning 0, and
// watching goes on.
int Client::OnSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<Client*>(userdata);
  const char* path = sd_bus_message_get_path(m);
  std::string object = path != nullptr ? path : "";
  const std::string base = bus::kManagerPath;
  // Cuts the base path and its slash: with a base of "/a/b", the path "/a/b/c1" is cut at 4 + 1 =
  // 5 and leaves "c1". The min keeps substr from throwing when the path is shorter than that.
  object = object == base ? "Manager" : object.substr(std::min(object.size(), base.size() + 1));
  std::string line;
  if (sd_bus_message_is_signal(m, "org.freedesktop.DBus.Properties", "PropertiesChanged")) {
    const char* interface = nullptr;
    if (sd_bus_message_read(m, "s", &interface) < 0 ||
        sd_bus_message_enter_container(m, 'a', "{sv}") < 0) {
      return 0;
    }
    // Entering gives 0 once the array has no more entries, which ends the loop.
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* name = nullptr;
      std::string value;
      if (sd_bus_message_read(m, "s", &name) < 0 || AppendValue(m, &value) < 0) return 0;
      sd_bus_message_exit_container(m);
      line += object + " " + name + " " + value + "\n";
    }
    sd_bus_message_exit_container(m);
    // Properties that changed but whose values were not sent: read them anew.
    char** names = nullptr;
    // The array and each string in it are allocated for the caller, hence the two levels of free.
    if (sd_bus_message_read_strv(m, &names) >= 0 && names != nullptr) {
      for (char** n = names; *n != nullptr; ++n) {
        line += object + " " + *n + " changed\n";
        free(*n);
      }
      free(names);
    }
  } else if (sd_bus_message_is_signal(m, bus::kCameraInterface, "UiRelay")) {
    const char* kind = nullptr;
    std::string values;
    if (sd_bus_message_read(m, "s", &kind) < 0 || AppendValue(m, &values) < 0) return 0;
    line = object + " UiRelay " + kind + " " + values + "\n";
  } else if (sd_bus_message_is_signal(m, "org.freedesktop.DBus", "NameOwnerChanged")) {
    const char *name = nullptr, *from = nullptr, *to = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &from, &to) < 0) return 0;
    // The signal names the old and the new owner, and an empty new owner means the name was given
    // up. A change straight from one owner to another prints "started".
    line = std::string("service ") + (to != nullptr && *to != '\0' ? "started" : "stopped") + "\n";
  }
  fputs(line.c_str(), self->out_);
  // Flushed for each signal, so a reader on a pipe sees it at once.
  fflush(self->out_);
  return 0;
}

// Registers OnSignal for three kinds of signal, checks that the bus answers, then handles messages
// until `stop` is set, which counts as success. `this` is handed to sd-bus as user data, so the
// Client must outlive the matches.
bool Client::Watch(const std::atomic<bool>& stop) {
  sd_bus* bus = bus_.get();
  int r = sd_bus_match_signal(bus, nullptr, bus::kName, nullptr, "org.freedesktop.DBus.Properties",
                              "PropertiesChanged", OnSignal, this);
  if (r >= 0) {
    r = sd_bus_match_signal(bus, nullptr, bus::kName, nullptr, bus::kCameraInterface, "UiRelay",
                            OnSignal, this);
  }
  if (r >= 0) {
    // This signal comes from the bus itself, not from the service, so it needs a rule with another
    // sender. The arg0 part keeps out the owner changes of other names.
    r = sd_bus_add_match(bus, nullptr,
                         "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
                         "arg0='org.zelvo.Webcam1'",
                         OnSignal, this);
  }
  if (r < 0) return Error(std::string("cannot watch the service: ") + strerror(-r));
  // The matches are in place once the bus has answered a call after them.
  BusError error;
  sd_bus_message* answer = nullptr;
  // The answer's content is not used, only that it came.
  r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "GetId", &error.e, &answer, "");
  sd_bus_message_unref(answer);
  if (r < 0) return Error(Explain(error.e, r, "/org/freedesktop/DBus"));
  fprintf(out_, "watching %s\n", bus::kName);
  fflush(out_);
  // Relaxed order is enough: the loop reads nothing else that depends on the flag.
  while (!stop.load(std::memory_order_relaxed)) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) return Error(std::string("lost the session bus: ") + strerror(-r));
    // Something was handled and more may be queued already, so the queue is emptied before
    // waiting.
    if (r > 0) continue;
    // In microseconds: 200 ms, the longest an idle watch takes to look at `stop` again.
    r = sd_bus_wait(bus, 200 * 1000);
    // A wait broken by a system signal is no failure; the loop goes round and checks `stop`.
    if (r < 0 && r != -EINTR) return Error(std::string("lost the session bus: ") + strerror(-r));
  }
  return true;
}

// Splits at whitespace, where a run of blanks counts as one. No word is ever empty, and a blank
// line gives none.
std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> words;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

}  // namespace

// "1280x720" splits at position 4 into 1280 and 720, and the first row with both numbers wins, so
// rows that differ only in fps resolve to the earliest. The result is the row's own index field,
// not its place in the table.
std::optional<int32_t> FormatBySize(std::string_view size, const std::vector<FormatRow>& formats,
                                    std::string* error) {
  uint32_t width = 0, height = 0;
  size_t x = size.find('x');
  // The number must fill the whole text: "720p" fails because from_chars stops at the p, and an
  // empty side fails as well.
  auto number = [](std::string_view text, uint32_t* value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
  };
  std::string sizes;
  for (const FormatRow& row : formats) {
    // Rows of width 0 name no size: they are left out of the list in the message, and the `width
    // != 0` test below keeps "0x0" from matching them.
    if (row.width == 0) continue;
    sizes +=
        (sizes.empty() ? "" : ", ") + std::to_string(row.width) + "x" + std::to_string(row.height);
  }
  if (x == std::string_view::npos || !number(size.substr(0, x), &width) ||
      !number(size.substr(x + 1), &height)) {
    *error = "format: \"" + std::string(size) + "\" is neither a format index nor a size WxH";
    return std::nullopt;
  }
  for (const FormatRow& row : formats) {
    if (row.width == width && row.height == height && width != 0) return row.index;
  }
  *error = "format: no format is " + std::string(size) + " (there are " + sizes + ")";
  return std::nullopt;
}

int SendToService(const std::string& line, FILE* out, FILE* err, const std::atomic<bool>& stop) {
  Client client(out, err);
  // The comma operator prints the error, drops its false and returns 1.
  if (line.find('\n') != std::string::npos) return client.Error("a command is one line"), 1;
  std::vector<std::string> words = Words(line);
  // Taken before parsing, since it has no handler in the visitor below.
  if (words.size() == 1 && words[0] == "watch") {
    return client.Connect() && client.Watch(stop) ? 0 : 1;
  }
  // `format ENGINE WxH`: the size becomes its index, from the daemon's table.
  std::string command = line;
  // Just a third word that starts with a digit and holds an x is treated as a size; a plain index
  // goes to the parser as it is. The cast matters because isdigit is undefined for negative char
  // values.
  if (words.size() == 3 && words[0] == "format" &&
      std::isdigit(static_cast<unsigned char>(words[2][0])) &&
      words[2].find('x') != std::string::npos) {
    // The table has to be fetched from the right camera before the size can be resolved. Parsing
    // the command with index 0 in place of the size checks the engine word by the parser's rules
    // and yields its number; the 0 itself is not sent.
    HostCommand probe;
    std::string error;
    if (!ParseHostCommand("format " + words[1] + " 0", &probe, &error)) {
      return client.Error(error), 1;
    }
    if (!client.Connect()) return 1;
    std::vector<FormatRow> formats;
    if (!client.Formats(bus::CameraPath(std::get<command::Format>(probe).engine), &formats)) {
      return 1;
    }
    std::optional<int32_t> index = FormatBySize(words[2], formats, &error);
    if (!index) return client.Error(error), 1;
    // With a table row of index 5 for 1280x720, "format 1 1280x720" becomes "format 1 5" and takes
    // the ordinary path from here.
    command = "format " + words[1] + " " + std::to_string(*index);
  }
  HostCommand parsed;
  std::string error;
  // Parsed before connecting, so a mistyped command is reported even where there is no bus.
  if (!ParseHostCommand(command, &parsed, &error)) return client.Error(error), 1;
  if (std::holds_alternative<std::monostate>(parsed)) return client.Error("no command given"), 1;
  // Each handler that needs the bus connects for itself, so the refused commands never touch it.
  // After a size was looked up this is a second Connect, which replaces the first connection and
  // closes it.
  bool done = std::visit(
      Overloaded{
          [&](const command::Select& c) {
            return client.Connect() &&
                   client.Call(bus::CameraPath(c.engine), bus::kCameraInterface, "SelectPhone",
                               [&](sd_bus_message* m) {
                                 return sd_bus_message_append(m, "s", c.key.c_str());
                               });
          },
          [&](const command::Button& c) {
            return client.Connect() &&
                   client.Call(bus::CameraPath(c.engine), bus::kCameraInterface, "ButtonEvent",
                               [&](sd_bus_message* m) {
                                 return sd_bus_message_append(m, "ii", c.control, c.value);
                               });
          },
          [&](const command::Focus& c) {
            return client.Connect() &&
                   client.Call(bus::CameraPath(c.engine), bus::kCameraInterface, "Focus",
                               [&](sd_bus_message* m) {
                                 // The arguments are variadic and read according to the signature,
                                 // so "dd" must be given doubles; the casts make sure of that.
                                 return sd_bus_message_append(m, "dd", static_cast<double>(c.x),
                                                              static_cast<double>(c.y));
                               });
          },
          [&](const command::Format& c) {
            return client.Connect() && client.Call(bus::CameraPath(c.engine), bus::kCameraInterface,
                                                   "SetVideoFormat", [&](sd_bus_message* m) {
                                                     return sd_bus_message_append(m, "i", c.index);
                                                   });
          },
          [&](const command::Active& c) {
            return client.Connect() &&
                   client.Call(bus::CameraPath(c.engine), bus::kCameraInterface, "MakeActive");
          },
          [&](const command::Blank& c) {
            return client.Connect() &&
                   client.Call(bus::kManagerPath, "org.freedesktop.DBus.Properties", "Set",
                               [&](sd_bus_message* m) {
                                 // The standard Set call takes interface, property name and a
                                 // variant. For "v" sd-bus expects the inner signature and then
                                 // the value, here "b" with an int.
                                 return sd_bus_message_append(m, "ssv", bus::kManagerInterface,
                                                              "Blank", "b", c.blank ? 1 : 0);
                               });
          },
          [&](const command::Allow& c) {
            return client.Connect() &&
                   client.Call(bus::kManagerPath, "org.freedesktop.DBus.Properties", "Set",
                               [&](sd_bus_message* m) {
                                 // The number of keys is known only at run time, so the variant
                                 // holding an array of strings is built by hand, and its
                                 // containers are closed in reverse order. `r` keeps the first
                                 // error, and an empty list still sends an empty array, not
                                 // nothing.
                                 int r = sd_bus_message_append(m, "ss", bus::kManagerInterface,
                                                               "AllowedPhones");
                                 if (r >= 0) r = sd_bus_message_open_container(m, 'v', "as");
                                 if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
                                 for (const std::string& key : c.keys) {
                                   if (r >= 0) r = sd_bus_message_append(m, "s", key.c_str());
                                 }
                                 if (r >= 0) r = sd_bus_message_close_container(m);
                                 if (r >= 0) r = sd_bus_message_close_container(m);
                                 return r;
                               });
          },
          [&](const command::Refresh&) {
            return client.Connect() &&
                   client.Call(bus::kManagerPath, bus::kManagerInterface, "Refresh");
          },
          [&](const command::Status&) {
            if (!client.Connect() || !client.Status()) return false;
            return true;
          },
          [&](const command::Quit&) {
            return client.Error(
                "quit is not a call of the service: stop it with systemctl --user stop "
                "zelvo-webcam (or SIGTERM)");
          },
          [&](const command::Sleep&) {
            return client.Error("sleep is a command of the interactive host only");
          },
          [&](const auto&) {
            // Takes the alternatives without a handler of their own. std::monostate falls here too
            // as far as the compiler is concerned, though it was turned away before the visit.
            return client.Error(
                "preview commands are the interactive host's; a bus client uses OpenPreview");
          },
      },
      parsed);
  if (!done) return 1;
  // `status` has printed its own report, so it gets no "ok" line after it.
  if (!std::holds_alternative<command::Status>(parsed)) fputs("ok\n", out);
  return 0;
}

}  // namespace zelvo::host
