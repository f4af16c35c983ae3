// The options of zelvo-devices' commands, read with getopt_long: "--name
// VALUE" and "--name=VALUE", operands anywhere among them, "--" ending the
// options. Main thread only (getopt_long keeps its state in globals).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zelvo::devices {

struct OptionRule {
  const char* name;  // without the leading "--"
  bool takesValue;
};

// Takes one option: `name` as given in the option list, `value` empty for an option
// without one. False with a one-line `error` for a bad value.
using OptionHandler =
    std::function<bool(const std::string& name, const std::string& value, std::string* error)>;

// Reads `words` (the arguments after the command's name): each option to
// `handle`, each operand to `operands`. False with a one-line `error` for an
// unknown option, a missing value, a value given to an option that takes
// none, or what `handle` refused.
bool ReadOptions(const std::vector<std::string>& words, const std::vector<OptionRule>& rules,
                 const OptionHandler& handle, std::vector<std::string>* operands,
                 std::string* error);

}  // namespace zelvo::devices
