// The file behind a named mutex or event: <runtime directory>/sync/<name>,
// mapped shared so that every process opening the name sees the same memory.
// Private to the platform layer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace zelvo::platform {

// The first bytes of every object's memory. `magic` tells what the object is
// and that it is fully initialised; `size` is the size of the whole layout.
struct SyncObjectHeader {
  std::atomic<uint32_t> magic;
  uint32_t size;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free,
              "shared memory needs address-free atomics");

// Magic words: one family, the low byte names the kind and layout version.
inline constexpr uint32_t kSyncMagicFamily = 0x5A4C5900;
inline constexpr uint32_t kSyncMagicFamilyMask = 0xFFFFFF00;

// The part of `name` after an optional "Local\" prefix when it is a usable
// object name (letters, digits, '_' and '-' only); empty otherwise.
std::string SyncObjectName(const std::string& name);

// Opens or creates the object's file and maps `size` bytes of it. When the
// memory does not yet carry `magic` (a new or damaged file), `initialise`
// fills it in and the magic word is stored after it; all of this happens
// under an exclusive flock of the file, so processes racing to create the
// same name end up sharing one object initialised once. Null when the file
// cannot be made or mapped, or when it holds an object of another kind.
//
// Mappings are kept for the life of the process and shared by every opening
// of the same file: a robust mutex must stay mapped while the kernel may
// still walk a dead holder's list, and the distinct objects are few.
// Any thread.
void* MapSyncObject(const std::string& name, size_t size, uint32_t magic,
                    const std::function<bool(void* memory)>& initialise);

}  // namespace zelvo::platform
