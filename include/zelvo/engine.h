/*
 * Zelvo webcam engine: the public C interface of libengine.so.
 *
 * The engine turns a phone running the Zelvo camera app into the virtual
 * camera "Zelvo Webcam" (and "#2" to "#4") and the virtual microphone
 * "Zelvo Webcam Audio" (and "#2" to "#4"). A host program loads the library,
 * drives it through the exports below and hears from it through callbacks.
 *
 * LOADING
 *   Load the library with dlopen(..., RTLD_NOW | RTLD_LOCAL) and find each
 *   function with dlsym: the preview functions have generic names (SetSize,
 *   Render, Destroy, ...) that must not clash with the host's own symbols.
 *   Nothing runs at load.
 *   On Windows the library is the 32-bit engine.dll: load it with
 *   LoadLibrary and find each function with GetProcAddress, the preview
 *   functions under their decorated names (see Calling conventions below),
 *   or include this header and link an import library (libengine.dll.a for
 *   mingw-w64, engine.lib for MSVC's linker) to call them by name. The DLL
 *   ships stripped; engine.dll.debug beside it holds its debug information.
 *
 * UNLOADING AND EXIT
 *   While an engine or the preview exists the library holds itself loaded:
 *   FreeLibrary/dlclose then only drop the host's reference and the engines
 *   keep running. Tear down first (EUninitialize for every engine, Destroy
 *   for the preview) for the unload to take effect. A host may also end the
 *   process without tearing down (return from main, exit): on Linux the
 *   engines are stopped as the process ends, on Windows they are left to
 *   the system (their threads are already gone by then).
 *
 * ORDER OF USE
 *   1. Load the library (see LOADING).
 *   2. EInitialize(count, statusCallback) once per process. It builds up to
 *      four engines (engine i serves camera i). Building engine 0 opens the
 *      DNS-SD library (libdns_sd.so.1, when there is one), sets
 *      AVAHI_COMPAT_NOWARN=1 in the environment unless the host has set it
 *      (so do not run EInitialize beside threads that read the environment),
 *      and starts its USB listeners. No engine claims a phone or raises a
 *      callback before EOpen has opened it.
 *   3. SetCallback(i, ...) for every engine the host wants to hear from.
 *   4. EOpen() once per engine: the n-th call opens engine n-1 and returns its
 *      index (or -1 when no engine is left to open). The n-th call first
 *      sleeps (n-1) x 500 ms on the calling thread, then reports status 0
 *      (open) or 3 (failed) through the status callback before it returns.
 *      An opened engine first warms up for 2 s: the phones found meanwhile
 *      are kept, but it links none and sends no phone list before that
 *      ends. A host that tells its user it is ready waits for it.
 *      An engine that was never opened, or whose open failed, stays silent:
 *      it raises no callback, claims no phone and does not hold up the
 *      engines after it.
 *   5. Any of ButtonEvent, EFocus, ESetVideoFormat, ESelectPhone, ESetPhoneFilter,
 *      EPhoneTransport, ESetActiveIdx, ESetBlank, ERefresh and the preview
 *      functions, at any time; callbacks arrive meanwhile.
 *   6. EUninitialize(i) for every engine before the library is unloaded.
 *
 * THREADS
 *   Call every control export from one host thread. EInitialize and
 *   EUninitialize must not run at the same time as any other export. The
 *   preview functions may be called from another thread (the host's render
 *   thread) while the control thread runs; they are serialised among
 *   themselves, so use one render thread.
 *
 * CALLBACKS
 *   Each engine raises its callbacks on a callback thread of its own, one at
 *   a time, in the order the engine raised them, never on the host's thread
 *   except the status codes raised inside EOpen. A slow callback delays only
 *   that engine's later callbacks, never its phone link. A host more than
 *   1024 callbacks behind gets them coalesced, so that it still ends with
 *   the engine's newest word on everything: a value of a control takes the
 *   place of the oldest pending value of the same control, and a UiRelay
 *   report, a phone list or a video size that of the oldest pending one of
 *   its kind (the others stay, in order); a status code equal to the last
 *   one pending is dropped, any other is kept, so every change of status
 *   arrives in order. Only a host more than 1024 status changes behind loses
 *   the oldest of them, two at a time (a change and its undoing).
 *   Callbacks of several engines may run at the same time: make them
 *   thread-safe. A callback that was
 *   never set (NULL) is skipped. The first argument is always the engine
 *   index (0..3). Strings passed to a callback are valid only during the
 *   call: copy them.
 *   A callback must return promptly and must never wait for the host thread
 *   (for a lock the host thread holds while it calls an export, or for the
 *   host thread to do something): EUninitialize waits for the callback under
 *   way. Call no export from inside a callback: EUninitialize there is
 *   undefined (see below), EInitialize would race, and the others race with
 *   the host thread's own calls (the exports are made for one thread).
 *   EUninitialize(i) clears engine i's callbacks first: no callback of that
 *   engine starts once EUninitialize has begun, and one already running
 *   returns before EUninitialize does. The status callback, shared by all
 *   engines, keeps serving the others. EUninitialize called from inside a
 *   callback is undefined behaviour: the engine's callback thread would
 *   return into memory that EUninitialize has freed.
 *
 * STATUS AND THE PHONE LIST
 *   While an open engine has no phone it raises status 0 about once a
 *   second. While its link is live it raises status 1 at every refresh: about
 *   once a second for a phone of kind 2 over Wi-Fi (the engine looks for a
 *   USB route to it), otherwise only when the phone directory changes (a
 *   phone found, gone or changing state). Status 0 also comes when its link
 *   ends or another engine takes its phone (the camera then shows the idle
 *   screen again).
 *   Only an engine that holds a phone publishes the phone list, and it does
 *   so at every refresh, whether or not the list changed, item by item
 *   through the phone list callback with positions 0, 1, 2, ...: there is no
 *   end marker and an empty list raises no call, so a list is complete when
 *   the next one starts at position 0 or a status comes. Lists of one engine
 *   come at most about 4 a second: refreshes that come faster (a burst of
 *   phones found) are coalesced into one list, the newest, a quarter of a
 *   second after the one before. SetCallback with a phone list callback
 *   makes the engine refresh within about a second (and that list is not
 *   held back), so a host that sets its callbacks after EOpen, or sets them
 *   again, hears the whole list then, whichever way its phone is linked. The engine's own live
 * phone (connected 1) has " [USB]" or " [WiFi]" after its name when it is of the kind that
 * announces itself that way. A phone whose links keep ending within a few seconds is claimed again
 *   ever more slowly (about 1, 2, then every 4 s) until one link lasts.
 *
 * DISCOVERY AND THE SYSTEM
 *   Engine 0 finds phones for all engines: destroying it ends discovery for
 *   the others. While it exists it runs `adb` found on PATH (a device
 *   listing about every 30 s and at USB changes, and port forwards), and
 *   destroying it runs `adb kill-server`. On Windows only PATH's folders
 *   given by full path count (never the host's own or the current folder),
 *   adb inherits no handle of the host but its output pipe, and dnssd.dll and
 *   dnsapi.dll are loaded from the system folder only. Opening engine 0 binds UDP port
 *   4698 and joins the announcement groups 239.255.188.58 and ff02::2:d644
 *   on every interface, and browses DNS-SD ("_zelvowebcam._tcp") through
 *   libdns_sd.so.1 or the Avahi daemon. iPhones are reached through usbmuxd.
 *   Destroying any engine forgets the phones heard from over the network
 *   (their announcements bring them back); phones on USB, and phones another
 *   engine is linked to, stay.
 *   Environment variables read: XDG_RUNTIME_DIR (the runtime folder, else
 *   /tmp/zelvo-webcam-<uid>), XDG_CONFIG_HOME (the settings folder, else
 *   ~/.config/zelvo-webcam), USBMUXD_SOCKET_ADDRESS (read by libusbmuxd:
 *   where usbmuxd listens) and PATH (to find adb); AVAHI_COMPAT_NOWARN is
 *   set as said above.
 *
 * ERRORS
 *   No control export reports an error. A bad engine index (above 3,
 *   negative, or an engine that does not exist) makes a function return at
 *   once without effect. The engine keeps the first failure it met in the
 *   settings store
 *   ($XDG_CONFIG_HOME/zelvo-webcam/registry/HKEY_CURRENT_USER/Software/Zelvo/
 *   webcam/erd) and hands it to the next phone that connects. The preview
 *   functions return HRESULT values (see Preview below).
 */
