// The usbmuxd client of the Windows build (src/platform/windows/UsbmuxdClient.cpp):
// the functions, types and values of libusbmuxd 2.0's interface, with the same
// names, layouts and numbers, so that the engine's code and any program built
// against libusbmuxd use it unchanged. engine.dll exports these functions.
// It reaches usbmuxd over TCP: 127.0.0.1:27015, or the "host:port" that the
// variable USBMUXD_SOCKET_ADDRESS names. Errors are negative errno values.
// Windows build only (this folder is on its include path alone).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum usbmux_connection_type { CONNECTION_TYPE_USB = 1, CONNECTION_TYPE_NETWORK = 2 };

// One device as usbmuxd reports it. udid: its serial number, zero-terminated
// (cut at 43 characters). conn_data: for a network device, the address
// usbmuxd gives (a sockaddr, its length byte first); zeros on USB.
typedef struct {
  uint32_t handle;
  uint32_t product_id;
  char udid[44];
  enum usbmux_connection_type conn_type;
  char conn_data[200];
} usbmuxd_device_info_t;

enum usbmuxd_event_type { UE_DEVICE_ADD = 1, UE_DEVICE_REMOVE = 2, UE_DEVICE_PAIRED = 3 };

typedef struct {
  int event;  // an usbmuxd_event_type
  usbmuxd_device_info_t device;
} usbmuxd_event_t;

// Called on the subscription's own thread, one event at a time.
typedef void (*usbmuxd_event_cb_t)(const usbmuxd_event_t* event, void* user_data);

typedef struct usbmuxd_subscription_context* usbmuxd_subscription_context_t;

enum usbmux_lookup_options {
  DEVICE_LOOKUP_USBMUX = 1 << 1,
  DEVICE_LOOKUP_NETWORK = 1 << 2,
  DEVICE_LOOKUP_PREFER_NETWORK = 1 << 3
};

// Starts a thread that listens to usbmuxd and calls `callback` for each
// device attached (UE_DEVICE_ADD, first for those already there), detached or
// paired. While subscribed it reconnects when usbmuxd goes away (reporting
// its devices removed) and comes back. 0, or a negative errno value.
int usbmuxd_events_subscribe(usbmuxd_subscription_context_t* context, usbmuxd_event_cb_t callback,
                             void* user_data);
// Ends the subscription: its thread reports every device it knew as removed
// and is joined (not from within the callback, where it is left to end by
// itself). 0, or -EINVAL for no context.
int usbmuxd_events_unsubscribe(usbmuxd_subscription_context_t context);
// The same for one subscription per process; -EEXIST when there is one.
int usbmuxd_subscribe(usbmuxd_event_cb_t callback, void* user_data);
int usbmuxd_unsubscribe(void);

// The devices attached: their number, and in *device_list that many entries
// and then one of zeros (free with usbmuxd_device_list_free); or a negative
// errno value, *device_list null.
int usbmuxd_get_device_list(usbmuxd_device_info_t** device_list);
int usbmuxd_device_list_free(usbmuxd_device_info_t** device_list);
// 1 and the device with serial number `udid` (null or empty: the first one on
// USB), 0 when there is none, or a negative errno value.
int usbmuxd_get_device_by_udid(const char* udid, usbmuxd_device_info_t* device);
// The same, looking among the connection types `options` names (0: USB).
int usbmuxd_get_device(const char* udid, usbmuxd_device_info_t* device,
                       enum usbmux_lookup_options options);

// A connection to port `tcp_port` (host order) of device `handle`: a socket
// that carries the device's bytes, or -ECONNREFUSED (nothing listens there),
// -ENODEV (no such device), another negative errno value.
int usbmuxd_connect(const uint32_t handle, const unsigned short tcp_port);
int usbmuxd_disconnect(int sfd);
// One send; *sent_bytes says how much went. 0, or a negative errno value.
int usbmuxd_send(int sfd, const char* data, uint32_t len, uint32_t* sent_bytes);
// One receive of up to `len` bytes, waiting at most `timeout` ms: 0 and the
// count, -ETIMEDOUT when nothing came, -ECONNRESET when the peer closed.
int usbmuxd_recv_timeout(int sfd, char* data, uint32_t len, uint32_t* recv_bytes,
                         unsigned int timeout);
// The same, waiting up to 5 s.
int usbmuxd_recv(int sfd, char* data, uint32_t len, uint32_t* recv_bytes);

// usbmuxd's host identifier (free()), its stored pair records (read:
// *record_data to free()), kept and removed. 0, or a negative errno value
// (-ENOENT: no such record).
int usbmuxd_read_buid(char** buid);
int usbmuxd_read_pair_record(const char* record_id, char** record_data, uint32_t* record_size);
int usbmuxd_save_pair_record(const char* record_id, const char* record_data, uint32_t record_size);
int usbmuxd_save_pair_record_with_device_id(const char* record_id, uint32_t device_id,
                                            const char* record_data, uint32_t record_size);
int usbmuxd_delete_pair_record(const char* record_id);

// Watching for the daemon's Unix socket has no meaning here: no effect.
void libusbmuxd_set_use_inotify(int set);
// The client logs nothing: kept for programs that set it.
void libusbmuxd_set_debug_level(int level);

#ifdef __cplusplus
}
#endif
