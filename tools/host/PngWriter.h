// A small PNG encoder for what the preview surface shows: 8-bit RGB or RGBA,
// no interlacing, one compressed image data chunk (zlib). Main thread.
#pragma once

#include <cstdint>
#include <string>

#include "zelvo/engine.h"

namespace zelvo::host {

// The PNG file of a preview surface (B, G, R, A bytes per pixel, `pitch`
// bytes between rows): RGBA for format 21 (A8R8G8B8), RGB otherwise, where
// the fourth byte is unused. False with `error` when the surface has no
// readable pixels or compression fails.
bool EncodePng(const PreviewSurface& surface, std::string* png, std::string* error);

// EncodePng into the file at `path`, replaced whole.
bool WritePng(const PreviewSurface& surface, const std::string& path, std::string* error);

}  // namespace zelvo::host