#ifndef ZELVO_ENGINE_H
#define ZELVO_ENGINE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Calling conventions. The control functions (EInitialize ... ERefresh) use
 * the C convention (cdecl) everywhere. On 32-bit Windows the callbacks and
 * the preview functions use __stdcall (the called function pops its
 * arguments): declare every callback the host hands over with ZELVO_CALLBACK.
 * engine.dll exports the preview functions under their decorated stdcall
 * names (_SetSize@8, _SetAlpha@4, _SetNumDesiredSamples@4, _SetAdapter@8,
 * _GetBackBufferNoRef@4, _Render@0, _Destroy@0) and the control functions
 * undecorated. On x86-64 Linux there is one convention: both macros are empty
 * and every export has its plain name. */
#ifndef ZELVO_CALLBACK
#if defined(_WIN32) && !defined(_WIN64)
#define ZELVO_CALLBACK __stdcall
#else
#define ZELVO_CALLBACK
#endif
#endif
#ifndef ZELVO_PREVIEW_CALL
#if defined(_WIN32) && !defined(_WIN64)
#define ZELVO_PREVIEW_CALL __stdcall
#else
#define ZELVO_PREVIEW_CALL
#endif
#endif

/* Status codes passed to ZelvoStatusCallback. */
enum {
  ZELVO_STATUS_IDLE = 0,       /* open; no phone streams to this engine      */
  ZELVO_STATUS_STREAMING = 1,  /* the link to this engine's phone is live   */
  ZELVO_STATUS_OPEN_FAILED = 3 /* EOpen could not open this engine         */
};

