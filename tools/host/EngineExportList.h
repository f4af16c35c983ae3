// Every export of zelvo/engine.h, named once, for the programs that load the
// library with dlopen and look its exports up by name (zelvo-host and the
// tests): X(name) is expanded once per export.
#pragma once

// Those a host cannot run without.
#define ZELVO_CONTROL_EXPORTS(X) \
  X(EInitialize)                 \
  X(EUninitialize)               \
  X(EOpen)                       \
  X(SetCallback)                 \
  X(ButtonEvent)                 \
  X(EFocus)                      \
  X(ESetActiveIdx)               \
  X(ESetBlank)                   \
  X(ESetVideoFormat)             \
  X(ESelectPhone)                \
  X(ESetPhoneFilter)             \
  X(EPhoneTransport)             \
  X(ERefresh)

// The preview's, which a host can do without.
#define ZELVO_PREVIEW_EXPORTS(X) \
  X(SetSize)                     \
  X(SetAlpha)                    \
  X(SetNumDesiredSamples)        \
  X(SetAdapter)                  \
  X(GetBackBufferNoRef)          \
  X(Render)                      \
  X(Destroy)

// A member for one export: its function pointer, null until looked up.
#define ZELVO_EXPORT_POINTER(name) decltype(&::name) name = nullptr;
