// The desktop window of the process's desktop, made once before anything
// that needs it implicitly. Wine makes it on first use by starting
// explorer.exe and waiting for it; when two threads of a process get there
// at once (one starting a child process, another loading the capture device
// enumerator, whose avicap32 asks for it inside its DllMain, under the
// loader lock), the wait can stall for ever with the loader lock held.
// Private to the platform layer.
#pragma once

namespace zelvo::platform {

// Any thread; the first call makes the desktop window, the others wait for
// it to be there. Called before starting a child process, creating a window
// or enumerating capture devices.
void EnsureDesktopWindow();

}  // namespace zelvo::platform
