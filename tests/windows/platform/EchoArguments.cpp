// A child program for the process tests. Without options it writes each of
// its arguments (after the program name), as the C runtime parsed them from
// its command line, on a line of its own in hexadecimal, so that spaces,
// quotes and empty arguments come back unmistakably.
//   win_echo_arguments --sleep MS         sleeps, then ends
//   win_echo_arguments --stderr TEXT      writes TEXT to standard error
//   win_echo_arguments --signal HANDLE    SetEvent on that handle value (in
//                                         hexadecimal), as one inherited
//                                         from the parent would be; prints
//                                         "set" or "not set"
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--sleep") == 0) {
    Sleep(static_cast<DWORD>(std::atoi(argv[2])));
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--signal") == 0) {
    HANDLE handle = reinterpret_cast<HANDLE>(std::strtoul(argv[2], nullptr, 16));
    std::printf(SetEvent(handle) ? "set" : "not set");
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--stderr") == 0) {
    std::fputs(argv[2], stderr);
    std::fflush(stderr);
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    std::printf("arg:");
    for (const char* c = argv[i]; *c != '\0'; ++c) {
      std::printf("%02x", static_cast<unsigned char>(*c));
    }
    std::printf("\n");
  }
  return 0;
}