/* Control numbers of ButtonEvent and ZelvoStateCallback. ButtonEvent sends
 * controls 2..11 to the phone; the phone reports the values of 2, 3, 4, 5, 10
 * and 11 back through ZelvoStateCallback. Controls 7 and 8 take fractions in
 * ten-thousandths (2500 means 0.25); control 7 with a negative value sends
 * -1. Controls 2, 3, 5 and 10 always send 0, control 11 always sends 2. */

/* Status of an engine: see ZELVO_STATUS_*. */
typedef void(ZELVO_CALLBACK* ZelvoStatusCallback)(int32_t engine, int32_t code);
/* The phone reports the current value of a control (2, 3, 4, 5, 10, 11). */
typedef void(ZELVO_CALLBACK* ZelvoStateCallback)(int32_t engine, int32_t control, int32_t value);
/* The phone's picture has a new width or height (first call: any size). */
typedef void(ZELVO_CALLBACK* ZelvoVideoSizeCallback)(int32_t engine, int32_t width, int32_t height);
/* One item of the engine's phone list; raised once per item, position 0, 1,
 * 2, ... each time the engine publishes its list. phoneKey is what
 * ESelectPhone takes; connected is 1 for the engine's own live phone. */
typedef void(ZELVO_CALLBACK* ZelvoPhoneListCallback)(int32_t engine, int32_t position,
                                                     const char* phoneKey, const char* displayName,
                                                     int32_t connected);
/* Values relayed from the phone's app, passed through in order. */
typedef void(ZELVO_CALLBACK* ZelvoUiRelayACallback)(int32_t engine, int32_t a, int32_t b, int32_t c,
                                                    int32_t d);
typedef void(ZELVO_CALLBACK* ZelvoUiRelayBCallback)(int32_t engine, float a, float b, float c,
                                                    int32_t d);
typedef void(ZELVO_CALLBACK* ZelvoUiRelayCCallback)(int32_t engine, float a, float b, float c,
                                                    float d);
typedef void(ZELVO_CALLBACK* ZelvoUiRelayDCallback)(int32_t engine, int32_t a, int32_t b, int32_t c,
                                                    int32_t d);

