// What the preview surface shows, written to a file: a PNG (--preview, through
// the programs' one PNG encoder, formats/PngEncoder.h) or a binary PPM (the
// `preview render FILE` command). Both read the surface the same way: B, G,
// R, A bytes per pixel, `pitch` bytes between rows, top row first. Main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zelvo/engine.h"

namespace zelvo::host {

// The PNG file of a preview surface: RGBA for format 21 (A8R8G8B8), RGB
// otherwise, where the fourth byte is unused. Empty with `error` when the
// surface has no readable pixels (no pixels, a pitch shorter than a row, a
// side of 0 or above 65,535) or encoding fails.
std::vector<uint8_t> EncodePng(const PreviewSurface& surface, std::string* error);

// EncodePng into the file at `path`, replaced whole.
bool WritePng(const PreviewSurface& surface, const std::string& path, std::string* error);

// The surface as a binary PPM (P6, the alpha byte dropped) in the file at
// `path`, replaced whole. False with `error` as for EncodePng, or when the
// file cannot be written.
bool WritePpm(const PreviewSurface& surface, const std::string& path, std::string* error);

}  // namespace zelvo::host
