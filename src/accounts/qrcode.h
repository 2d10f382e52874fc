// QR sign-in images: the symbol's modules from libqrencode, drawn into an
// 8-bit grayscale PNG by a small encoder of our own over zlib.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace karuv::accounts {

// The modules of the QR symbol of `text` at error-correction level M, row by
// row, `width` x `width`, true for dark. No quiet zone. False with `err` when
// the text does not fit into a level-M symbol.
bool QrModules(std::string_view text, std::vector<bool>* modules, int* width, std::string* err);

// A PNG of `pixels` (row by row, one gray byte each, 0 black, 255 white).
// False with `err` when the sizes do not match or zlib fails.
bool EncodeGrayPng(const std::vector<uint8_t>& pixels, int width, int height, std::string* png, std::string* err);

// The QR symbol of `text` (level M, no quiet zone) scaled by nearest
// neighbour to `size` x `size` pixels, as PNG bytes.
bool QrPng(std::string_view text, int size, std::string* png, std::string* err);

}  // namespace karuv::accounts