/* Builds engines 0 .. min(count, 4) - 1 and stores the status callback, which
 * serves all engines. A count of 0 or less builds none. Call once. */
void EInitialize(int32_t count, ZelvoStatusCallback statusCallback);

/* Stops and destroys one engine: waits for its threads, detaches it from its
 * virtual camera and microphone, and forgets the network phones of all
 * engines (their announcements bring them back; USB phones and phones other
 * engines are linked to stay). The engine's index is never opened again. */
void EUninitialize(uint32_t engine);

/* Opens the next engine in index order (see ORDER OF USE). Returns the index
 * of the engine it tried to open, whether or not the open worked (status 0
 * or 3 tells), or -1 when all engines were opened already. */
int32_t EOpen(void);

/* Stores the engine's seven callbacks, replacing earlier ones; NULL is
 * allowed. Events raised before the call are not repeated, but with a phone
 * list callback an open engine that holds a phone publishes its list within
 * about a second (see STATUS AND THE PHONE LIST). */
void SetCallback(uint32_t engine, ZelvoStateCallback state, ZelvoVideoSizeCallback videoSize,
                 ZelvoPhoneListCallback phoneList, ZelvoUiRelayACallback relayA,
                 ZelvoUiRelayBCallback relayB, ZelvoUiRelayCCallback relayC,
                 ZelvoUiRelayDCallback relayD);

/* Sends a camera control to the engine's phone. Dropped when no phone streams
 * or the control is outside 2..11. */
void ButtonEvent(uint32_t engine, int32_t control, int32_t value);

/* Sends a focus point to the engine's phone (values passed through). Dropped
 * when no phone streams. */
void EFocus(uint32_t engine, float x, float y);

/* Makes this engine the one whose pictures feed the preview. */
void ESetActiveIdx(uint32_t engine);

/* Non-zero: every open engine without a streaming phone shows a solid blank
 * picture instead of the idle screen. Affects all engines opened so far. */
void ESetBlank(uint8_t blank);

/* Chooses the video mode asked of the phone: 1..8 fixed (640x360, 640x480,
 * 960x540, 1280x720, 1280x960, 1920x1080, 2560x1440, 3840x2160); any other
 * value is automatic, following what the camera's readers want. Sent at
 * once when a phone streams, otherwise on the phone's next hello. */
void ESetVideoFormat(uint32_t engine, int32_t formatIndex);

/* Connects the engine to the phone with this key (as shown in the phone
 * list), taking it over from another engine if needed. Unknown keys do
 * nothing. The string is copied. */
void ESelectPhone(uint32_t engine, const char* phoneKey);

/* Limits the phones that engines claim by themselves to the phones of these
 * keys: a list of phone keys (as shown in the phone list) separated by
 * newlines ("\n"; a "\r" before it, blanks around a key and empty lines
 * are ignored). NULL or an empty list lets engines claim any phone they
 * hear, which is also how the library starts. ESelectPhone is not limited:
 * it takes any phone.
 *
 * A key is only the first four bytes of a phone's identity, and two phones
 * may share one. Each key of the list therefore stands for one phone: the
 * phone of that key known when the list is set (of several, the one that
 * has streamed before), or the one later chosen with ESelectPhone, or else
 * the first phone of that key that links; a stranger's phone that happens
 * to share the key is not claimed. Setting a list again keeps the phone
 * each repeated key stood for. Engines without a phone look again at once;
 * an engine's current link is left as it is. The string is copied. Call it
 * from the host thread, at any time after the library is loaded (also
 * before EInitialize). */
void ESetPhoneFilter(const char* keys);

/* How the phone with this key (as shown in the phone list) is reached, as
 * discovery found it: ZELVO_TRANSPORT_USB when it is reachable over USB
 * (adb or usbmuxd; an engine links to it that way), ZELVO_TRANSPORT_NETWORK
 * when it is reachable only over the network (its announcements, DNS-SD, or
 * usbmuxd over Wi-Fi), ZELVO_TRANSPORT_UNKNOWN for a key no phone known now
 * has (or NULL). For phones of either list state, linked or not; of several
 * phones sharing a key, the first in the list. Call it from the host thread,
 * like the other control exports. */
