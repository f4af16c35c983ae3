#!/bin/busybox sh
# The v4l2loopback check inside the VM (the initramfs's /init; see
# vm-check.sh). Prints "ok - ..." or "not ok - ..." per check, then
# "VM-CHECK: PASS" or "VM-CHECK: FAIL", and powers the VM off.
/bin/busybox --install -s /bin
export PATH=/sbin:/usr/local/bin:/usr/bin:/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
export XDG_RUNTIME_DIR=/tmp/run XDG_CONFIG_HOME=/tmp/config
mkdir -p -m 700 "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"
cd /tmp

fails=0
ok() { echo "ok - $*"; }
bad() { echo "not ok - $*"; fails=$((fails + 1)); }
check() {
  what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
# wait_for SECONDS COMMAND...: until the command succeeds.
wait_for() {
  n=$(($1 * 5))
  shift
  while [ $n -gt 0 ]; do
    "$@" && return 0
    sleep 0.2
    n=$((n - 1))
  done
  return 1
}
node_of() {
  for d in /sys/devices/virtual/video4linux/video*; do
    [ "$(cat "$d/name" 2>/dev/null)" = "$1" ] && echo "/dev/${d##*/}" && return 0
  done
  return 1
}
# The device capabilities (what the opened node offers now).
device_caps() { v4l2-ctl -d "$1" -D 2>/dev/null | sed -n '/Device Caps/,$p'; }
capture_shown() { device_caps "$1" | grep -q "Video Capture"; }
capture_hidden() { ! device_caps "$1" | grep -q "Video Capture" && device_caps "$1" | grep -q "Video Output"; }
published() { [ -f "$XDG_RUNTIME_DIR/zelvo-webcam/capture-devices" ]; }
# writing N: N devices are written (each is listed under "output" and "outputs").
writing() {
  [ "$(zelvo-devices status --json | grep -o '"node":"/dev/video[0-9]*","state":"writing"' |
    sort -u | wc -l)" -eq "$1" ]
}
said() { grep -q "$2" "$1" 2>/dev/null; }
converted() { zelvo-devices status --json | grep -q '"conversions":[1-9]'; }
stop_pid() {
  kill "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}

# 1. The module is not loaded: the service says so once and waits; the
#    PipeWire output beside it waits for its daemon.
zelvo-devices serve --output pipewire,v4l2loopback 2>/tmp/service1.err &
service=$!
check "the service serves without the module" wait_for 20 published
check "the service says no device is labelled yet" wait_for 10 said /tmp/service1.err \
  'no device labelled "Zelvo Webcam", "Zelvo Webcam #2", "Zelvo Webcam #3", "Zelvo Webcam #4"'
check "status names both outputs" sh -c 'zelvo-devices status --json | grep -q "\"output\":\"pipewire,v4l2loopback\""'

# 2. Loaded with the options we ship: the four labels, without quote marks.
# kmod itself by its path: the shell would run busybox's modprobe, which takes
# the "#" of a label for the start of a comment.
check "modprobe v4l2loopback with zelvo-v4l2loopback.conf" /sbin/modprobe v4l2loopback
labels=$(cat /sys/devices/virtual/video4linux/video*/name | sort | tr '\n' '|')
echo "labels: $labels"
check "the four labels" [ "$labels" = "Zelvo Webcam|Zelvo Webcam #2|Zelvo Webcam #3|Zelvo Webcam #4|" ]
V0=$(node_of "Zelvo Webcam")
V3=$(node_of "Zelvo Webcam #4")
echo "Zelvo Webcam is $V0, Zelvo Webcam #4 is $V3"

# 3. The running service picks the devices up and writes them: with
#    exclusive_caps=1 they show as cameras now.
check "the service picks up all four devices" wait_for 20 writing 4
check "the pick-up is said" said /tmp/service1.err "Zelvo Webcam is $V0, written in 1280x720:yuyv@30"
check "$V0 shows as a camera while written" capture_shown "$V0"
check "$V3 shows as a camera while written" capture_shown "$V3"

# 4. A source writing known frames through the device calls is asked for
#    the device's format, and the frames come out of the device unchanged.
v4l2_pattern write 0 300 >/tmp/pattern1.out 2>&1 &
pattern=$!
check "the camera asks the engine for 1280x720 YUY2" wait_for 10 said /tmp/pattern1.out "format 1280x720 yuy2"
check "the output has the source's frames" wait_for 10 converted
sleep 1
v4l2-ctl -d "$V0" --stream-mmap --stream-count=5 --stream-to=/tmp/v4l2ctl.yuyv >/dev/null 2>&1
check "v4l2-ctl reads the source's frames byte for byte" v4l2_pattern check /tmp/v4l2ctl.yuyv 1280x720 yuyv exact
ffmpeg -hide_banner -loglevel error -f v4l2 -i "$V0" -frames:v 5 -f rawvideo -y /tmp/ffmpeg.yuyv
check "FFmpeg reads the source's frames byte for byte" v4l2_pattern check /tmp/ffmpeg.yuyv 1280x720 yuyv exact

# 5. A reader asking another size gets the service's format.
v4l2-ctl -d "$V0" --set-fmt-video=width=640,height=480,pixelformat=YUYV --get-fmt-video >/tmp/setfmt.out 2>&1
cat /tmp/setfmt.out | grep -E "Width/Height|Pixel Format"
check "v4l2-ctl asking 640x480 gets 1280x720" grep -q "Width/Height *: 1280/720" /tmp/setfmt.out
ffmpeg -hide_banner -loglevel error -f v4l2 -video_size 640x480 -i "$V0" -frames:v 2 -f rawvideo -y /tmp/ffmpeg-640.yuyv
check "FFmpeg asking 640x480 gets 1280x720 frames of the source" v4l2_pattern check /tmp/ffmpeg-640.yuyv 1280x720 yuyv exact

# 6. Service and source end: nothing writes, the devices show as cameras no
#    more; but a reader that keeps Zelvo Webcam #4 open keeps its format.
ffmpeg -hide_banner -loglevel quiet -progress /tmp/holder.progress -f v4l2 -i "$V3" -f null - \
  </dev/null &
holder=$!
check "a reader reads Zelvo Webcam #4" wait_for 30 said /tmp/holder.progress "frame=[1-9]"
stop_pid "$pattern"
stop_pid "$service"
check "without a writer $V0 shows no camera" capture_hidden "$V0"

# 7. A second writer session, in I420 at another size: the source is asked
#    for 1280x720 (a program wants that through the service), the output
#    scales and converts it, and readers get frames of the exact I420 size.
zelvo-devices serve --output v4l2loopback --v4l2-format 640x360:i420@15 2>/tmp/service2.err &
service=$!
check "a second session writes all four devices" wait_for 20 writing 4
check "the second session has the new format" said /tmp/service2.err "Zelvo Webcam is $V0, written in 640x360:i420@15"
check "$V0 shows as a camera again" capture_shown "$V0"
check "the device a reader held keeps its size, and the service says so" said /tmp/service2.err \
  "Zelvo Webcam #4 is $V3, written in 1280x720:yuyv@15 (not 640x360:i420@15: a reader holds it in that format"
check "Zelvo Webcam #4 asks the engine for the size it has" sh -c \
  'zelvo-devices status --json | grep -q "\"format\":{[^}]*\"width\":1280},\"formatGeneration\":[0-9]*,\"frames\":[0-9]*,\"index\":3"'
stop_pid "$holder"
zelvo-devices set-format 0 1280x720:yuy2:30 >/dev/null
v4l2_pattern write 0 300 >/tmp/pattern2.out 2>&1 &
pattern=$!
check "the output has the source's frames" wait_for 10 converted
sleep 2
v4l2-ctl -d "$V0" --get-fmt-video | grep -E "Width/Height|Pixel Format|Size Image"
ffmpeg -hide_banner -loglevel error -f v4l2 -i "$V0" -frames:v 3 -f rawvideo -y /tmp/ffmpeg.i420
ls -l /tmp/ffmpeg.i420
check "FFmpeg takes the exact I420 frames (640x360, 345600 bytes)" v4l2_pattern check /tmp/ffmpeg.i420 640x360 i420 near
v4l2-ctl -d "$V0" --stream-mmap --stream-count=3 --stream-to=/tmp/v4l2ctl.i420 >/dev/null 2>&1
check "v4l2-ctl reads the scaled frames" v4l2_pattern check /tmp/v4l2ctl.i420 640x360 i420 near
# While written, the module cannot be unloaded (the service holds its
# devices open), so "unloaded while running" is the module missing at start.
check "the module stays while the service writes" sh -c '! /sbin/rmmod v4l2loopback 2>/dev/null'
stop_pid "$pattern"
stop_pid "$service"
check "the module unloads once the service is gone" /sbin/rmmod v4l2loopback

echo "--- service logs"
cat /tmp/service1.err /tmp/service2.err
if [ "$fails" -eq 0 ]; then echo "VM-CHECK: PASS"; else echo "VM-CHECK: FAIL ($fails)"; fi
poweroff -f
