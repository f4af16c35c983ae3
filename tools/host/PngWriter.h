// The preview surface as a PNG file (--preview): the surface's B, G, R, A
// pixels as rows of the programs' one PNG encoder (formats/PngEncoder.h).
// Main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zelvo/engine.h"

namespace zelvo::host {

// The PNG file of a preview surface (B, G, R, A bytes per pixel, `pitch`
// bytes between rows): RGBA for format 21 (A8R8G8B8), RGB otherwise, where
// the fourth byte is unused. Empty with `error` when the surface has no
// readable pixels or encoding fails.
std::vector<uint8_t> EncodePng(const PreviewSurface& surface, std::string* error);

// EncodePng into the file at `path`, replaced whole.
bool WritePng(const PreviewSurface& surface, const std::string& path, std::string* error);

}  // namespace zelvo::host