enum { ZELVO_TRANSPORT_UNKNOWN = 0, ZELVO_TRANSPORT_NETWORK = 1, ZELVO_TRANSPORT_USB = 2 };
int32_t EPhoneTransport(const char* phoneKey);

/* Lets network discovery restart its system DNS-SD browse up to ten more
 * times. */
void ERefresh(void);

/* ---- Preview ----
 * The preview shows the picture of the engine chosen with ESetActiveIdx on
 * a surface that the host composes into its window. Call these from the
 * host's render thread (one thread; it may run beside the control thread).
 * Results are HRESULT values with their Windows numbers:
 *   S_OK 0                          success; also GetBackBufferNoRef after a
 *                                   device loss (surface NULL: ask again)
 *   E_POINTER 0x80004003            GetBackBufferNoRef given NULL
 *   E_FAIL 0x80004005               no graphics, no adapter, a surface format
 *                                   or multisample count the adapter refuses
 *   E_OUTOFMEMORY 0x8007000E        out of memory
 *   D3DERR_NOTAVAILABLE 0x8876086A, D3DERR_INVALIDCALL 0x8876086C,
 *   D3DERR_DEVICELOST 0x88760868, D3DERR_DEVICEREMOVED 0x88760870, ...
 *                                   passed on from the graphics device when
 *                                   it cannot be made or a Render fails; the
 *                                   next GetBackBufferNoRef makes it again
 * SetSize, SetAlpha, SetNumDesiredSamples and SetAdapter return S_OK (or E_OUTOFMEMORY
 * when even that fails); their settings take effect at GetBackBufferNoRef.
 * Render returns S_OK while there is no surface or no new picture. */

typedef int32_t ZelvoHResult;
#define ZELVO_S_OK ((ZelvoHResult)0)
#define ZELVO_E_FAIL ((ZelvoHResult)0x80004005)
#define ZELVO_E_NOTIMPL ((ZelvoHResult)0x80004001)

/* The surface handed to the host. It stays valid until the next settings
 * change takes effect (at the next GetBackBufferNoRef), a device loss, or
 * Destroy.
 * On Windows it is the Direct3D 9 render target itself (IDirect3DSurface9,
 * from d3d9.h), handed out without a reference added: the host composes it
 * (for instance through a D3DImage) and never releases it.
 * Elsewhere it is this record: format is 22 (X8R8G8B8) or 21 (A8R8G8B8);
 * pixels holds rows of B, G, R, A bytes, top row first, pitch bytes apart. */
#ifdef _WIN32
typedef struct IDirect3DSurface9 PreviewSurface;
#else
typedef struct PreviewSurface {
  uint32_t width;
  uint32_t height;
  int32_t pitch;
  uint32_t format;
  uint8_t* pixels;
} PreviewSurface;
#endif

/* Surface size (default 1024 x 1024); takes effect at GetBackBufferNoRef. */
ZelvoHResult ZELVO_PREVIEW_CALL SetSize(uint32_t width, uint32_t height);
/* Non-zero: the surface has an alpha channel (A8R8G8B8). */
ZelvoHResult ZELVO_PREVIEW_CALL SetAlpha(int32_t useAlpha);
/* Multisample count wanted (below 2: none). */
ZelvoHResult ZELVO_PREVIEW_CALL SetNumDesiredSamples(uint32_t samples);
/* The screen point the host's window is on; picks that monitor's adapter. */
ZelvoHResult ZELVO_PREVIEW_CALL SetAdapter(int32_t x, int32_t y);
/* Hands out the current surface (NULL on a lost device: try again later). */
ZelvoHResult ZELVO_PREVIEW_CALL GetBackBufferNoRef(PreviewSurface** surface);
/* Paints the newest preview picture onto the surface. */
ZelvoHResult ZELVO_PREVIEW_CALL Render(void);
/* Releases the preview and everything it holds. */
void ZELVO_PREVIEW_CALL Destroy(void);

#ifdef __cplusplus
}
#endif

#endif /* ZELVO_ENGINE_H */
