/*
 * Turns a command's rule table and words into the arrays getopt_long wants, then loops over the
 * options it finds, passing each to the caller's handler and stopping at the first fault. Operands
 * are handed over only once the whole scan has succeeded.
 */
#include "OptionReader.h"

#include <getopt.h>

namespace zelvo::devices {

bool ReadOptions(const std::vector<std::string>& words, const std::vector<OptionRule>& rules,
                 const OptionHandler& handle, std::vector<std::string>* operands,
                 std::string* error) {
  std::vector<option> longOptions;
  for (size_t i = 0; i < rules.size(); ++i) {
    // getopt_long returns this number, and rules[c - 1] leads back to the rule. It must stay below
    // 58, the code of ':', so at most 57 rules fit.
    longOptions.push_back({rules[i].name, rules[i].takesValue ? required_argument : no_argument,
                           nullptr, static_cast<int>(i) + 1});
  }
  longOptions.push_back({nullptr, 0, nullptr, 0});
  // The scan starts at argv[1], so some name must fill slot 0.
  std::vector<std::string> args = {"zelvo-devices"};
  args.insert(args.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A fresh scan (GNU getopt starts over when optind is 0); no messages of
  // its own: the leading ':' makes a missing value ':' rather than '?'.
  optind = 0;
  opterr = 0;
  const int argc = static_cast<int>(args.size());
  for (;;) {
    int index = -1;
    int c = getopt_long(argc, argv.data(), ":", longOptions.data(), &index);
    if (c == -1) break;
    // The word getopt_long just read, for the messages.
    std::string word = optind > 0 && optind <= argc ? argv[optind - 1] : "";
    if (c == ':') {
      *error = word.substr(0, word.find('=')) + " needs a value";
      return false;
    }
    if (c == '?') {
      std::string name = word.substr(0, word.find('='));
      bool known = false;
      // '?' also covers a flag given a value: --no-modes=x is cut to --no-modes, found here and
      // reported as taking none.
      for (const OptionRule& rule : rules) known = known || name == std::string("--") + rule.name;
      *error = known ? name + " takes no value" : "unknown option " + name;
      return false;
    }
    const OptionRule& rule = rules[static_cast<size_t>(c - 1)];
    std::string value = rule.takesValue && optarg != nullptr ? optarg : "";
    if (!handle(rule.name, value, error)) return false;
  }
  for (int i = optind; i < argc; ++i) operands->push_back(argv[i]);
  return true;
}

}  // namespace zelvo::devices
